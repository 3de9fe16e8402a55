#!/usr/bin/env python3
"""Writes data.txt of the large ploidy cases, the same bytes on every machine.

usage: ploidy_data.py INDS LOCI PLOIDY [LOW]

Three source populations of INDS individuals (label and population), PLOIDY rows each, at LOCI
loci: SNPs, and every fifth locus a microsatellite of 6 alleles; about 4 % of the copies
missing. With LOW every third individual has LOW copies, its other rows missing at every locus.
"""
import sys

state = 20270104


def rnd(n):
    """A value in 0..n-1 from a linear congruential generator of our own."""
    global state
    state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
    return (state >> 33) % n


def main():
    inds, loci, ploidy = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    low = int(sys.argv[4]) if len(sys.argv) > 4 else ploidy
    alleles = [6 if loc % 5 == 4 else 2 for loc in range(loci)]
    weights = [[[1 + rnd(20) for _ in range(a)] for a in alleles] for _ in range(3)]
    with open("data.txt", "w") as f:
        for i in range(inds):
            pop = i * 3 // inds
            own = low if i % 3 == 2 else ploidy
            for line in range(ploidy):
                row = ["ind%d" % (i + 1), str(pop + 1)]
                for loc in range(loci):
                    if line >= own or rnd(100) < 4:
                        row.append("-9")
                        continue
                    src = pop if rnd(10) < 8 else rnd(3)
                    w = weights[src][loc]
                    u, a = rnd(sum(w)), 0
                    while u >= w[a]:
                        u -= w[a]
                        a += 1
                    row.append(str(100 + a))
                f.write(" ".join(row) + "\n")


if __name__ == "__main__":
    main()
