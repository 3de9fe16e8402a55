# The results-file reader on real results files of every model, made by running quorvel.

test_that("quorvel_run gives the bytes of a direct run of the bundled example", {
  d <- example_data()
  exe <- quorvel_bin()
  direct <- tempfile()
  dir.create(direct)
  file.copy(list.files(Sys.getenv("QUORVEL_EXAMPLE"), full.names = TRUE), direct)
  old <- setwd(direct)
  status <- system2(exe, stdout = FALSE)
  setwd(old)
  expect_equal(status, 0)
  # The same settings through quorvel_run: RANDOMIZE 0 with the unseeded start.
  res <- quorvel_run(d, 3, burnin = 1000, numreps = 2000, seed = 1, UPDATEFREQ = 500,
                     dir = tempfile(), quorvel = exe)
  ours <- readLines(file.path(res$dir, "results_f"), warn = FALSE)
  theirs <- readLines(file.path(direct, "results_f"), warn = FALSE)
  # quorvel_run adds only the _q file, which the parameter listing names.
  expect_identical(ours, sub("PRINTQHAT=0,", "PRINTQHAT=1,", theirs, fixed = TRUE))
  r <- read_quorvel(file.path(direct, "results_f"))
  expect_equal(c(r$K, r$individuals, r$loci, r$ploidy), c(3, 60, 12, 2))
  expect_identical(r$Q$label, d$label[c(TRUE, FALSE)])
  expect_identical(r$Q$population, d$population[c(TRUE, FALSE)])
  expect_equal(r$lnPD, res$lnPD)
  expect_lte(max(abs(clusters(r$Q, 3) - clusters(res$Q, 3))), 0.00051)
})

models <- list(default = list(), NOADMIX = list(NOADMIX = 1, NOADMBURN = 20),
               USEPOPINFO = list(USEPOPINFO = 1), FREQSCORR = list(FREQSCORR = 1),
               DRIFT = list(DRIFT = 1), ANCESTDIST = list(ANCESTDIST = 1, NUMBOXES = 100))

for (model in names(models)) {
  test_that(paste("every part of a", model, "results file reads consistently"), {
    d <- example_data()
    n <- nrow(d) / 2
    L <- ncol(d) - 2
    k <- 3
    pops <- d$population[c(TRUE, FALSE)]
    flags <- if (model == "USEPOPINFO") rep(seq_len(n) %% 3 != 1, each = 2) else NULL
    if (!is.null(flags)) d$popflag <- flags
    dir <- tempfile()
    res <- do.call(quorvel_run, c(list(d, k), short(dir), models[[model]]))
    table <- read_quorvel(file.path(dir, "results_f"), q_file = FALSE)
    Q <- clusters(res$Q, k)
    Qt <- clusters(table$Q, k)
    expect_equal(c(res$params$MAXPOPS, res$reps, res$burnin), c(k, 100, 50))
    for (key in names(models[[model]])) expect_equal(res$params[[key]], models[[model]][[key]])
    # Ancestry: every row sums to 1; the table's three decimals agree with the _q file.
    expect_true(all(abs(rowSums(Q) - 1) <= 1e-3))
    shown <- !apply(is.na(Qt), 1, any)
    expect_lte(max(abs(Q[shown, ] - Qt[shown, ])), 0.00051)
    expect_equal(sum(shown), if (is.null(flags)) n else n - sum(flags[c(TRUE, FALSE)]))
    # Missing data per individual (whole percent, truncated) and per locus (one decimal).
    g <- as.matrix(d[paste0("L", seq_len(L))])
    per_ind <- unname(rowsum(rowSums(is.na(g)), rep(seq_len(n), each = 2))[, 1])
    expect_equal(round(res$Q$missing * 100), (per_ind * 100) %/% (2 * L))
    expect_lte(max(abs(res$locus_info$missing - colSums(is.na(g)) / (2 * n))), 0.0005)
    # Membership by population: the mean proportions of its individuals.
    expect_equal(res$membership$population, 1:3)
    for (p in 1:3)
      expect_lte(max(abs(clusters(res$membership, k)[p, ] - colMeans(Q[pops == p, ]))), 0.002)
    # Allele frequencies: every cluster's frequencies at a locus sum to 1.
    expect_equal(sort(unique(res$P$locus)), seq_len(L))
    for (l in seq_len(L)) {
      rows <- res$P$locus == l
      expect_equal(sum(rows), res$locus_info$alleles[l])
      expect_true(all(abs(colSums(clusters(res$P, k)[rows, , drop = FALSE]) - 1) <= 0.0005 * sum(rows)))
    }
    D <- res$divergence
    expect_equal(dim(D), c(k, k))
    expect_true(all(is.na(diag(D))) && all(D[row(D) != col(D)] >= 0))
    expect_lte(abs(res$lnPD - (res$mean_lnlike - res$var_lnlike / 2)), 0.1)
    # What each model adds, and what it leaves out.
    expect_equal(is.na(res$alpha), model == "NOADMIX")
    if (model == "FREQSCORR") {
      expect_true(all(is.finite(res$locus_info$corr)))
      expect_lte(abs(mean(res$locus_info$corr) - res$corr), 0.05)
    } else {
      expect_true(all(is.na(res$locus_info$corr)) && is.na(res$corr))
    }
    if (model == "DRIFT") {
      expect_length(res$F, k)
      expect_true(all(res$F > 0 & res$F < 1))
      expect_true(all(abs(tapply(res$P$ancestral, res$P$locus, sum) - 1) <= 0.0005 * res$locus_info$alleles))
    } else {
      expect_null(res$F)
      expect_true(all(is.na(res$P$ancestral)))
    }
    if (model == "ANCESTDIST") {
      lo <- clusters(res$Q_lower, k)
      hi <- clusters(res$Q_upper, k)
      expect_true(all(lo >= 0 & lo < hi & hi <= 1))
    } else {
      expect_null(res$Q_lower)
      expect_null(res$Q_upper)
    }
    if (model == "USEPOPINFO") {
      pp <- res$prior_pop
      expect_equal(sort(unique(pp$index)), which(flags[c(TRUE, FALSE)]))
      for (i in unique(pp$index)) {
        rows <- pp$index == i
        expect_equal(sum(rows & pp$generations == 0 & pp$cluster == pops[i]), 1)
        # Belonging to its population, or a migrant (ancestor) from another: sums to 1.
        expect_lte(abs(sum(pp$probability[rows]) - 1), 0.0005 * sum(rows))
        expect_equal(sum(rows), 1 + (k - 1) * 3)  # GENSBACK 2: 0, 1 and 2 generations back
      }
    } else {
      expect_null(res$prior_pop)
    }
  })
}

test_that("intermediate files and a run without sweeps", {
  d <- example_data()
  dir <- tempfile()
  res <- do.call(quorvel_run, c(list(d, 2), short(dir, INTERMEDSAVE = 2)))
  first <- read_quorvel(file.path(dir, "results_1"))
  second <- read_quorvel(file.path(dir, "results_2"))
  expect_true(first$reps > 0 && first$reps < 100)
  expect_equal(second$reps, 2 * first$reps)
  expect_false(first$lnPD == res$lnPD)
  none <- quorvel_run(d, 2, burnin = 10, numreps = 0, seed = 3, dir = tempfile(), quorvel = quorvel_bin())
  expect_false(none$collected)
  expect_null(none$Q)
  expect_null(none$P)
  expect_equal(none$params$NUMREPS, 0)
  expect_true(is.na(none$lnPD))
})

test_that("the stepping-stone line gives lnml and se_lnml, a run without it NA", {
  d <- example_data()
  dir <- tempfile()
  do.call(quorvel_run, c(list(d, 2), short(dir)))
  text <- readLines(file.path(dir, "results_f"), warn = FALSE)
  plain <- read_quorvel(file.path(dir, "results_f"), q_file = FALSE)
  expect_true(is.na(plain$lnml) && is.na(plain$se_lnml))
  at <- grep("^Mean value of ln likelihood", text)[1]
  stone <- file.path(dir, "stone_f")
  cases <- list(list("Stepping-stone ln marginal likelihood = -1234.56 (SE 0.78)", c(-1234.56, 0.78)),
                list("Stepping-stone ln marginal likelihood = nan (SE 1.00)", c(NaN, 1)))
  for (case in cases) {
    writeLines(append(text, case[[1]], at - 1), stone)
    r <- read_quorvel(stone, q_file = FALSE)
    expect_equal(c(r$lnml, r$se_lnml), case[[2]], info = case[[1]])
    expect_equal(c(r$lnPD, r$mean_lnlike), c(plain$lnPD, plain$mean_lnlike))
  }
})

test_that("cut and foreign files are refused with the file named", {
  d <- example_data()
  dir <- tempfile()
  do.call(quorvel_run, c(list(d, 2), short(dir)))
  text <- readLines(file.path(dir, "results_f"), warn = FALSE)
  cut <- file.path(dir, "cut_f")
  cases <- list(frequencies = text[seq_len(grep("^Locus 7$", text) - 1)],
                ancestry = text[seq_len(grep(" ind31 ", text) - 1)],
                a_row_left_out = text[-grep(" ind31 ", text)],
                listing = c(head(text, -1), substr(tail(text, 1), 1, 100)),
                foreign = c("label\tq", "ind1\t0.5"))
  for (what in names(cases)) {
    writeLines(cases[[what]], cut)
    expect_error(read_quorvel(cut), "cut_f", info = what)
  }
})

test_that("no labels, no populations, and intervals without an upper bound", {
  d <- example_data()
  n <- nrow(d) / 2
  k <- 2
  dir <- tempfile()
  do.call(quorvel_run, c(list(as.matrix(d[-(1:2)]), k), short(dir, ANCESTDIST = 1, ANCESTPINT = 1)))
  # The same files without the label column, run by quorvel itself.
  data <- file.path(dir, "data.txt")
  writeLines(sub("^[^ ]+ ", "", readLines(data)), data)
  main <- file.path(dir, "mainparams")
  writeLines(sub("#define LABEL 1", "#define LABEL 0", readLines(main), fixed = TRUE), main)
  old <- setwd(dir)
  status <- system2(quorvel_bin(), stdout = FALSE)
  setwd(old)
  expect_equal(status, 0)
  res <- read_quorvel(file.path(dir, "results_f"))
  expect_equal(c(res$params$LABEL, res$params$POPDATA), c(0, 0))
  expect_identical(res$Q$index, seq_len(n))
  expect_true(all(is.na(res$Q$label)) && all(is.na(res$Q$population)))
  # The _q file names individuals by number: its four decimals are taken.
  q <- read.table(file.path(dir, "results_q"))
  expect_identical(q[[1]], seq_len(n))
  expect_equal(unname(clusters(res$Q, k)), unname(as.matrix(q[-1])))
  expect_equal(nrow(res$membership), 1)
  expect_true(is.na(res$membership$population))
  expect_lte(max(abs(clusters(res$membership, k)[1, ] - colMeans(as.matrix(q[-1])))), 0.002)
  # ANCESTPINT 1: the upper bound is never passed, so only the lower one is printed.
  expect_true(all(is.na(clusters(res$Q_upper, k))))
  lo <- clusters(res$Q_lower, k)
  expect_true(all(lo >= 0 & lo <= as.matrix(q[-1]) + 1e-9))
})

test_that("a results file of another ploidy reads with its ploidy", {
  # The example's individuals two by two as tetraploids: four rows each, under the first label.
  d <- example_data()
  exe <- quorvel_bin()
  dir <- tempfile()
  dir.create(dir)
  ex <- Sys.getenv("QUORVEL_EXAMPLE")
  m <- nrow(d) %/% 4
  d <- d[seq_len(4 * m), ]
  d$label <- rep(d$label[seq(1, 4 * m, 4)], each = 4)
  d$population <- rep(d$population[seq(1, 4 * m, 4)], each = 4)
  d[is.na(d)] <- -9
  write.table(d, file.path(dir, "data.txt"), quote = FALSE, row.names = FALSE, col.names = FALSE)
  main <- readLines(file.path(ex, "mainparams"))
  main <- sub("^#define NUMINDS .*", paste("#define NUMINDS", m), main)
  writeLines(c(main, "#define PLOIDY 4", "#define BURNIN 50", "#define NUMREPS 100"), file.path(dir, "mainparams"))
  file.copy(file.path(ex, "extraparams"), dir)
  old <- setwd(dir)
  status <- system2(exe, stdout = FALSE)
  setwd(old)
  expect_equal(status, 0)
  r <- read_quorvel(file.path(dir, "results_f"))
  expect_equal(c(r$K, r$individuals, r$loci, r$ploidy), c(3, m, ncol(d) - 2, 4))
  expect_equal(r$params$PLOIDY, 4)
  expect_equal(nrow(r$Q), m)
  expect_lte(max(abs(rowSums(clusters(r$Q, 3)) - 1)), 0.002)
})

test_that("a projected run, its full-precision means and its panel file", {
  exe <- quorvel_bin()
  rows <- readLines(file.path(Sys.getenv("QUORVEL_EXAMPLE"), "data.txt"), warn = FALSE)
  rows <- rows[nzchar(trimws(rows))]
  main <- readLines(file.path(Sys.getenv("QUORVEL_EXAMPLE"), "mainparams"), warn = FALSE)
  top <- tempfile()
  # the first 40 individuals make the panel (locus names 01 to 12), the last 20 are projected
  for (part in list(list("ref", 1:80, 40), list("study", 81:120, 20))) {
    d <- file.path(top, part[[1]])
    dir.create(d, recursive = TRUE)
    writeLines(sub("NUMINDS +60", paste("NUMINDS", part[[3]]), main), file.path(d, "mainparams"))
    writeLines(c("#define RANDOMIZE 0", "#define LOCUSNAMES 1", "#define PRINTQHAT 1", "#define BURNIN 50",
                 "#define NUMREPS 100", "#define UPDATEFREQ 50"), file.path(d, "extraparams"))
    writeLines(c(paste(sprintf("%02d", 1:12), collapse = " "), rows[part[[2]]]), file.path(d, "data.txt"))
  }
  old <- setwd(file.path(top, "ref"))
  expect_equal(system2(exe, "--print-means", stdout = FALSE), 0)
  setwd(file.path(top, "study"))
  expect_equal(system2(exe, c("--print-means", "--project", "../ref/results_meanp.tsv"), stdout = FALSE), 0)
  setwd(old)
  r <- read_quorvel(file.path(top, "study", "results_f"))
  expect_identical(c(r$panel, r$panel_loci, r$chunks), c("../ref/results_meanp.tsv", "12", NA))
  expect_identical(r$Q$label, paste0("ind", 41:60))
  means <- read_quorvel_means(file.path(top, "study", "results_meanq.tsv"))
  expect_identical(means$ind, 1:20)
  expect_lte(max(abs(clusters(r$Q, 3) - as.matrix(means[paste0("Q", 1:3)]))), 0.00005 + 1e-12)
  panel <- read_quorvel_means(file.path(top, "ref", "results_meanp.tsv"))
  expect_identical(unique(panel$name), sprintf("%02d", 1:12))
  expect_type(panel$P1, "double")
  # the results show the panel's frequencies; an allele the panel lacks, its smallest at the locus
  key <- paste(panel$locus, panel$allele)
  for (j in seq_len(nrow(r$P))) {
    at <- match(paste(r$P$locus[j], r$P$allele[j]), key)
    want <- if (is.na(at)) rep(min(panel[panel$locus == r$P$locus[j], paste0("P", 1:3)]), 3)
            else unlist(panel[at, paste0("P", 1:3)])
    expect_lte(max(abs(unlist(r$P[j, paste0("cluster", 1:3)]) - want)), 0.0005 + 1e-12)
  }
  expect_true(is.na(read_quorvel(file.path(top, "ref", "results_f"))$panel))
  joined <- sub("(12 loci used)", "(12 loci used)\nJoined from 2 chunks of at most 10 individuals, each a run of its own",
                readLines(file.path(top, "study", "results_f"), warn = FALSE), fixed = TRUE)
  writeLines(joined, file.path(top, "study", "joined_f"))
  expect_identical(read_quorvel(file.path(top, "study", "joined_f"), q_file = FALSE)$chunks, 2L)
  expect_error(read_quorvel_means(file.path(top, "study", "mainparams")), "not a file of posterior means")
})
