\name{read_quorvel_summary}
\alias{read_quorvel_summary}
\title{Read the tables of quorvel-summary}
\description{
Reads the tab-separated tables that \command{quorvel-summary} writes into its output
folder, each by its header line, so that columns added by later versions come along.
}
\usage{
read_quorvel_summary(dir)
}
\arguments{
  \item{dir}{the output folder of quorvel-summary (its \option{-o}).}
}
\value{
A list of data frames: \code{k} (\file{k.tsv}, one row per K) and \code{runs}
(\file{runs.tsv}, one row per run); \code{q_long} (\file{q_long.tsv}) and
\code{diagnostics} (\file{diagnostics.tsv}) when those files are there, else
\code{NULL}; \code{q_aligned}, a list of the tables \file{q_aligned_K<K>.tsv} named by
K; \code{colours}, the colour of every cluster in the summary's plots
(\file{colours.tsv}; \code{NULL} without it), for \code{quorvel_barplot(col = )}.
\code{NA} marks a value a run did not report.
}
\examples{
d <- tempfile()
dir.create(d)
writeLines(c("K\truns\tmean_lnpd", "1\t2\t-1650.2", "2\t2\tNA"), file.path(d, "k.tsv"))
read_quorvel_summary(d)$k
}
