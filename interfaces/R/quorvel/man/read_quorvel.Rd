\name{read_quorvel}
\alias{read_quorvel}
\title{Read a quorvel results file}
\description{
Reads a results file of quorvel (\file{OUTFILE_f}, or an intermediate
\file{OUTFILE_1}, \dots) and, when it is there, the \file{_q} file beside it.
}
\usage{
read_quorvel(file, q_file = NULL)
}
\arguments{
  \item{file}{the results file.}
  \item{q_file}{the ancestry file whose four decimals replace the table's three
    (default: \code{file} with \file{_q} for its final \file{_f}, when it exists;
    \code{FALSE}: none).}
}
\value{
A list:
\item{file, K, individuals, loci, ploidy, burnin, reps}{the file and its run parameters
  (\code{ploidy}: the allele copies of an individual, \code{PLOIDY}, 2 unless the file says
  otherwise; \code{reps}: the sweeps collected).}
\item{Q}{a data frame, one row per individual: \code{index}, \code{label},
  \code{population}, \code{missing} (the share of missing allele copies, as the
  file prints it: a whole percent, truncated), \code{cluster1} \dots
  \code{clusterK}. The rows of individuals with a prior population
  (\code{USEPOPINFO}) have \code{NA} proportions unless the \file{_q} file gives
  them.}
\item{Q_lower, Q_upper}{with \code{ANCESTDIST}, the probability intervals, laid
  out like \code{Q}; else \code{NULL}.}
\item{prior_pop}{with \code{USEPOPINFO}, a data frame of the individuals with a
  prior population: \code{index}, \code{label}, \code{population}, \code{cluster},
  \code{generations}, \code{probability} (generations 0 in the given population:
  the probability of belonging to it; in another cluster: of being a migrant from
  there, 1, 2, \dots: of an ancestor so many generations back); else \code{NULL}.}
\item{membership}{the membership table: \code{population} (\code{NA} for the
  whole sample) and the mean proportion in each cluster.}
\item{divergence}{the K x K matrix of divergences between the clusters' allele
  frequencies (\code{NA} on the diagonal).}
\item{lnPD, mean_lnlike, var_lnlike, alpha, corr}{the estimated ln P(D), the mean
  and variance of the ln likelihood, mean alpha, the mean correlation factor
  (\code{FREQSCORR}); \code{NA} when the run does not report them.}
\item{lnml, se_lnml}{with \code{STEPSTONE}, the stepping-stone estimate of the ln
  marginal likelihood ln p(data | K) and its standard error; else \code{NA}.}
\item{F}{under \code{DRIFT}, the posterior mean F of every cluster (the one F K
  times with \code{ONEDRIFT}); else \code{NULL}.}
\item{P}{a data frame, one row per locus and allele: \code{locus}, \code{allele}
  (as in the data file), \code{ancestral} (the ancestral frequency under
  \code{DRIFT}, else \code{NA}) and the frequency in every cluster.}
\item{locus_info}{per locus: \code{locus}, \code{alleles}, \code{missing} (the
  share of missing copies) and \code{corr} (the correlation factor, \code{NA}
  without \code{FREQSCORR}).}
\item{params}{the parameter listing as a named list (numbers as numbers).}
\item{collected}{\code{FALSE} for a run that collected no sweep (\code{NUMREPS 0}),
  whose tables are then \code{NULL}.}
\item{panel, panel_loci}{for a projection (\code{PROJECT}), the panel file its allele
  frequencies were fixed from and the number of loci used; else \code{NA}.}
\item{chunks}{for a projection that quorvel-runs joined from chunks, their number; else
  \code{NA}.}
An error names the file when it is not a results file or is cut short.
}
\examples{
if (nzchar(Sys.which("quorvel"))) {
  g <- matrix(rep(c(1, 2, 2, 1), 20), nrow = 8)
  res <- quorvel_run(g, K = 1, burnin = 10, numreps = 20, seed = 2)
  again <- read_quorvel(file.path(res$dir, "results_f"))
  again$lnPD
}
}
