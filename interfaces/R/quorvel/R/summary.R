# Reading the tables quorvel-summary writes into its output folder.

# A tab-separated table with a header line; every line must have the header's fields (else
# read.delim would take a first field too many as row names).
.read_tsv <- function(file) {
  fields <- count.fields(file, sep = "\t", quote = "", comment.char = "", blank.lines.skip = TRUE)
  bad <- which(fields != fields[1])
  if (length(bad))
    stop(file, ": line ", bad[1], " has ", fields[bad[1]], " fields, the header ", fields[1], call. = FALSE)
  read.delim(file, sep = "\t", na.strings = "NA", check.names = FALSE, stringsAsFactors = FALSE,
             quote = "", comment.char = "", fill = FALSE, row.names = NULL)
}

# read_quorvel_summary: see man/read_quorvel_summary.Rd.
read_quorvel_summary <- function(dir) {
  if (!file.exists(file.path(dir, "k.tsv")))
    stop(dir, " holds no k.tsv: not a quorvel-summary folder", call. = FALSE)
  tables <- c("k", "runs", "q_long", "diagnostics")
  out <- setNames(lapply(tables, function(name) {
    f <- file.path(dir, paste0(name, ".tsv"))
    if (file.exists(f)) .read_tsv(f) else NULL
  }), tables)
  files <- list.files(dir, "^q_aligned_K[0-9]+\\.tsv$")
  ks <- as.integer(sub("^q_aligned_K([0-9]+)\\.tsv$", "\\1", files))
  out$q_aligned <- setNames(lapply(file.path(dir, files[order(ks)]), .read_tsv), sort(ks))
  # The colour of every cluster in the summary's plots, for quorvel_barplot(col = summary).
  f <- file.path(dir, "colours.tsv")
  out$colours <- if (file.exists(f)) .read_tsv(f)$colour else NULL
  out
}
