# The convergence diagnostics of quorvel-summary against R's posterior package, to 1e-6
# relative: every run's row of diagnostics.tsv from its trace file, every K's rhat_lnlike of
# k.tsv across the replicates used, and the reference table of the unit test on draws.tsv.
#
# usage: Rscript posterior_check.R OUT RUNS_DIR [TEST_SOURCE DRAWS]
suppressMessages(library(posterior))
args <- commandArgs(trailingOnly = TRUE)
out <- args[1]
runs_dir <- args[2]
bad <- character(0)
checked <- 0

agree <- function(got, want, what) {
  checked <<- checked + 1
  if (is.na(got) != is.na(want) || (!is.na(want) && abs(got - want) > 1e-6 * abs(want)))
    bad <<- c(bad, sprintf("%s: %.10g, posterior %.10g", what, got, want))
}

num <- function(x) suppressWarnings(as.numeric(x))
diag <- read.delim(file.path(out, "diagnostics.tsv"), colClasses = "character", na.strings = character(0))
runs <- read.delim(file.path(out, "runs.tsv"), colClasses = "character", na.strings = character(0))
collected <- list()
for (i in seq_len(nrow(diag))) {
  d <- diag[i, ]
  if (d$sweeps == "NA") next
  path <- runs$path[runs$K == d$K & runs$rep == d$rep]
  trace <- read.delim(file.path(runs_dir, sub("_f$", "_trace.tsv", path)))
  trace <- trace[trace$phase == "collect", ]
  key <- paste0("K", d$K, " rep ", d$rep)
  collected[[key]] <- trace
  ll <- trace$lnlike
  agree(num(d$rhat_lnlike), rhat(ll), paste(key, "rhat_lnlike"))
  agree(num(d$ess_bulk_lnlike), ess_bulk(ll), paste(key, "ess_bulk_lnlike"))
  agree(num(d$ess_tail_lnlike), ess_tail(ll), paste(key, "ess_tail_lnlike"))
  if ("alpha" %in% names(trace)) {
    agree(num(d$rhat_alpha), rhat(trace$alpha), paste(key, "rhat_alpha"))
    agree(num(d$ess_bulk_alpha), ess_bulk(trace$alpha), paste(key, "ess_bulk_alpha"))
  }
}

# Across replicates: the converged runs of the K, one column each, cut to the shortest.
ks <- read.delim(file.path(out, "k.tsv"), colClasses = "character", na.strings = character(0))
for (k in ks$K[ks$rhat_lnlike != "NA"]) {
  use <- diag[diag$K == k & diag$converged == "1", ]
  lls <- lapply(paste0("K", k, " rep ", use$rep), function(key) collected[[key]]$lnlike)
  n <- min(sapply(lls, length))
  m <- sapply(lls, function(x) x[1:n])
  agree(num(ks$rhat_lnlike[ks$K == k]), rhat(m), paste0("K", k, " rhat_lnlike across replicates"))
}

# The reference table of the unit test: { "series", rhat, ess_bulk, ess_tail } per line.
if (length(args) >= 4) {
  rows <- regmatches(readLines(args[3]), regexec('\\{"([a-z0-9]+)", ([-0-9.e]+), ([-0-9.e]+), ([-0-9.e]+)\\}', readLines(args[3])))
  rows <- Filter(function(r) length(r) == 5, rows)
  draws <- read.delim(args[4], colClasses = c("character", "integer", "numeric"))
  if (length(rows) != length(unique(draws$series))) bad <- c(bad, "the table of the unit test lacks series")
  for (r in rows) {
    x <- draws[draws$series == r[2], ]
    m <- sapply(split(x$draw, x$chain), identity)
    agree(num(r[3]), rhat(m), paste(r[2], "rhat in the unit test"))
    agree(num(r[4]), suppressWarnings(ess_bulk(m)), paste(r[2], "ess_bulk in the unit test"))
    agree(num(r[5]), ess_tail(m), paste(r[2], "ess_tail in the unit test"))
  }
}

if (length(bad)) {
  cat("FAIL: values that differ from posterior", as.character(packageVersion("posterior")), "\n")
  cat(bad, sep = "\n")
  quit(status = 1)
}
cat(checked, "values agree with posterior", as.character(packageVersion("posterior")), "\n")
