# Reading a quorvel results file (OUTFILE_f, or an intermediate OUTFILE_N) and its _q file.
# The layout followed is the one the manual describes under "Results file"
# (docs/program.md): the sections are found by their first line, and each is read by the columns the program prints.

.tokens <- function(s) {
  t <- strsplit(s, "[ \t]+")[[1]]
  t[nzchar(t)]
}

.num <- function(x) suppressWarnings(as.numeric(x))

# A value of the parameter listing: an integer, a number, or the text itself.
.param_value <- function(v) {
  if (grepl("^-?[0-9]+$", v) && abs(as.numeric(v)) <= .Machine$integer.max) return(as.integer(v))
  if (grepl("^[-+]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][-+]?[0-9]+)?$", v)) return(as.numeric(v))
  v
}

.value_keys <- c("Estimated Ln Prob of Data" = "lnPD", "Mean value of ln likelihood" = "mean_lnlike",
                 "Variance of ln likelihood" = "var_lnlike", "Mean value of alpha" = "alpha",
                 "Mean value of allele freq corr" = "corr")
.value_re <- paste0("^(Estimated Ln Prob of Data|Mean value of ln likelihood|Variance of ln likelihood|",
                    "Mean value of alpha|Mean value of allele freq corr|",
                    "Mean value of F, cluster +([0-9]+)|Mean value of F, all clusters) *= *([^ ]+)")

# The stepping-stone estimate of ln p(data | K) and its standard error (STEPSTONE).
.stone_re <- "^Stepping-stone ln marginal likelihood = ([^ ]+) \\(SE ([^ )]+)\\)"

.run_params <- function(L, i, r) {
  # "4 allele copies per individual (PLOIDY)" only when PLOIDY is not 2
  words <- c(individuals = "individuals", loci = "loci", populations = "K", "Burn-in" = "burnin",
             Reps = "reps", allele = "ploidy")
  i <- i + 1
  while (i <= length(L)) {
    t <- .tokens(L[i])
    if (!length(t)) break
    if (length(t) >= 2 && t[2] %in% names(words) && grepl("^-?[0-9]+$", t[1]))
      assign(words[[t[2]]], as.integer(t[1]), envir = r)
    # A projection: "Allele frequencies fixed from FILE (N loci used)"; joined from chunks,
    # "Joined from C chunks of at most N individuals, ...".
    fixed <- "^Allele frequencies fixed from (.+) \\(([0-9]+) loci used\\)$"
    if (grepl(fixed, L[i])) {
      r$panel <- sub(fixed, "\\1", L[i])
      r$panel_loci <- as.integer(sub(fixed, "\\2", L[i]))
    }
    if (grepl("^Joined from [0-9]+ chunks", L[i])) r$chunks <- as.integer(sub("^Joined from ([0-9]+) .*", "\\1", L[i]))
    i <- i + 1
  }
  i
}

.membership <- function(L, i, r, by_pop) {
  k <- r$K
  pops <- integer(0)
  rows <- list()
  i <- i + 1
  while (i <= length(L)) {
    t <- .tokens(L[i])
    if (!length(t)) {
      if (length(rows)) break
    } else if (by_pop && endsWith(t[1], ":") && length(t) == k + 1) {
      pops <- c(pops, as.integer(sub(":$", "", t[1])))
      rows[[length(rows) + 1]] <- .num(t[-1])
    } else if (!by_pop && length(t) == k && all(grepl(".", t, fixed = TRUE))) {
      pops <- NA_integer_
      rows[[1]] <- .num(t)
      break
    }
    i <- i + 1
  }
  r$membership_rows <- list(pops = pops, rows = rows)
  i + 1
}

.divergence <- function(L, i, r) {
  k <- r$K
  m <- matrix(NA_real_, k, k, dimnames = list(paste0("cluster", seq_len(k)), paste0("cluster", seq_len(k))))
  row <- 0
  i <- i + 1
  while (i <= length(L) && row < k && !startsWith(L[i], "---")) {
    t <- .tokens(L[i])
    if (length(t) == k + 1 && t[1] == as.character(row + 1)) {
      row <- row + 1
      m[row, ] <- .num(ifelse(t[-1] == "-", NA, t[-1]))
    }
    i <- i + 1
  }
  r$divergence <- m
  i
}

# (cluster, generations, probability) of a prior-population row: the probability of the given
# population first, then for every other cluster one value per generation back.
.prior_row <- function(tok, pop) {
  cl <- pop
  gen <- 0L
  pr <- .num(tok[1])
  j <- 2
  while (j <= length(tok)) {
    if (tok[j] == "Pop" && j < length(tok)) {
      cluster <- as.integer(sub(":$", "", tok[j + 1]))
      j <- j + 2
      g <- 0L
      while (j <= length(tok) && tok[j] != "|") {
        cl <- c(cl, cluster)
        gen <- c(gen, g)
        pr <- c(pr, .num(tok[j]))
        g <- g + 1L
        j <- j + 1
      }
    }
    j <- j + 1
  }
  list(cluster = cl, generations = gen, probability = pr)
}

# The ancestry table, row by row: number, [label], (%Miss), [pop], ':', then either K
# proportions with optional intervals "(lo,hi)" or a prior-population row (with '|').
.ancestry <- function(L, i, r) {
  while (i <= length(L) && !grepl("(%Miss)", L[i], fixed = TRUE)) i <- i + 1
  if (i > length(L)) stop("the ancestry table has no heading line")
  has_label <- grepl("Label", L[i], fixed = TRUE)
  has_pop <- grepl("Pop", sub("^.*\\(%Miss\\)", "", L[i]), fixed = TRUE)
  k <- r$K
  rows <- list()
  i <- i + 1
  while (i <= length(L)) {
    t <- .tokens(L[i])
    if (!length(t) || !grepl("^[0-9]+$", t[1])) break
    p <- 2
    row <- list(index = as.integer(t[1]), label = NA_character_, population = NA_integer_)
    if (has_label) {
      row$label <- t[p]
      p <- p + 1
    }
    row$missing <- as.integer(gsub("[()]", "", t[p])) / 100
    p <- p + 1
    if (has_pop) {
      row$population <- as.integer(t[p])
      p <- p + 1
    }
    if (p <= length(t) && t[p] == ":") p <- p + 1
    rest <- if (p <= length(t)) t[p:length(t)] else character(0)
    if ("|" %in% rest) {
      row$q <- rep(NA_real_, k)
      row$prior <- .prior_row(rest, row$population)
    } else {
      row$q <- .num(rest[seq_len(k)])
      found <- regmatches(paste(rest[-seq_len(k)], collapse = " "),
                          gregexpr("\\(([0-9.]+),([0-9.]+\\))?", paste(rest[-seq_len(k)], collapse = " ")))[[1]]
      if (length(found)) {
        row$lower <- .num(sub("^\\(([0-9.]+),.*$", "\\1", found))
        row$upper <- ifelse(endsWith(found, ")"), .num(sub("^.*,([0-9.]+)\\)$", "\\1", found)), NA_real_)
      }
    }
    rows[[length(rows) + 1]] <- row
    i <- i + 1
  }
  r$rows <- rows
  i
}

.frequencies <- function(L, i, r) {
  k <- r$K
  loci <- list()
  P <- list()
  i <- i + 1
  while (i <= length(L)) {
    s <- L[i]
    if (!grepl("^Locus [0-9]+$", s)) {
      if (startsWith(s, "Values of parameters used in")) break
      i <- i + 1
      next
    }
    locus <- as.integer(sub("^Locus ", "", s))
    alleles <- as.integer(.tokens(L[i + 1])[1])
    i <- i + 2
    corr <- NA_real_
    if (startsWith(L[i], "Average correlation factor")) {
      corr <- .num(strsplit(L[i], "=", fixed = TRUE)[[1]][2])
      i <- i + 1
    }
    missing <- .num(strsplit(L[i], "%", fixed = TRUE)[[1]][1]) / 100
    i <- i + 1
    loci[[length(loci) + 1]] <- c(locus, alleles, missing, corr)
    for (a in seq_len(alleles)) {
      t <- .tokens(L[i])
      if (length(t) < k + 1) stop("the allele frequencies of locus ", locus, " are cut short")
      anc <- if (length(t) == k + 2 && startsWith(t[2], "(")) .num(gsub("[()]", "", t[2])) else NA_real_
      P[[length(P) + 1]] <- c(locus, .num(t[1]), anc, .num(tail(t, k)))
      i <- i + 1
    }
  }
  r$loci_rows <- loci
  r$p_rows <- P
  i
}

.listing <- function(L, i, r) {
  line <- if (i < length(L)) L[i + 1] else ""
  if (!endsWith(line, ",\t")) stop("the parameter listing is cut short")
  items <- strsplit(line, ",\t", fixed = TRUE)[[1]]
  r$params <- setNames(lapply(sub("^[^=]*=", "", items), .param_value), sub("=.*$", "", items))
  i + 2
}

# Every section, found by its first line.
.sections <- function(L, r) {
  f <- numeric(0)
  i <- 1
  while (i <= length(L)) {
    s <- L[i]
    if (startsWith(s, "Run parameters:")) {
      i <- .run_params(L, i, r)
    } else if (startsWith(s, "No sweep was collected")) {
      r$collected <- FALSE
      i <- i + 1
    } else if (startsWith(s, "Proportion of membership of each pre-defined")) {
      i <- .membership(L, i, r, TRUE)
    } else if (startsWith(s, "Overall proportion of membership of the")) {
      i <- .membership(L, i, r, FALSE)
    } else if (startsWith(s, "Allele-freq. divergence among pops")) {
      i <- .divergence(L, i, r)
    } else if (grepl(.value_re, s)) {
      name <- sub(.value_re, "\\1", s)
      cluster <- sub(.value_re, "\\2", s)
      value <- .num(sub(.value_re, "\\3", s))
      if (nzchar(cluster)) f[cluster] <- value
      else if (name == "Mean value of F, all clusters") f["0"] <- value
      else assign(.value_keys[[name]], value, envir = r)
      i <- i + 1
    } else if (grepl(.stone_re, s)) {
      r$lnml <- .num(sub(.stone_re, "\\1", s))
      r$se_lnml <- .num(sub(.stone_re, "\\2", s))
      i <- i + 1
    } else if (startsWith(s, "Inferred ancestry of individuals:")) {
      i <- .ancestry(L, i, r)
    } else if (startsWith(s, "Estimated Allele Frequencies in each population")) {
      i <- .frequencies(L, i, r)
    } else if (startsWith(s, "Values of parameters used in")) {
      i <- .listing(L, i, r)
    } else {
      i <- i + 1
    }
  }
  if (length(f)) {
    k <- r$K
    r$F <- if ("0" %in% names(f)) rep(f[["0"]], k) else unname(f[as.character(seq_len(k))])
  }
}

.read_lines <- function(file) sub("\r$", "", readLines(file, warn = FALSE))

# The _q file: per individual its label (or number), [population], K proportions.
.read_q <- function(file, k) {
  rows <- lapply(.read_lines(file), .tokens)
  rows <- rows[lengths(rows) > 0]
  bad <- !lengths(rows) %in% c(k + 1, k + 2)
  if (any(bad)) stop(file, ": a line of ", lengths(rows)[bad][1], " fields, not ", k + 1, " or ", k + 2, call. = FALSE)
  list(ids = vapply(rows, `[`, "", 1),
       q = matrix(.num(unlist(lapply(rows, tail, k))), ncol = k, byrow = TRUE))
}

.frame <- function(...) data.frame(..., stringsAsFactors = FALSE, check.names = FALSE)

.clusters <- function(m, k) setNames(as.data.frame(m), paste0("cluster", seq_len(k)))

.tables <- function(r, q_file) {
  k <- r$K
  rows <- r$rows
  if (length(rows) != r$individuals)
    stop("incomplete results file: the ancestry table has ", length(rows), " of ", r$individuals, " individuals")
  if (length(r$loci_rows) != r$loci)
    stop("incomplete results file: the allele frequencies stop at locus ", length(r$loci_rows) + 1, " of ", r$loci)
  ident <- .frame(index = vapply(rows, `[[`, 0L, "index"), label = vapply(rows, `[[`, "", "label"),
                  population = vapply(rows, `[[`, 0L, "population"))
  q <- matrix(unlist(lapply(rows, `[[`, "q")), ncol = k, byrow = TRUE)
  if (!is.null(q_file) && file.exists(q_file)) {
    qq <- .read_q(q_file, k)
    want <- ifelse(is.na(ident$label), as.character(ident$index), ident$label)
    if (identical(qq$ids, want)) q <- qq$q
    else warning(q_file, ": its individuals are not those of the results file; not used", call. = FALSE)
  }
  r$Q <- cbind(ident, missing = vapply(rows, `[[`, 0, "missing"), .clusters(q, k))
  if (any(vapply(rows, function(x) !is.null(x$lower), TRUE))) {
    for (side in c("lower", "upper")) {
      v <- t(vapply(rows, function(x) if (is.null(x[[side]])) rep(NA_real_, k) else x[[side]], numeric(k)))
      assign(paste0("Q_", side), cbind(ident, .clusters(matrix(v, ncol = k), k)), envir = r)
    }
  }
  prior <- lapply(seq_along(rows), function(j) {
    p <- rows[[j]]$prior
    if (is.null(p)) return(NULL)
    cbind(ident[rep(j, length(p$cluster)), ], .frame(cluster = p$cluster, generations = p$generations,
                                                    probability = p$probability))
  })
  prior <- do.call(rbind, prior)
  if (!is.null(prior)) {
    rownames(prior) <- NULL
    r$prior_pop <- prior
  }
  m <- r$membership_rows
  r$membership <- cbind(.frame(population = m$pops), .clusters(matrix(unlist(m$rows), ncol = k, byrow = TRUE), k))
  loci <- matrix(unlist(r$loci_rows), ncol = 4, byrow = TRUE)
  r$locus_info <- .frame(locus = as.integer(loci[, 1]), alleles = as.integer(loci[, 2]), missing = loci[, 3],
                         corr = loci[, 4])
  p <- matrix(unlist(r$p_rows), ncol = 3 + k, byrow = TRUE)
  r$P <- cbind(.frame(locus = as.integer(p[, 1]), allele = as.integer(p[, 2]), ancestral = p[, 3]),
               .clusters(p[, -(1:3), drop = FALSE], k))
}

# The results of a run as a list; man/read_quorvel.Rd describes it.
read_quorvel <- function(file, q_file = NULL) {
  L <- .read_lines(file)
  first <- L[nzchar(trimws(L))][1]
  if (is.na(first) || !startsWith(first, strrep("-", 20)))
    stop(file, " is not a quorvel results file", call. = FALSE)
  r <- new.env()
  r$collected <- TRUE
  r$ploidy <- 2L
  r$panel <- NA_character_
  r$panel_loci <- r$chunks <- NA_integer_
  for (v in c("lnPD", "mean_lnlike", "var_lnlike", "alpha", "corr", "lnml", "se_lnml")) assign(v, NA_real_, envir = r)
  if (is.null(q_file) && endsWith(file, "_f")) q_file <- sub("_f$", "_q", file)
  if (isFALSE(q_file)) q_file <- NULL
  tryCatch({
    .sections(L, r)
    if (is.null(r$K)) stop("no run parameters, not a quorvel results file")
    if (is.null(r$params)) stop("incomplete results file: no parameter listing")
    if (r$collected) .tables(r, q_file)
  }, error = function(e) stop(file, ": ", conditionMessage(e), call. = FALSE))
  get <- function(name) if (exists(name, envir = r, inherits = FALSE)) get0(name, envir = r) else NULL
  list(file = file, K = r$K, individuals = r$individuals, loci = r$loci, ploidy = r$ploidy,
       burnin = r$burnin, reps = r$reps,
       Q = get("Q"), Q_lower = get("Q_lower"), Q_upper = get("Q_upper"), prior_pop = get("prior_pop"),
       membership = get("membership"), divergence = get("divergence"), lnPD = r$lnPD,
       mean_lnlike = r$mean_lnlike, var_lnlike = r$var_lnlike, alpha = r$alpha, corr = r$corr,
       lnml = r$lnml, se_lnml = r$se_lnml,
       F = get("F"), P = get("P"), locus_info = get("locus_info"), params = r$params,
       collected = r$collected, panel = r$panel, panel_loci = r$panel_loci, chunks = r$chunks)
}

# read_quorvel_means: see man/read_quorvel_means.Rd.
read_quorvel_means <- function(file) {
  head <- strsplit(readLines(file, n = 1, warn = FALSE), "\t")[[1]]
  if (!length(head) || !(head[1] == "ind" || identical(head[1:2], c("locus", "allele"))))
    stop(file, " is not a file of posterior means (OUTFILE_meanq.tsv or OUTFILE_meanp.tsv)", call. = FALSE)
  classes <- setNames(ifelse(head == "name", "character", ifelse(head %in% c("ind", "locus", "allele"),
                                                                 "integer", "numeric")), head)
  read.delim(file, sep = "\t", colClasses = classes, check.names = FALSE, quote = "", comment.char = "",
             na.strings = character(0))
}
