#!/usr/bin/env python3
"""unpack.py INPUT DIR

Writes the parts of a fuzz input (separated by lines "@@@@") as DIR/mainparams,
DIR/extraparams and DIR/data, for a run of the program itself in DIR. As the fuzz
targets do, extraparams then names the data file "data" and the results "out" and
turns RANDOMIZE off; the whole-run target's caps (at most 4 + 4 sweeps) are not
applied.
"""
import os, sys

SEP = b"\n@@@@\n"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    data = open(sys.argv[1], "rb").read()
    parts = data.split(SEP, 2)
    os.makedirs(sys.argv[2], exist_ok=True)
    for name, part in zip(("mainparams", "extraparams", "data"), parts):
        if name == "extraparams":
            part += b"\n#define INFILE data\n#define OUTFILE out\n#define RANDOMIZE 0\n"
        open(os.path.join(sys.argv[2], name), "wb").write(part)
    print("wrote %d of 3 files to %s" % (min(len(parts), 3), sys.argv[2]))


if __name__ == "__main__":
    main()
