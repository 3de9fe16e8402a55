# quorvel_run: write the data file and the two parameter files of a run, run quorvel on them
# and read its results.

# The keys that quorvel_run writes itself from its arguments.
.own_keys <- c("INFILE", "OUTFILE", "NUMINDS", "NUMLOCI", "MISSING", "LABEL", "POPDATA", "POPFLAG",
               "PHENOTYPE", "EXTRACOLS", "MAXPOPS", "BURNIN", "NUMREPS", "RANDOMIZE", "SEED", "PRINTQHAT",
               "PLOIDY")
# quorvel keeps 9 characters of an allele token and 11 bytes of a label.
.allele_min <- -99999999
.allele_max <- 999999999

.find_quorvel <- function(quorvel) {
  name <- quorvel
  if (is.null(name)) name <- getOption("quorvel.path")
  if (is.null(name)) name <- Sys.getenv("QUORVEL")
  if (!nzchar(name)) name <- "quorvel"
  found <- Sys.which(name)
  if (!nzchar(found))
    stop("quorvel program not found: '", name, "' (put quorvel on PATH, set options(quorvel.path =) ",
         "or QUORVEL, or pass quorvel =)", call. = FALSE)
  unname(found)
}

.whole <- function(name, x, low) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x != round(x) || x < low || x > .Machine$integer.max)
    stop(name, " must be a whole number from ", low, " to ", .Machine$integer.max, call. = FALSE)
  as.integer(x)
}

# The value types of quorvel's key table (quorvel --print-params), as a parameter file writes them.
.value_pattern <- c(int = "^[+-]?[0-9]+$", real = "^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$")
.kind <- c(int = "a whole number", real = "a number")
.key_tables <- new.env(parent = emptyenv())

# quorvel's own key table, a named vector of types (int, real or name), from quorvel
# --print-params on the smallest parameter files; kept for each program file while it is unchanged.
.key_table <- function(exe) {
  info <- file.info(exe)
  mark <- paste(exe, as.numeric(info$mtime), info$size)
  if (!is.null(.key_tables[[mark]])) return(.key_tables[[mark]])
  d <- tempfile("quorvel-keys-")
  dir.create(d)
  on.exit(unlink(d, recursive = TRUE), add = TRUE)
  writeLines(paste("#define", c("INFILE data.txt", "OUTFILE results", "NUMINDS 1", "NUMLOCI 1", "MISSING -9",
                                "LABEL 0", "POPDATA 0", "POPFLAG 0", "PHENOTYPE 0", "EXTRACOLS 0", "MAXPOPS 1",
                                "BURNIN 0", "NUMREPS 1")), file.path(d, "mainparams"))
  writeLines(character(), file.path(d, "extraparams"))
  old <- setwd(d)
  out <- suppressWarnings(system2(exe, "--print-params", stdout = TRUE, stderr = FALSE))
  setwd(old)
  fields <- strsplit(out, "\t", fixed = TRUE)
  fields <- fields[lengths(fields) == 3]
  table <- vapply(fields, `[`, "", 3)
  names(table) <- vapply(fields, `[`, "", 1)
  if (!is.null(attr(out, "status")) || !("INFILE" %in% names(table)))
    stop(exe, " --print-params gave no key table: a quorvel without --print-params?", call. = FALSE)
  assign(mark, table, envir = .key_tables)
  table
}

# A key and its formatted value against quorvel's key table: quorvel would skip an unknown key
# with a warning and keep the earlier value of a value that is not a number.
.check_key <- function(key, text, table) {
  if (!(key %in% names(table))) {
    if (toupper(key) %in% names(table))
      stop(key, " is not a quorvel parameter key: keys are upper case (", toupper(key), ")", call. = FALSE)
    stop(key, " is not a quorvel parameter key (quorvel --print-params lists them)", call. = FALSE)
  }
  kind <- table[[key]]
  if (kind %in% names(.value_pattern) && !grepl(.value_pattern[[kind]], text))
    stop(key, " takes ", .kind[[kind]], ", not '", text, "'", call. = FALSE)
  if (kind == "int" && abs(as.numeric(text)) > .Machine$integer.max)
    stop(key, ": ", text, " is out of range (at most ", .Machine$integer.max, " in size)", call. = FALSE)
}

# A value for a "#define KEY VALUE" line; refuses what could change the file's meaning.
.format_value <- function(key, value) {
  if (!grepl("^[A-Za-z][A-Za-z0-9]*$", key)) stop("'", key, "' is not a parameter key", call. = FALSE)
  if (key %in% .own_keys) stop(key, " is set by quorvel_run from its arguments", call. = FALSE)
  if (length(value) != 1 || is.na(value)) stop(key, ": one value is needed", call. = FALSE)
  if (is.logical(value)) return(as.character(as.integer(value)))
  if (is.numeric(value)) {
    if (!is.finite(value)) stop(key, ": ", value, " is not a finite number", call. = FALSE)
    if (value == round(value) && abs(value) < 2^53) return(format(value, scientific = FALSE))
    return(as.character(value))
  }
  value <- as.character(value)
  if (!grepl("^[^[:space:]#]{1,29}$", value))
    stop(key, ": the value '", value, "' must be 1 to 29 characters without white space or '#'", call. = FALSE)
  value
}

# Population numbers for the data file and the names they stand for (NULL when the
# populations are whole numbers of 1 or more, which are written as they are).
.population_numbers <- function(pops) {
  if (is.numeric(pops) && !anyNA(pops) && all(pops == round(pops)) && all(pops >= 1) && all(pops <= .allele_max))
    return(list(numbers = as.integer(pops), names = NULL))
  if (anyNA(pops)) stop("populations must not be NA", call. = FALSE)
  names <- if (is.factor(pops)) intersect(levels(pops), as.character(pops)) else unique(as.character(pops))
  list(numbers = match(as.character(pops), names), names = names)
}

# The genotypes as an array [individual, locus, copy] with NA for missing copies, and the
# label, population and popflag columns of a data frame.
.genotype_array <- function(genotypes, by, missing, p = 2) {
  cols <- list()
  if (is.data.frame(genotypes)) {
    for (name in intersect(c("label", "population", "popflag"), names(genotypes))) cols[[name]] <- genotypes[[name]]
    genotypes <- genotypes[setdiff(names(genotypes), c("label", "population", "popflag"))]
    if (!all(vapply(genotypes, is.numeric, TRUE))) stop("the genotype columns must hold numbers", call. = FALSE)
    genotypes <- as.matrix(genotypes)
  }
  if (!is.matrix(genotypes) || !(is.numeric(genotypes) || is.logical(genotypes)))
    stop("genotypes must be a numeric matrix or a data frame", call. = FALSE)
  g <- genotypes
  if (!is.null(missing)) g[!is.na(g) & g == missing] <- NA
  if (by == "columns") {
    # Two columns per individual, a locus per row: the transpose of the data file's layout.
    if (length(cols)) stop("a data frame holds individuals in rows: use by = \"rows\" or \"locus_columns\"",
                           call. = FALSE)
    if (ncol(g) %% p || ncol(g) == 0 || nrow(g) == 0)
      stop("genotypes by columns need ", .copies(p), " columns per individual: ", ncol(g), " columns", call. = FALSE)
    g <- t(g)
    by <- "rows"
  }
  if (by == "rows") {
    if (nrow(g) %% p || nrow(g) == 0 || ncol(g) == 0)
      stop("genotypes by rows need ", .copies(p), " rows per individual: ", nrow(g), " rows", call. = FALSE)
    n <- nrow(g) / p
    a <- array(NA_real_, c(n, ncol(g), p))
    for (c in seq_len(p)) a[, , c] <- g[seq(c, p * n, p), , drop = FALSE]
    # A data frame repeats its label and population on every row of an individual.
    for (name in names(cols)) {
      v <- cols[[name]]
      for (c in seq_len(p))
        if (!identical(v[seq(1, p * n, p)], v[seq(c, p * n, p)]))
          stop(if (p == 2) "the two rows" else "the rows", " of an individual must have the same ", name, call. = FALSE)
      cols[[name]] <- v[seq(1, p * n, p)]
    }
  } else {
    if (ncol(g) %% p || ncol(g) == 0 || nrow(g) == 0)
      stop("genotypes by locus columns need ", .copies(p), " columns per locus: ", ncol(g), " columns", call. = FALSE)
    l <- ncol(g) / p
    a <- array(NA_real_, c(nrow(g), l, p))
    for (c in seq_len(p)) a[, , c] <- g[, seq(c, p * l, p), drop = FALSE]
    if (is.null(cols$label) && !is.null(rownames(g))) cols$label <- rownames(g)
  }
  present <- a[!is.na(a)]
  if (any(present != round(present))) stop("allele codes must be whole numbers", call. = FALSE)
  if (length(present) && (min(present) < .allele_min || max(present) > .allele_max))
    stop("allele codes must lie from ", .allele_min, " to ", .allele_max, call. = FALSE)
  list(a = a, cols = cols)
}

.copies <- function(p) if (p == 2) "two" else as.character(p)

.labels <- function(labels, n) {
  if (is.null(labels)) return(paste0("ind", seq_len(n)))
  labels <- as.character(labels)
  if (length(labels) != n) stop(length(labels), " labels for ", n, " individuals", call. = FALSE)
  bad <- is.na(labels) | !nzchar(labels) | nchar(labels, type = "bytes") > 11 | grepl("[[:space:]]", labels)
  if (any(bad))
    stop("label '", labels[bad][1], "': labels must have 1 to 11 bytes without white space (quorvel keeps 11)",
         call. = FALSE)
  if (anyDuplicated(labels)) stop("labels must be unique", call. = FALSE)
  labels
}

# data.txt, mainparams and extraparams in dir.
.write_files <- function(dir, a, k, labels, pops, flags, burnin, numreps, seed, keys) {
  present <- a[!is.na(a)]
  code <- -9
  if (any(present == -9)) {
    code <- min(present) - 1
    if (code < .allele_min) stop("no code is left for missing data: the alleles take -9 and the smallest codes",
                                 call. = FALSE)
  }
  a[is.na(a)] <- code
  head <- labels
  if (!is.null(pops)) head <- paste(head, pops)
  if (!is.null(flags)) head <- paste(head, flags)
  n <- dim(a)[1]
  p <- dim(a)[3]
  body <- function(copy) apply(matrix(format(a[, , copy], scientific = FALSE, trim = TRUE), nrow = n), 1,
                               paste, collapse = " ")
  lines <- character(p * n)
  for (c in seq_len(p)) lines[seq(c, p * n, p)] <- paste(head, body(c))
  writeLines(lines, file.path(dir, "data.txt"))
  main <- c(INFILE = "data.txt", OUTFILE = "results", NUMINDS = n, NUMLOCI = dim(a)[2], MISSING = code,
            LABEL = 1, POPDATA = as.integer(!is.null(pops)), POPFLAG = as.integer(!is.null(flags)),
            PHENOTYPE = 0, EXTRACOLS = 0, MAXPOPS = k, BURNIN = burnin, NUMREPS = numreps)
  if (p != 2) main <- c(main, PLOIDY = p)
  extra <- c(RANDOMIZE = if (is.null(seed)) 1 else 0, SEED = seed, PRINTQHAT = 1, keys)
  for (f in list(list("mainparams", main), list("extraparams", extra)))
    writeLines(c("Written by the quorvel R package", "", paste("#define", names(f[[2]]), f[[2]])),
               file.path(dir, f[[1]]))
}

# quorvel_run: see man/quorvel_run.Rd.
quorvel_run <- function(genotypes, K, populations = NULL, popflag = NULL, labels = NULL,
                        burnin = 10000, numreps = 20000, seed = NULL, ...,
                        by = c("rows", "columns", "locus_columns"), missing = NULL, dir = NULL,
                        quorvel = NULL, ploidy = 2) {
  by <- match.arg(by)
  ploidy <- .whole("ploidy", ploidy, 1)
  if (ploidy > 64) stop("ploidy must be a whole number from 1 to 64, not ", ploidy, call. = FALSE)
  K <- .whole("K", K, 1)
  burnin <- .whole("burnin", burnin, 0)
  numreps <- .whole("numreps", numreps, 0)
  if (!is.null(seed)) seed <- .whole("seed", seed, 0)
  extra <- list(...)
  if (length(extra) && (is.null(names(extra)) || any(!nzchar(names(extra)))))
    stop("further settings must be named, as KEY = value", call. = FALSE)
  keys <- vapply(names(extra), function(key) .format_value(key, extra[[key]]), "")
  exe <- .find_quorvel(quorvel)
  if (length(keys)) {
    table <- .key_table(exe)
    for (key in names(keys)) .check_key(key, keys[[key]], table)
  }
  g <- .genotype_array(genotypes, by, missing, ploidy)
  n <- dim(g$a)[1]
  labels <- .labels(if (is.null(labels)) g$cols$label else labels, n)
  if (is.null(populations)) populations <- g$cols$population
  pops <- NULL
  if (!is.null(populations)) {
    if (length(populations) != n) stop(length(populations), " populations for ", n, " individuals", call. = FALSE)
    pops <- .population_numbers(populations)
  }
  if (is.null(popflag)) popflag <- g$cols$popflag
  if (!is.null(popflag)) {
    if (length(popflag) != n) stop(length(popflag), " popflag values for ", n, " individuals", call. = FALSE)
    popflag <- as.integer(as.logical(popflag))
  }
  if (is.null(dir)) dir <- tempfile("quorvel-")
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  .write_files(dir, g$a, K, labels, pops$numbers, popflag, burnin, numreps, seed, keys)
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  # system2 quotes the command for the shell itself.
  status <- system2(exe, stdout = "run.log", stderr = "run.log")
  setwd(old)
  log <- file.path(dir, "run.log")
  if (status != 0) {
    tail_lines <- tail(readLines(log, warn = FALSE), 20)
    stop("quorvel stopped with status ", status, " in ", dir, ":\n", paste(tail_lines, collapse = "\n"),
         call. = FALSE)
  }
  res <- read_quorvel(file.path(dir, "results_f"))
  res$dir <- dir
  res$log <- log
  if (!is.null(pops$names)) {
    res$population_names <- pops$names
    for (t in c("Q", "Q_lower", "Q_upper", "prior_pop", "membership"))
      if (!is.null(res[[t]])) res[[t]]$population <- pops$names[res[[t]]$population]
  }
  res
}
