"""quorvel from Python: run the program on a numpy array of genotypes and read its results
files, its ancestry files and the tables of quorvel-summary.

    import quorvel
    res = quorvel.run(genotypes, K=3, populations=pops, burnin=1000, numreps=2000, seed=1)
    res["Q"], res["lnPD"], res["P"]
    quorvel.read_results("results_f")
    quorvel.read_summary("runs/summary")
    quorvel.barplot(res)
"""

from .plot import barplot
from .results import ResultsError, read_q, read_results
from .run import QuorvelError, find_quorvel, run
from .summary import read_summary
from .tables import read_means, read_tsv

__version__ = "1.1.0"
__all__ = ["run", "read_results", "read_summary", "barplot", "read_q", "read_tsv", "read_means", "find_quorvel",
           "QuorvelError", "ResultsError"]
