#!/usr/bin/env python3
"""Writes a man page from its template in man/: @PROJECT_VERSION@ becomes the version and a line
@KEYS@ the key reference of docs/keys.md (itself checked against the program), one entry a key.

usage: man-page.py TEMPLATE OUT VERSION KEYS_MD
"""
import re
import sys


def roff(text):
    """Markdown of a table cell as man(7) text: links to their words, code to bold."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.replace("\\", "\\e").replace("-", "\\-")
    text = re.sub(r"`([^`]*)`", r"\\fB\1\\fR", text)
    return text.replace("≥", "\\(>=").replace("≤", "\\(<=").replace("×", "\\(mu")


def keys(path):
    with open(path, encoding="utf-8") as f:
        rows = [line for line in f if line.startswith("| `")]
    out = []
    for row in rows:
        key, file, kind, default, rng, meaning = [c.strip() for c in row.strip().strip("|").split(" | ")]
        out += [".TP", ".B " + key.strip("`"),
                "%s, %s, %s; %s." % (file, kind, "required" if default == "required" else
                                     "default " + roff(default), roff(rng)),
                ".br", roff(meaning[0].upper() + meaning[1:]) + "."]
    return out


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    template, out, version, keys_md = sys.argv[1:]
    with open(template, encoding="utf-8") as f:
        lines = f.read().replace("@PROJECT_VERSION@", version).split("\n")
    text = []
    for line in lines:
        text += keys(keys_md) if line == "@KEYS@" else [line]
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(text))


if __name__ == "__main__":
    main()
