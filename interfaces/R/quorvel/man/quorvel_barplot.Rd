\name{quorvel_barplot}
\alias{quorvel_barplot}
\title{Bar plot of ancestry proportions}
\description{
Draws one stacked bar per individual, its ancestry proportions in the clusters,
with base graphics, by the rules of quorvel-summary's bar plots. Individuals are
grouped by population (lines between them) and ordered within a population by
their main cluster. Every bar of a population is as wide as the others, and a
population at least as wide as an upright name; its name is written across
where it fits and upright where not (shortened, ending in \dots, past 1.25
inches). With a \code{group} column (quorvel-summary's aligned tables with
\option{--groups}) the populations are grouped by it, with stronger lines between
groups and their names below those of the populations. The bottom margin grows
for the names while the plot is drawn.
}
\usage{
quorvel_barplot(x, col = NULL, sort = TRUE, border = NA,
                ylab = "Ancestry proportion", cex.names = 0.7, ...)
}
\arguments{
  \item{x}{the results of \code{\link{quorvel_run}} or \code{\link{read_quorvel}},
    or a data frame with columns \code{cluster1}, \code{cluster2}, \dots (and
    optionally \code{population} and \code{group}).}
  \item{col}{the colours of the clusters: a summary read by
    \code{\link{read_quorvel_summary}}, whose colour map (\file{colours.tsv}) is
    used, or colours (recycled); default the colours of quorvel-summary's plots.}
  \item{sort}{order the individuals by population and main cluster; \code{FALSE}
    keeps the order of the table.}
  \item{cex.names}{the size of the names under the bars.}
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
