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

test_that("the colours of quorvel-summary, past its table of 20 too", {
  d <- example_data()
  root <- tempfile()
  quorvel_run(d, 22, burnin = 5, numreps = 10, seed = 3, dir = file.path(root, "runs", "K22", "rep1"),
              quorvel = quorvel_bin())
  status <- system2(summary_bin(), c(shQuote(file.path(root, "runs")), "-o", shQuote(file.path(root, "out"))),
                    stdout = FALSE, stderr = FALSE)
  expect_equal(status, 0)
  s <- read_quorvel_summary(file.path(root, "out"))
  expect_length(s$colours, 22)
  expect_equal(s$colours[1], "#0072b2")
  expect_equal(.summary_colours(22), s$colours)
  expect_equal(.palette(22, s), s$colours)
  expect_equal(.palette(3, NULL), s$colours[1:3])
  expect_equal(.palette(3, c("red", "blue")), c("red", "blue", "red"))  # colours given are recycled
  expect_error(.palette(23, s), "22 colours in the summary for 23 clusters")
  expect_equal(sort(draw(s$q_aligned[["22"]], col = s)), seq_len(nrow(d) / 2))
})

test_that("79 populations in 7 groups: every name drawn, apart, the groups below", {
  set.seed(5)
  sizes <- sample(1:60, 79, replace = TRUE)
  names <- ifelse(seq_len(79) %% 9 == 1, paste0("Population_with_a_long_name_", seq_len(79)), paste0("P", seq_len(79)))
  pop <- rep(names, sizes)
  group <- rep(paste("Region", ((seq_len(79) - 1) * 7) %/% 79), sizes)
  q1 <- runif(length(pop))
  f <- tempfile(fileext = ".pdf")
  grDevices::pdf(f, width = 20, height = 4)
  on.exit(grDevices::dev.off())
  b <- .bar_layout(pop, group, 18, 0.7)
  pl <- b$labels[!b$labels$group, ]
  gl <- b$labels[b$labels$group, ]
  expect_equal(pl$name, names)
  expect_equal(gl$name, paste("Region", 0:6))
  expect_equal(length(b$groupcuts), 6)
  expect_true(any(pl$upright) && any(!pl$upright))
  expect_true(any(endsWith(pl$shown[pl$upright], "...")))
  # apart: no name's room across meets the next one's
  x <- pl$at * b$inch
  expect_true(all(x[-1] - pl$wide[-1] / 2 >= x[-nrow(pl)] + pl$wide[-nrow(pl)] / 2))
  # an across name fits its population
  r <- .runs(pop)
  span <- (b$edges[r$end + 1] - b$edges[r$start]) * b$inch
  expect_true(all(pl$wide[!pl$upright] <= span[!pl$upright]))
  expect_true(all(gl$top >= max(pl$top + pl$tall)))
  ord <- quorvel_barplot(data.frame(population = pop, group = group, cluster1 = q1, cluster2 = 1 - q1))
  expect_equal(sort(ord), seq_along(pop))
})
