#!/usr/bin/env python3
"""Writes docs/keys.md, the key reference, from the program's own key table and docs/keys.tsv.

The program gives every key's name, order, type and default (`quorvel --print-params` on
parameter files that set only the required keys), which keys are required (the keys that
`--print-params` asks for when both files are empty) and the file each belongs in (the
mainparams and extraparams that quorvel-convert --locus-names writes from the key table). docs/keys.tsv
gives each key's range and meaning, once.

usage: keys-reference.py BIN_DIR [--check]
  --check  write nothing; exit 1 with the differences when docs/keys.md is not what this
           script writes, or when docs/keys.tsv and the program do not name the same keys
"""
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TSV = os.path.join(ROOT, "docs", "keys.tsv")
PAGE = os.path.join(ROOT, "docs", "keys.md")

# Enough for the parameter stage to pass: the required keys and nothing else.
REQUIRED_SET = {"INFILE": "data.txt", "NUMINDS": "4", "NUMLOCI": "3", "LABEL": "1", "POPDATA": "1",
                "POPFLAG": "0", "PHENOTYPE": "0", "EXTRACOLS": "0", "MAXPOPS": "2"}

# A VCF of one site and two samples, for quorvel-convert to write the parameter files from.
VCF = ("##fileformat=VCFv4.2\n##contig=<ID=1>\n"
       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\ts2\n"
       "1\t100\trs1\tA\tG\t.\t.\t.\tGT\t0/1\t1/1\n")

HEAD = """# Key reference

Every key of the parameter files, in the order of the program's key table. `#define KEY VALUE`
sets a key in `mainparams` or `extraparams` (see [Parameter files](program.md#parameter-files));
a key of either file may be set in the other, and a later definition wins, so `extraparams`
overrides `mainparams` and an option of the command line overrides both. A required key stops the
run with a message when it is missing; `quorvel --print-params` prints every key with the value
a run would use. Where a range names a key in parentheses, the program checks it only when that
key is on.

This page is written by `python3 scripts/keys-reference.py build/bin`: the name, file, type and
default come from the program, the range and meaning from `docs/keys.tsv`. Edit that file, not
this page; the test `docs_keys` fails when the two differ from the program.

| key | file | type | default | range | meaning |
|---|---|---|---|---|---|
"""


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def print_params(binary, folder, main, extra):
    write(os.path.join(folder, "mainparams"), main)
    write(os.path.join(folder, "extraparams"), extra)
    return subprocess.run([binary, "--print-params"], cwd=folder, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60)


def program_keys(bindir):
    """[(key, type, default)] in the key table's order, the required keys, and the keys of
    mainparams, all from the programs."""
    quorvel = os.path.join(bindir, "quorvel")
    with tempfile.TemporaryDirectory(prefix="keys-") as tmp:
        p = print_params(quorvel, tmp, "".join("#define %s %s\n" % kv for kv in REQUIRED_SET.items()), "")
        if p.returncode != 0:
            sys.exit("quorvel --print-params refused the required keys: " + p.stderr)
        rows = [line.split("\t") for line in p.stdout.splitlines()]
        e = print_params(quorvel, tmp, "", "")
        messages = e.stdout + e.stderr
        required = set(re.findall(r"Need to set ([A-Z][A-Za-z]*)", messages))
        if "Need to specify the name of the data file" in messages:
            required.add("INFILE")
        write(os.path.join(tmp, "one.vcf"), VCF)
        # With the locus names, so that the key of a data file that names its loci is written too.
        c = subprocess.run([os.path.join(bindir, "quorvel-convert"), "vcf", "one.vcf", "-o", "conv", "--locus-names"],
                           cwd=tmp, capture_output=True, text=True, timeout=60)
        if c.returncode != 0:
            sys.exit("quorvel-convert could not write the parameter files: " + c.stderr)
        with open(os.path.join(tmp, "conv", "mainparams")) as f:
            main = set(re.findall(r"^#define (\S+)", f.read(), re.M))
    return [(r[0], r[2], r[1]) for r in rows], required, main


def documented():
    with open(TSV, encoding="utf-8") as f:
        lines = f.read().splitlines()
    if lines[0].split("\t") != ["key", "range", "meaning"]:
        sys.exit("%s: the header must be key, range, meaning" % TSV)
    docs = {}
    for n, line in enumerate(lines[1:], 2):
        cells = line.split("\t")
        if len(cells) != 3 or not all(cells):
            sys.exit("%s line %d: expected key, range and meaning, tab-separated" % (TSV, n))
        if cells[0] in docs:
            sys.exit("%s line %d: %s twice" % (TSV, n, cells[0]))
        docs[cells[0]] = cells[1:]
    return docs


def page(keys, required, main, docs):
    rows = []
    for key, kind, default in keys:
        rng, meaning = docs[key]
        rows.append("| `%s` | %s | %s | %s | %s | %s |" % (
            key, "mainparams" if key in main else "extraparams", kind,
            "required" if key in required else "`%s`" % default if default else "empty", rng, meaning))
    return HEAD + "\n".join(rows) + "\n"


def main():
    if len(sys.argv) not in (2, 3) or sys.argv[2:] not in ([], ["--check"]):
        sys.exit(__doc__)
    keys, required, mainkeys = program_keys(os.path.abspath(sys.argv[1]))
    docs = documented()
    names = [k for k, _, _ in keys]
    faults = ["%s is a key of the program, missing from docs/keys.tsv" % k for k in names if k not in docs]
    faults += ["docs/keys.tsv names %s, which the program does not know" % k for k in docs if k not in names]
    if faults:
        sys.exit("\n".join(faults))
    text = page(keys, required, mainkeys, docs)
    if sys.argv[2:] == ["--check"]:
        with open(PAGE, encoding="utf-8") as f:
            have = f.read()
        if have != text:
            want, got = text.splitlines(), have.splitlines()
            diff = [l for l in want if l not in got][:3] + ["(on the page) " + l for l in got if l not in want][:3]
            sys.exit("docs/keys.md is not what scripts/keys-reference.py writes (run it):\n  " + "\n  ".join(diff))
        return
    write(PAGE, text)


if __name__ == "__main__":
    main()
