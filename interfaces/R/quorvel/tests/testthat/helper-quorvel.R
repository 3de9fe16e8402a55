# The quorvel program ($QUORVEL or PATH), quorvel-summary ($QUORVEL_SUMMARY or beside quorvel)
# and the bundled example ($QUORVEL_EXAMPLE). Tests that need one are skipped without it, unless
# QUORVEL_REQUIRE is set (as in the project's own test run), when they fail.
need <- function(what, path) {
  if (nzchar(path) && file.exists(path)) return(normalizePath(path))
  if (nzchar(Sys.getenv("QUORVEL_REQUIRE"))) stop(what, " not found (QUORVEL_REQUIRE is set)")
  skip(paste(what, "not found"))
}

env_or <- function(name, default) if (nzchar(Sys.getenv(name))) Sys.getenv(name) else default

quorvel_bin <- function() need("quorvel", Sys.which(env_or("QUORVEL", "quorvel")))

summary_bin <- function() {
  beside <- file.path(dirname(quorvel_bin()), "quorvel-summary")
  need("quorvel-summary", Sys.which(env_or("QUORVEL_SUMMARY", beside)))
}

# The bundled example's data file (label, population, loci; two rows per individual) as a
# data frame: label, population, then one column per locus, two rows per individual, NA missing.
example_data <- function() {
  dir <- need("the bundled example", Sys.getenv("QUORVEL_EXAMPLE"))
  d <- read.table(file.path(dir, "data.txt"), stringsAsFactors = FALSE)
  names(d) <- c("label", "population", paste0("L", seq_len(ncol(d) - 2)))
  d[d == -9] <- NA
  d
}

clusters <- function(t, k) as.matrix(t[paste0("cluster", seq_len(k))])

defines <- function(dir, name) {
  lines <- grep("^#define ", readLines(file.path(dir, name)), value = TRUE)
  parts <- strsplit(lines, " +")
  setNames(vapply(parts, `[`, "", 3), vapply(parts, `[`, "", 2))
}

short <- function(dir, ...) list(burnin = 50, numreps = 100, seed = 11, UPDATEFREQ = 50, dir = dir,
                                 quorvel = quorvel_bin(), ...)
