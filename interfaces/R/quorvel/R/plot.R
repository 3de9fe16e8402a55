# The bar plot of ancestry proportions, with base graphics.

# Individuals grouped by population (in order of first appearance), then by their main
# cluster, then by their share in it, largest first.
.bar_order <- function(m, pops) {
  z <- m
  z[is.na(z)] <- -1
  main <- max.col(z, ties.method = "first")
  share <- apply(z, 1, max)
  group <- if (is.null(pops)) rep(1L, nrow(m)) else match(pops, unique(pops))
  order(group, main, -share)
}

# quorvel_barplot: see man/quorvel_barplot.Rd.
quorvel_barplot <- function(x, col = NULL, sort = TRUE, border = NA, ylab = "Ancestry proportion", ...) {
  q <- if (is.data.frame(x)) x else x$Q
  if (is.null(q)) stop("no ancestry proportions to plot (the run collected no sweep)", call. = FALSE)
  cl <- grep("^cluster[0-9]+$", names(q), value = TRUE)
  if (!length(cl)) stop("no cluster1, cluster2, ... columns to plot", call. = FALSE)
  cl <- cl[order(as.integer(sub("cluster", "", cl)))]
  m <- as.matrix(q[cl])
  pops <- if ("population" %in% names(q) && !all(is.na(q$population))) q$population else NULL
  ord <- if (sort) .bar_order(m, pops) else seq_len(nrow(m))
  if (is.null(col)) col <- palette.colors(NULL, "Okabe-Ito")[-1]
  h <- m[ord, , drop = FALSE]
  h[is.na(h)] <- 0
  barplot(t(h), col = rep_len(col, length(cl)), border = border, space = 0, ylab = ylab, ylim = c(0, 1),
          names.arg = rep("", nrow(h)), ...)
  if (!is.null(pops)) {
    p <- pops[ord]
    starts <- which(c(TRUE, p[-1] != p[-length(p)]))
    ends <- c(starts[-1] - 1, length(p))
    if (length(starts) > 1) abline(v = starts[-1] - 1)
    axis(1, at = (starts - 1 + ends) / 2, labels = as.character(p[starts]), tick = FALSE)
  }
  invisible(ord)
}
