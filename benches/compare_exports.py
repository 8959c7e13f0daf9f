#!/usr/bin/env python3
"""compare_exports.py A.xlsx B.xlsx [A.csv B.csv]

Exits 0 when two product exports (from `product_export_bench DIR --keep`
of two builds) hold the same bytes: every member of the workbooks alike,
the creation and change times of docProps/core.xml aside (the writer
stamps the current time there), and the CSV files alike byte for byte.
"""
import re
import sys
import zipfile

STAMP = re.compile(rb"<dcterms:(created|modified)[^>]*>[^<]*</dcterms:\1>")


def members(path):
    with zipfile.ZipFile(path) as z:
        out = [(i.filename, z.read(i.filename)) for i in z.infolist()]
    return [(n, STAMP.sub(b"", d) if n == "docProps/core.xml" else d) for n, d in out]


def main(argv):
    if len(argv) not in (3, 5):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    a, b = members(argv[1]), members(argv[2])
    same = True
    if [n for n, _ in a] != [n for n, _ in b]:
        print("member lists differ:", [n for n, _ in a], [n for n, _ in b])
        same = False
    for (name, da), (_, db) in zip(a, b):
        if da != db:
            print(f"{name} differs ({len(da)} / {len(db)} bytes)")
            same = False
    if len(argv) == 5:
        with open(argv[3], "rb") as fa, open(argv[4], "rb") as fb:
            if fa.read() != fb.read():
                print("CSV files differ")
                same = False
    print("same" if same else "different")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
