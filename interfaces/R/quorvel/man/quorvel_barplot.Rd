\name{quorvel_barplot}
\alias{quorvel_barplot}
\title{Bar plot of ancestry proportions}
\description{
Draws one stacked bar per individual, its ancestry proportions in the clusters,
with base graphics. Individuals are grouped by population (names under the groups,
lines between them) and ordered within a group by their main cluster.
}
\usage{
quorvel_barplot(x, col = NULL, sort = TRUE, border = NA,
                ylab = "Ancestry proportion", ...)
}
\arguments{
  \item{x}{the results of \code{\link{quorvel_run}} or \code{\link{read_quorvel}},
    or a data frame with columns \code{cluster1}, \code{cluster2}, \dots (and
    optionally \code{population}).}
  \item{col}{the colours of the clusters (default: the Okabe-Ito palette without
    black, as in quorvel-summary).}
  \item{sort}{order the individuals by population and main cluster; \code{FALSE}
    keeps the order of the table.}
  \item{border, ylab, \dots}{passed to \code{\link[graphics]{barplot}}.}
}
\value{
The order of the individuals drawn (row numbers of the table), invisibly.
}
\examples{
q <- data.frame(population = c("b", "a", "b", "a"),
                cluster1 = c(0.2, 0.9, 0.7, 0.1), cluster2 = c(0.8, 0.1, 0.3, 0.9))
quorvel_barplot(q)
}
