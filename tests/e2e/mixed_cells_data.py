#!/usr/bin/env python3
"""Writes data.txt of the mixed-cells case set, the same bytes on every machine.

usage: mixed_cells_data.py INDS LOCI MISSING [flags]

Three source populations of INDS individuals (label, population and, with "flags", a flag
column), two rows each, at LOCI loci of every kind: mostly SNPs (two alleles, 2-bit cells),
microsatellites of 4 to 9 alleles, one locus with 150 alleles (wide cells of two bytes), one
with a single allele, one with nothing observed, and a last locus whose third allele comes
only in the last row; about 6 % of the copies are missing (MISSING).
"""
import sys

state = 20260101


def rnd(n):
    """A value in 0..n-1 from a linear congruential generator of our own."""
    global state
    state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
    return (state >> 33) % n


def main():
    inds, loci, missing = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    flags = "flags" in sys.argv[4:]
    # Per locus and population, the weights of its alleles.
    kinds, weights = [], []
    for loc in range(loci):
        if loc == 7:
            kind = ("many", 150)
        elif loc == 3:
            kind = ("one", 1)
        elif loc == 11:
            kind = ("none", 0)
        elif loc == loci - 1:
            kind = ("late", 2)
        elif loc % 5 == 2:
            kind = ("msat", 4 + rnd(6))
        else:
            kind = ("snp", 2)
        kinds.append(kind)
        weights.append([[1 + rnd(9) for _ in range(max(kind[1], 1))] for _ in range(3)])
    rows = []
    for ind in range(inds):
        pop = ind % 3
        for line in range(2):
            row = [f"i{ind}", str(pop + 1)] + (["1" if ind % 3 == 0 else "0"] if flags else [])
            for loc, (kind, n) in enumerate(kinds):
                if kind == "none" or (kind != "one" and rnd(100) < 6):
                    row.append(str(missing))
                elif kind == "many":
                    row.append(str(1000 + (ind * 2 + line) % n))
                else:
                    w = weights[loc][pop]
                    x, a = rnd(sum(w)), 0
                    while x >= w[a]:
                        x -= w[a]
                        a += 1
                    row.append(str(100 + 3 * a))
            rows.append(row)
    rows[-1][-1] = "199"  # the late locus's third allele
    with open("data.txt", "w") as f:
        for row in rows:
            f.write(" ".join(row) + "\n")


if __name__ == "__main__":
    main()
