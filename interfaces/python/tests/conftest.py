"""Fixtures: the quorvel program ($QUORVEL or PATH), quorvel-summary ($QUORVEL_SUMMARY or beside
quorvel) and the bundled example ($QUORVEL_EXAMPLE). Without them the tests that need them are
skipped, unless QUORVEL_REQUIRE is set (as in the project's own test run), when they fail."""

import os
import shutil

import numpy as np
import pytest


def _need(what, path):
    if path and os.path.exists(path):
        return path
    message = f"{what} not found"
    if os.environ.get("QUORVEL_REQUIRE"):
        pytest.fail(message + " (QUORVEL_REQUIRE is set)")
    pytest.skip(message)


@pytest.fixture(scope="session")
def quorvel_bin():
    return _need("quorvel", shutil.which(os.environ.get("QUORVEL", "quorvel")))


@pytest.fixture(scope="session")
def summary_bin(quorvel_bin):
    beside = os.path.join(os.path.dirname(quorvel_bin), "quorvel-summary")
    return _need("quorvel-summary", shutil.which(os.environ.get("QUORVEL_SUMMARY", beside)))


@pytest.fixture(scope="session")
def example_dir():
    return _need("the bundled example", os.environ.get("QUORVEL_EXAMPLE"))


def read_data_file(path, loci):
    """The bundled example's data file (label, population, loci; two rows per individual) as
    labels, populations and an array (individuals, loci, 2) with -1 for missing (-9)."""
    rows = [line.split() for line in open(path) if line.strip()]
    labels = [r[0] for r in rows[::2]]
    pops = [int(r[1]) for r in rows[::2]]
    g = np.array([[int(x) for x in r[2:2 + loci]] for r in rows]).reshape(len(labels), 2, loci)
    g = g.transpose(0, 2, 1).copy()
    g[g == -9] = -1
    return labels, pops, g


@pytest.fixture(scope="session")
def example(example_dir):
    """(labels, populations, genotypes) of the bundled example."""
    params = open(os.path.join(example_dir, "mainparams")).read()
    loci = int(params.split("NUMLOCI")[1].split()[0])
    return read_data_file(os.path.join(example_dir, "data.txt"), loci)
