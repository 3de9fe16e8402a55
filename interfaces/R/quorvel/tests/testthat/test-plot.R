# quorvel_barplot: one stacked bar per individual, grouped by population.

draw <- function(...) {
  f <- tempfile(fileext = ".pdf")
  grDevices::pdf(f)
  on.exit(grDevices::dev.off())
  quorvel_barplot(...)
}

test_that("bars are grouped by population and ordered by main cluster", {
  q <- data.frame(population = c("b", "a", "b", "a"),
                  cluster1 = c(0.2, 0.9, 0.7, 0.1), cluster2 = c(0.8, 0.1, 0.3, 0.9))
  # Population b first (first seen), in it the individual mainly of cluster 1 (0.7) first;
  # then a: 0.9 in cluster 1 before the one mainly of cluster 2.
  expect_equal(draw(q), c(3, 1, 2, 4))
  expect_equal(draw(list(Q = q), sort = FALSE), 1:4)
  expect_error(draw(data.frame(label = "x")), "cluster1")
  expect_error(draw(list(Q = NULL)), "no ancestry")
})

test_that("the bar plot of a real run, its clusters in the order of their numbers", {
  d <- example_data()
  res <- quorvel_run(d, 3, burnin = 20, numreps = 40, seed = 2, dir = tempfile(), quorvel = quorvel_bin())
  ord <- draw(res)
  expect_equal(sort(ord), seq_len(nrow(res$Q)))
  p <- res$Q$population[ord]
  expect_false(is.unsorted(match(p, unique(res$Q$population))))
  main <- max.col(clusters(res$Q, 3), ties.method = "first")[ord]
  expect_false(any(diff(main)[diff(match(p, unique(p))) == 0] < 0))
  # Columns in another order are drawn by their numbers.
  expect_equal(draw(res$Q[c("population", "cluster3", "cluster1", "cluster2")]), ord)
})
