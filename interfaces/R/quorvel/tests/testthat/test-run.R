# quorvel_run: the files it writes from the matrices and settings it is given, and what it refuses.

data_rows <- function(dir) strsplit(readLines(file.path(dir, "data.txt")), " ")

test_that("missing copies, named populations and an allele of -9", {
  # Two columns per locus, one row per individual.
  g <- rbind(c(1, 2, -9, 3, 5, 5), c(2, 2, NA, 3, 5, 7), c(1, 1, 3, 3, NA, 7), c(2, 1, -9, -9, 7, 7))
  pops <- c("north", "south", "north", "east")
  dir <- tempfile()
  res <- quorvel_run(g, 2, pops, by = "locus_columns", burnin = 20, numreps = 40, seed = 5, dir = dir,
                     quorvel = quorvel_bin())
  # -9 is an allele here, so missing copies get the code below the smallest.
  expect_equal(defines(dir, "mainparams")[["MISSING"]], "-10")
  rows <- data_rows(dir)
  expect_equal(vapply(rows, `[`, "", 2), c("1", "1", "2", "2", "1", "1", "3", "3"))
  expect_equal(rows[[3]], c("ind2", "2", "2", "-10", "5"))
  expect_equal(rows[[4]], c("ind2", "2", "2", "3", "7"))
  expect_equal(res$population_names, c("north", "south", "east"))
  expect_equal(res$Q$population, pops)
  expect_equal(res$membership$population, c("north", "south", "east"))
  expect_equal(res$Q$missing, c(0, 0.16, 0.16, 0))  # 1 of 6 copies: 16 %, truncated
  expect_equal(sort(res$P$allele[res$P$locus == 2]), c(-9L, 3L))
})

test_that("genotypes of another ploidy: p rows or columns an individual, PLOIDY p", {
  # Tetraploids, four columns per locus; the second individual a diploid (its other copies NA).
  g <- rbind(c(1, 1, 2, 2, 5, 5, 7, 7), c(2, 2, NA, NA, 5, 7, NA, NA), c(1, 2, 2, 2, NA, 7, 7, 7))
  dir <- tempfile()
  res <- quorvel_run(g, 2, by = "locus_columns", ploidy = 4, burnin = 20, numreps = 40, seed = 5, dir = dir,
                     quorvel = quorvel_bin())
  expect_equal(defines(dir, "mainparams")[["PLOIDY"]], "4")
  rows <- data_rows(dir)
  expect_equal(length(rows), 12)
  expect_equal(rows[[5]], c("ind2", "2", "5"))
  expect_equal(rows[[7]], c("ind2", "-9", "-9"))
  expect_equal(res$ploidy, 4)
  expect_equal(res$Q$missing, c(0, 0, 0.12))  # the diploid's surplus copies are none of its own
  # The same genotypes by rows: four rows an individual.
  by_rows <- do.call(rbind, lapply(seq_len(3), function(i) matrix(g[i, ], nrow = 4)))
  dir2 <- tempfile()
  quorvel_run(by_rows, 2, ploidy = 4, burnin = 20, numreps = 40, seed = 5, dir = dir2, quorvel = quorvel_bin())
  expect_identical(readLines(file.path(dir2, "data.txt")), readLines(file.path(dir, "data.txt")))
  expect_error(quorvel_run(g, 2, by = "locus_columns", ploidy = 3, dir = tempfile(), quorvel = quorvel_bin()),
               "need 3 columns per locus")
  expect_error(quorvel_run(g, 2, ploidy = 65, dir = tempfile(), quorvel = quorvel_bin()), "ploidy must be")
})

test_that("a factor's levels number the populations; a code marks missing; the same run by rows", {
  d <- example_data()
  n <- nrow(d) / 2
  g <- as.matrix(d[-(1:2)])
  g[is.na(g)] <- -9
  pops <- factor(paste0("p", d$population[c(TRUE, FALSE)]), levels = c("p3", "p1", "p2"))
  by_rows <- quorvel_run(g, 2, pops, labels = d$label[c(TRUE, FALSE)], missing = -9, burnin = 20,
                         numreps = 40, seed = 9, dir = tempfile(), quorvel = quorvel_bin())
  expect_equal(by_rows$population_names, c("p3", "p1", "p2"))
  expect_equal(data_rows(by_rows$dir)[[1]][2], "2")
  # The same genotypes as one row per individual, two columns per locus, labels as row names.
  wide <- cbind(g[c(TRUE, FALSE), ], g[c(FALSE, TRUE), ])[, rep(seq_len(ncol(g)), each = 2) +
                                                             c(0, ncol(g))]
  rownames(wide) <- d$label[c(TRUE, FALSE)]
  by_locus <- quorvel_run(wide, 2, pops, by = "locus_columns", missing = -9, burnin = 20, numreps = 40,
                          seed = 9, dir = tempfile(), quorvel = quorvel_bin())
  expect_identical(readLines(file.path(by_locus$dir, "data.txt")), readLines(file.path(by_rows$dir, "data.txt")))
  expect_identical(by_locus$Q, by_rows$Q)
  # Two columns per individual, a locus per row.
  by_cols <- quorvel_run(t(g), 2, pops, labels = d$label[c(TRUE, FALSE)], by = "columns", missing = -9,
                         burnin = 20, numreps = 40, seed = 9, dir = tempfile(), quorvel = quorvel_bin())
  expect_identical(readLines(file.path(by_cols$dir, "data.txt")), readLines(file.path(by_rows$dir, "data.txt")))
})

test_that("labels, flags and settings go into the files as given", {
  d <- example_data()
  dir <- tempfile()
  d$popflag <- rep(seq_len(nrow(d) / 2) <= 10, each = 2)
  res <- quorvel_run(d, 3, USEPOPINFO = 1, ALPHA = 0.5, METROFREQ = 1e1, INFERALPHA = TRUE,
                     burnin = 20, numreps = 40, seed = 5, dir = dir, quorvel = quorvel_bin())
  rows <- data_rows(dir)
  expect_equal(rows[[1]][1:3], c(d$label[1], d$population[1], "1"))
  expect_equal(rows[[21]][1:3], c(d$label[21], d$population[21], "0"))
  extra <- defines(dir, "extraparams")
  # %d would read 1e+01 as 1: whole numbers are written without exponent.
  expect_equal(extra[c("USEPOPINFO", "ALPHA", "METROFREQ", "INFERALPHA", "RANDOMIZE", "SEED", "PRINTQHAT")],
               c(USEPOPINFO = "1", ALPHA = "0.5", METROFREQ = "10", INFERALPHA = "1", RANDOMIZE = "0",
                 SEED = "5", PRINTQHAT = "1"))
  expect_equal(res$params$ALPHA, 0.5)
  expect_equal(res$params$POPFLAG, 1)
  res <- quorvel_run(d[1:20, ], 2, burnin = 20, numreps = 40, dir = tempfile(), quorvel = quorvel_bin())
  expect_equal(defines(res$dir, "extraparams")[["RANDOMIZE"]], "1")
})

test_that("bad input is refused before anything is written", {
  g <- matrix(1, 6, 2)
  cases <- list(
    list(list(g[1:5, ], 2), "two rows per individual"),
    list(list(g[, 1, drop = FALSE], 2, by = "locus_columns"), "two columns per locus"),
    list(list(g[, 1, drop = FALSE], 2, by = "columns"), "two columns per individual"),
    list(list(data.frame(label = "a", x = 1, y = 2), 2, by = "columns"), "individuals in rows"),
    list(list(matrix("a", 6, 2), 2), "numeric matrix"),
    list(list(g * 1.5, 2), "whole numbers"),
    list(list(g * 1234567890, 2), "lie from"),
    list(list(g, 0), "K must"),
    list(list(g, 2.5), "K must"),
    list(list(g, 2, labels = c("a", "b", "abcdefghijkl")), "11 bytes"),
    list(list(g, 2, labels = c("a", "b c", "d")), "white space"),
    list(list(g, 2, labels = c("a", "a", "b")), "unique"),
    list(list(g, 2, labels = "a"), "1 labels"),
    list(list(g, 2, populations = 1:2), "2 populations"),
    list(list(g, 2, populations = c("a", NA, "b")), "must not be NA"),
    list(list(data.frame(label = c("a", "b", "c", "c", "d", "d"), x = 1), 2), "same label"),
    list(list(g, 2, NUMINDS = 4), "set by quorvel_run"),
    list(list(g, 2, NULL, NULL, NULL, 5, 5, NULL, 7), "must be named"),
    list(list(g, 2, `A B` = 1), "not a parameter key"),
    list(list(g, 2, OUTNAME = "x#define"), "white space or '#'"),
    list(list(g, 2, OUTNAME = "x\n#define BURNIN 9"), "white space"),
    list(list(g, 2, ALPHA = Inf), "finite"),
    # against quorvel's key table
    list(list(g, 2, FREQCORR = 1), "FREQCORR is not a quorvel parameter key"),
    list(list(g, 2, freqscorr = 1), "keys are upper case (FREQSCORR)"),
    list(list(g, 2, FREQSCORR = "yes"), "FREQSCORR takes a whole number, not 'yes'"),
    list(list(g, 2, ALPHA = "high"), "ALPHA takes a number, not 'high'"),
    list(list(g, 2, UPDATEFREQ = 2.5), "UPDATEFREQ takes a whole number"),
    list(list(g, 2, UPDATEFREQ = 2^31), "out of range"),
    list(list(g, 2, seed = 2^40), "seed must be a whole number from 0 to 2147483647"),
    list(list(g, 2, quorvel = "no-such-quorvel"), "not found"))
  for (case in cases) {
    dir <- tempfile()
    args <- c(case[[1]], list(dir = dir))
    if (is.null(args$quorvel)) args$quorvel <- quorvel_bin()
    expect_error(do.call(quorvel_run, args), case[[2]], fixed = TRUE)
    expect_false(file.exists(file.path(dir, "data.txt")))
  }
})

test_that("settings quorvel refuses stop with its message", {
  dir <- tempfile()
  expect_error(quorvel_run(matrix(1, 6, 2), 2, ANCESTDIST = 1, ANCESTPINT = 2, burnin = 5, numreps = 5,
                           dir = dir, quorvel = quorvel_bin()),
               "Need to set ANCESTPINT between 0 and 1")
  expect_true(file.exists(file.path(dir, "run.log")))
})

test_that("the program is found through the option or the environment", {
  exe <- quorvel_bin()
  withr_old <- options(quorvel.path = exe)
  on.exit(options(withr_old))
  res <- quorvel_run(matrix(1, 6, 2), 1, burnin = 5, numreps = 10, seed = 1)
  expect_equal(res$K, 1)
  expect_true(all(res$Q$cluster1 == 1))
  expect_true(file.exists(res$log))
  options(quorvel.path = NULL)
  old <- Sys.getenv("QUORVEL", NA)
  Sys.setenv(QUORVEL = exe)
  on.exit(if (is.na(old)) Sys.unsetenv("QUORVEL") else Sys.setenv(QUORVEL = old), add = TRUE)
  expect_equal(quorvel_run(matrix(1, 6, 2), 1, burnin = 5, numreps = 10)$K, 1)
})
