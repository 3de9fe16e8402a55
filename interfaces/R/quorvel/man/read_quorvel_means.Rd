\name{read_quorvel_means}
\alias{read_quorvel_means}
\title{Read a file of full-precision posterior means}
\description{
Reads \file{OUTFILE_meanq.tsv} (\code{ind}, \code{Q1} \dots \code{QK}) or
\file{OUTFILE_meanp.tsv} (\code{locus}, \code{allele}, \code{P1} \dots \code{PK} and, from a
run with \code{LOCUSNAMES 1}, \code{name}), which a run writes with \code{PRINTMEANS 1}. A
\file{meanp.tsv} with locus names is a panel, onto which \code{PROJECT} projects new
individuals.
}
\usage{
read_quorvel_means(file)
}
\arguments{
  \item{file}{the file.}
}
\value{
A data frame of the file's columns: \code{ind}, \code{locus} and \code{allele} whole
numbers, the locus names (\code{name}) text as written, the means numbers at full
precision. An error names the file when it is neither kind.
}
\examples{
f <- tempfile(fileext = ".tsv")
writeLines(c("locus\tallele\tP1\tP2\tname", "1\t0\t0.25\t0.5\trs01", "1\t1\t0.75\t0.5\trs01"), f)
read_quorvel_means(f)
}
