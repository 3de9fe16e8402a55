\name{quorvel_run}
\alias{quorvel_run}
\title{Run quorvel on a matrix or data frame of genotypes}
\description{
Writes the data file and the two parameter files of a run (\file{data.txt},
\file{mainparams}, \file{extraparams}) into a folder, runs the \command{quorvel}
program there and returns its results, read by \code{\link{read_quorvel}}.
}
\usage{
quorvel_run(genotypes, K, populations = NULL, popflag = NULL, labels = NULL,
            burnin = 10000, numreps = 20000, seed = NULL, ...,
            by = c("rows", "columns", "locus_columns"), missing = NULL, dir = NULL,
            quorvel = NULL, ploidy = 2)
}
\arguments{
  \item{genotypes}{a numeric matrix of whole allele codes, \code{NA} for a missing
    copy: two rows per individual and a locus per column (\code{by = "rows"}, the
    layout of the data file), two columns per individual and a locus per row
    (\code{by = "columns"}), or one row per individual and two columns per locus
    (\code{by = "locus_columns"}; row names are taken as labels). A data frame, by
    rows or by locus columns, is read the same way after its columns \code{label},
    \code{population} and \code{popflag}, when present, are taken out; by rows, both
    rows of an individual must repeat them. At another \code{ploidy} p, p rows or
    columns take the place of two.}
  \item{K}{the number of clusters, \code{MAXPOPS}.}
  \item{populations}{one population per individual: whole numbers from 1 are
    written as they are; names (character or factor) are numbered in order of
    first appearance (a factor: in the order of its levels), and the results show
    the names.}
  \item{popflag}{one truth value per individual, the \code{POPFLAG} column
    (with \code{USEPOPINFO = 1}: use this individual's population as prior
    information).}
  \item{labels}{one label per individual, 1 to 11 bytes without white space, all
    different (default: \code{ind1}, \code{ind2}, \dots).}
  \item{burnin, numreps}{\code{BURNIN} and \code{NUMREPS}.}
  \item{seed}{a whole number for a repeatable run (\code{RANDOMIZE 0} and
    \code{SEED}); \code{NULL} lets quorvel draw a seed from the clock.}
  \item{\dots}{further parameters as \code{KEY = value} for \file{extraparams}, for
    example \code{NOADMIX = 1}, \code{FREQSCORR = 1}, \code{THREADS = 4}. A value is
    a number, a truth value or a word of at most 29 characters without white space
    or \samp{#}. Before anything is written every key and value is checked against
    the program's key table (\command{quorvel --print-params}): an unknown or
    lower-case key, or a value not of the key's type (a word for a number), is an
    error.}
  \item{by}{where the two copies of a genotype are: on two rows, in two columns of
    an individual, or in two columns of a locus.}
  \item{missing}{a code that also marks a missing copy, besides \code{NA} (say
    \code{-9}).}
  \item{dir}{the folder of the run (created when missing); default a new
    temporary folder, which is kept.}
  \item{ploidy}{the allele copies of an individual, \code{PLOIDY} (1 to 64); an
    individual of lower ploidy gives its surplus copies as \code{NA} at every locus
    (mixed ploidy).}
  \item{quorvel}{the quorvel program; default \code{getOption("quorvel.path")},
    else the environment variable \env{QUORVEL}, else \command{quorvel} on the
    PATH.}
}
\details{
Missing copies are written with the code -9, or one below the smallest allele when
-9 is itself an allele. The run always writes the \file{_q} file
(\code{PRINTQHAT 1}). Keys that the function sets from its arguments (\code{INFILE},
\code{MAXPOPS}, \code{SEED}, \dots) cannot be given in \code{\dots}.
}
\value{
The list of \code{\link{read_quorvel}}, with \code{dir} (the folder), \code{log}
(the program's standard output, \file{run.log}) and, when the populations were
names, \code{population_names}; the tables then show the names in their
\code{population} column. An error holds the last lines of the log when quorvel
stops with an error.
}
\examples{
if (nzchar(Sys.which("quorvel"))) {
  set.seed(1)
  g <- matrix(sample(1:3, 40 * 2 * 5, replace = TRUE), nrow = 80)
  res <- quorvel_run(g, K = 2, populations = rep(c("a", "b"), each = 20),
                     burnin = 50, numreps = 100, seed = 1)
  head(res$Q)
}
}
