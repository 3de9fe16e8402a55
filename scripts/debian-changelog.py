#!/usr/bin/env python3
"""Writes CHANGELOG.md as the Debian change log of the package (changelog.gz, compressed with no
time stamp so that the package's bytes do not depend on the day it is built).

usage: debian-changelog.py CHANGELOG.md CONTACT OUT.gz
Every section "## VERSION (YYYY-MM-DD)" becomes an entry of that version and date, each "- "
item of it one "  * " line, wrapped at 78 columns; Markdown's backticks and bold are dropped.
"""
import datetime
import gzip
import re
import sys
import textwrap


def entries(text):
    for m in re.finditer(r"^## (\S+) \((\d{4}-\d\d-\d\d)\)\n(.*?)(?=^## |\Z)", text, re.M | re.S):
        items = [" ".join(i.split()) for i in re.split(r"^- ", m.group(3), flags=re.M)[1:]]
        yield m.group(1), datetime.date.fromisoformat(m.group(2)), [re.sub(r"[`*]", "", i) for i in items]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    source, contact, out = sys.argv[1:]
    with open(source, encoding="utf-8") as f:
        found = list(entries(f.read()))
    if not found:
        sys.exit("%s: no section '## VERSION (YYYY-MM-DD)'" % source)
    lines = []
    for version, day, items in found:
        lines += ["quorvel (%s) unstable; urgency=medium" % version, ""]
        for item in items:
            lines += textwrap.wrap(item, 78, initial_indent="  * ", subsequent_indent="    ",
                                   break_on_hyphens=False)
        lines += ["", " -- %s  %s" % (contact, day.strftime("%a, %d %b %Y 00:00:00 +0000")), ""]
    with open(out, "wb") as f, gzip.GzipFile(fileobj=f, mode="wb", mtime=0, filename="", compresslevel=9) as z:
        z.write("\n".join(lines[:-1]).encode() + b"\n")


if __name__ == "__main__":
    main()
