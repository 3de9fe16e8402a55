# The bar plot of ancestry proportions, with base graphics, drawn by the rules of
# quorvel-summary's bar plots: its colours, names across where they fit and upright where not,
# groups below.

# quorvel-summary's colours (its colours.tsv): Okabe and Ito's eight without black, then twelve
# each far from the others, also as seen with the common kinds of colour blindness; past
# twenty, hues spaced by the golden angle.
.colour_table <- c("#0072b2", "#e69f00", "#009e73", "#cc79a7", "#56b4e9", "#d55e00", "#f0e442", "#8800ff",
                   "#773311", "#554455", "#99bb66", "#4433aa", "#bb55ff", "#00eeaa", "#dd0044", "#772277",
                   "#99ccdd", "#ff4477", "#995588", "#ccdd77")

# The colours of clusters 1 to k as quorvel-summary draws them.
.summary_colours <- function(k) {
  vapply(seq_len(k) - 1, function(c) {
    if (c < length(.colour_table)) return(.colour_table[c + 1])
    h <- ((c * 137.508) %% 360) / 60
    x <- 1 - abs(h %% 2 - 1)
    v <- list(c(1, x, 0), c(x, 1, 0), c(0, 1, x), c(0, x, 1), c(x, 0, 1), c(1, 0, x))[[floor(h) %% 6 + 1]]
    paste0("#", paste(sprintf("%02x", as.integer(floor(255 * (0.15 + 0.7 * v) + 0.5))), collapse = ""))
  }, "")
}

# k colours: a summary's map (read_quorvel_summary()$colours), colours given (recycled), or
# quorvel-summary's.
.palette <- function(k, col) {
  if (is.list(col)) {
    col <- col$colours
    if (length(col) < k) stop(length(col), " colours in the summary for ", k, " clusters", call. = FALSE)
  }
  if (is.null(col)) return(.summary_colours(k))
  rep_len(col, k)
}

# Individuals grouped by group and population (each in order of first appearance), then by
# their main cluster, then by their share in it, largest first.
.bar_order <- function(m, pops, groups = NULL) {
  z <- m
  z[is.na(z)] <- -1
  main <- max.col(z, ties.method = "first")
  share <- apply(z, 1, max)
  first <- function(v) if (is.null(v)) rep(1L, nrow(m)) else match(v, unique(v))
  order(first(groups), first(pops), main, -share)
}

# The first and last place of every run of equal values.
.runs <- function(v) {
  starts <- which(c(TRUE, v[-1] != v[-length(v)]))
  list(start = starts, end = c(starts[-1] - 1, length(v)))
}

# s cut and ended with "..." (which every device can draw) so that it is at most w inches wide.
.shorten <- function(s, w, cex) {
  if (strwidth(s, units = "inches", cex = cex) <= w) return(s)
  chars <- strsplit(s, "")[[1]]
  n <- length(chars)
  while (n > 0 && strwidth(paste0(paste(chars[seq_len(n)], collapse = ""), "..."), units = "inches", cex = cex) > w)
    n <- n - 1
  paste0(paste(chars[seq_len(n)], collapse = ""), "...")
}

# The layout of the bars and of their names, on the current device, for a plot width of pin
# inches: the width of every population's bars (each population at least as wide as an upright
# name), and per name (populations, then groups) its place, the text shown, whether it stands
# upright, its room across and up from the top of its band (all in inches).
.bar_layout <- function(pops, groups, pin, cex, maxname = 1.25) {
  r <- .runs(pops)
  counts <- r$end - r$start + 1
  high <- strheight("Hg", units = "inches", cex = cex) + 0.04
  total <- sum(counts)
  for (i in 1:20) {  # the least span depends on the whole width, which it widens
    new <- sum(pmax(counts, high / pin * total))
    if (abs(new - total) < 1e-9) break
    total <- new
  }
  span <- pmax(counts, high / pin * total)
  width <- rep(span / counts, counts)  # per bar, in bar units
  edges <- c(0, cumsum(width))
  inch <- pin / sum(width)
  place <- function(names, starts, ends, top) {
    lo <- edges[starts]
    hi <- edges[ends + 1]
    w <- strwidth(names, units = "inches", cex = cex)
    across <- w + 0.04 <= (hi - lo) * inch
    shown <- ifelse(across, names, vapply(names, .shorten, "", w = maxname, cex = cex, USE.NAMES = FALSE))
    ws <- strwidth(shown, units = "inches", cex = cex)
    data.frame(name = names, shown = shown, at = (lo + hi) / 2, upright = !across, top = top,
               wide = ifelse(across, ws, high - 0.04), tall = ifelse(across, high - 0.04, ws),
               stringsAsFactors = FALSE)
  }
  labels <- place(as.character(pops[r$start]), r$start, r$end, 0.04)
  band <- max(labels$top + labels$tall) + 0.06
  cuts <- numeric()
  if (!is.null(groups)) {
    g <- .runs(groups)
    cuts <- edges[g$start[-1]]
    keep <- !is.na(groups[g$start])
    gl <- place(as.character(groups[g$start])[keep], g$start[keep], g$end[keep], band)
    labels <- rbind(cbind(labels, group = FALSE), cbind(gl, group = TRUE))
  } else {
    labels$group <- FALSE
  }
  list(width = width, edges = edges, popcuts = edges[r$start[-1]], groupcuts = cuts, labels = labels,
       band = max(labels$top + labels$tall), inch = inch)
}

# quorvel_barplot: see man/quorvel_barplot.Rd.
quorvel_barplot <- function(x, col = NULL, sort = TRUE, border = NA, ylab = "Ancestry proportion",
                            cex.names = 0.7, ...) {
  q <- if (is.data.frame(x)) x else x$Q
  if (is.null(q)) stop("no ancestry proportions to plot (the run collected no sweep)", call. = FALSE)
  cl <- grep("^cluster[0-9]+$", names(q), value = TRUE)
  if (!length(cl)) stop("no cluster1, cluster2, ... columns to plot", call. = FALSE)
  cl <- cl[order(as.integer(sub("cluster", "", cl)))]
  m <- as.matrix(q[cl])
  text_of <- function(name) if (name %in% names(q) && !all(is.na(q[[name]]))) q[[name]] else NULL
  pops <- text_of("population")
  groups <- if (is.null(pops)) NULL else text_of("group")
  ord <- if (sort) .bar_order(m, pops, groups) else seq_len(nrow(m))
  col <- .palette(length(cl), col)
  h <- m[ord, , drop = FALSE]
  h[is.na(h)] <- 0
  if (is.null(pops)) {
    barplot(t(h), col = col, border = border, space = 0, ylab = ylab, ylim = c(0, 1),
            names.arg = rep("", nrow(h)), ...)
    return(invisible(ord))
  }
  # barplot widens the x range by 4 % on each side unless xaxs = "i".
  pin <- par("pin")[1] / if (identical(list(...)$xaxs, "i") || par("xaxs") == "i") 1 else 1.08
  b <- .bar_layout(pops[ord], if (is.null(groups)) NULL else groups[ord], pin, cex.names)
  # Room below the bars for the names (the margin as it was when that is more).
  old <- par("mar")
  op <- par(mar = c(max(old[1], (b$band + 0.1) / par("csi") + 1), old[-1]))
  on.exit(par(op))
  barplot(t(h), col = col, border = border, space = 0, width = b$width, ylab = ylab, ylim = c(0, 1),
          names.arg = rep("", nrow(h)), ...)
  usr <- par("usr")
  yinch <- diff(usr[3:4]) / par("pin")[2]
  if (length(b$popcuts)) abline(v = b$popcuts)
  if (length(b$groupcuts)) {
    abline(v = b$groupcuts, lwd = 2)
    segments(b$groupcuts, usr[3], b$groupcuts, usr[3] - b$band * yinch, col = "#555555", xpd = NA)
  }
  for (i in seq_len(nrow(b$labels))) {
    l <- b$labels[i, ]
    y <- usr[3] - l$top * yinch
    if (l$upright) text(l$at, y, l$shown, srt = 90, adj = c(1, 0.5), xpd = NA, cex = cex.names)
    else text(l$at, y, l$shown, adj = c(0.5, 1), xpd = NA, cex = cex.names)
  }
  invisible(ord)
}
