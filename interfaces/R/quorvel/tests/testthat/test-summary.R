# read_quorvel_summary on a real quorvel-summary folder and on tables that later versions add.

test_that("a real summary of runs", {
  d <- example_data()
  root <- tempfile()
  for (k in 1:2) for (rep in 1:2)
    quorvel_run(d, k, burnin = 50, numreps = 100, seed = 100 * k + rep,
                dir = file.path(root, "runs", paste0("K", k), paste0("rep", rep)), quorvel = quorvel_bin())
  status <- system2(summary_bin(), c(shQuote(file.path(root, "runs")), "-o", shQuote(file.path(root, "out"))),
                    stdout = FALSE)
  expect_equal(status, 0)
  s <- read_quorvel_summary(file.path(root, "out"))
  expect_identical(s$k$K, 1:2)
  expect_identical(s$runs$K, c(1L, 1L, 2L, 2L))
  expect_identical(s$runs$rep, c(1L, 2L, 1L, 2L))
  expect_identical(s$runs$seed, c(101L, 102L, 201L, 202L))
  expect_true(is.double(s$runs$mean_alpha) && all(is.finite(s$runs$mean_alpha)))
  # The cluster order of every run: text, a permutation of 1..K.
  expect_equal(lapply(strsplit(s$runs$clusters, ","), sort), list("1", "1", c("1", "2"), c("1", "2")))
  # Delta K needs a K on each side: undefined (NA) at both ends of 1..2.
  expect_true(all(is.na(s$k$delta_k)) && all(s$k$runs == 2))
  expect_equal(names(s$q_aligned), c("1", "2"))
  expect_identical(s$q_aligned[["2"]]$label, d$label[c(TRUE, FALSE)])
  for (name in c("q_long", "diagnostics"))
    expect_equal(is.null(s[[name]]), !file.exists(file.path(root, "out", paste0(name, ".tsv"))))
})

test_that("tables of later versions are read by their header", {
  dir <- tempfile()
  dir.create(dir)
  writeLines(c("sample\tpopulation\tgroup\tK\trep\tmode\tcluster\tq\taligned",
               "s1\tnorth\t1\t2\t1\t1\t1\t0.9500\t1",
               "s1\tnorth\t1\t2\t1\t1\t2\t0.0500\t1",
               "s2\tNA\t2\t2\t1\t1\t1\tNA\t0"), file.path(dir, "q_long.tsv"))
  writeLines(c(paste("K\trep\tmode\tsweeps\tess_bulk_lnlike\tess_tail_lnlike\trhat_lnlike",
                     "ess_bulk_alpha\trhat_alpha\tconverged\treason", sep = "\t"),
               "2\t1\t1\t2000\t812.5\t640.1\t1.002\tNA\tNA\t1\tNA",
               "2\t2\t1\t2000\t35.0\t20.9\t1.31\t44.0\t1.2\t0\trhat of ln likelihood above 1.1"),
             file.path(dir, "diagnostics.tsv"))
  writeLines(c("K\truns\tmean_lnpd\trhat_lnlike\tconverged_runs\tcross_entropy\tsd_cross_entropy\tlnml\tse_lnml",
               "2\t2\t-1600.5\t1.01\t1\tNA\tNA\t-1590.25\t0.75"), file.path(dir, "k.tsv"))
  writeLines(c("K\trep\tlnml\tse_lnml", "2\t1\t-1590.5\t0.5", "2\t2\tNA\tNA"), file.path(dir, "runs.tsv"))
  s <- read_quorvel_summary(dir)
  expect_identical(s$q_long$sample, c("s1", "s1", "s2"))
  expect_identical(s$q_long$population, c("north", "north", NA))
  expect_equal(s$q_long$q, c(0.95, 0.05, NA))
  expect_identical(s$q_long$aligned, c(1L, 1L, 0L))
  expect_identical(s$q_long$K, c(2L, 2L, 2L))
  expect_identical(s$diagnostics$converged, c(1L, 0L))
  expect_identical(s$diagnostics$reason, c(NA, "rhat of ln likelihood above 1.1"))
  expect_true(is.na(s$diagnostics$rhat_alpha[1]) && s$diagnostics$rhat_alpha[2] == 1.2)
  expect_equal(s$k$rhat_lnlike, 1.01)
  expect_true(all(is.na(s$k$cross_entropy)))
  # The stepping-stone columns, as numbers.
  expect_equal(c(s$k$lnml, s$k$se_lnml), c(-1590.25, 0.75))
  expect_equal(s$runs$lnml, c(-1590.5, NA))
  expect_true(is.numeric(s$runs$se_lnml))
  expect_length(s$q_aligned, 0)
})

test_that("a folder that is no summary, and a ragged table", {
  dir <- tempfile()
  dir.create(dir)
  expect_error(read_quorvel_summary(dir), "k.tsv")
  writeLines(c("K\truns", "1\t2\t3"), file.path(dir, "k.tsv"))
  expect_error(read_quorvel_summary(dir), "line 2 has 3 fields")
})
