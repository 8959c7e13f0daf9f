"""Reads a product-event workbook (and optionally its CSV file) the way an
outside program does and prints what it finds as JSON, for the export tests
to compare with what they stored."""

import csv
import json
import os
import subprocess
import sys
import tempfile

import openpyxl


def rgb(color):
    # Theme and indexed colours have no RGB value of their own.
    return color.rgb if color is not None and color.type == "rgb" else None


def style(cell):
    return {
        "bold": bool(cell.font.b),
        "font": rgb(cell.font.color),
        "fill": rgb(cell.fill.fgColor) if cell.fill.fill_type else None,
        "pattern": cell.fill.fill_type,
        "border": [cell.border.left.style, cell.border.right.style,
                   cell.border.top.style, cell.border.bottom.style],
        "align": cell.alignment.horizontal,
        "wrap": bool(cell.alignment.wrap_text),
    }


def sheet(ws):
    rows = []
    types = set()
    for row in ws.iter_rows():
        rows.append(["" if c.value is None else c.value for c in row])
        for c in row:
            if c.value is not None:
                types.add(c.data_type)
    widths = {}
    for key, dim in ws.column_dimensions.items():
        widths[key] = dim.width
    heights = {str(k): d.height for k, d in ws.row_dimensions.items() if d.height}
    return {
        "name": ws.title,
        "rows": rows,
        "types": sorted(types),
        "freeze": ws.freeze_panes,
        "filter": ws.auto_filter.ref,
        "widths": widths,
        "heights": heights,
        "styles": [[style(c) for c in row] for row in ws.iter_rows(max_row=min(ws.max_row, 2))],
    }


def ssconvert_rows(path):
    """The event sheet's cell texts as gnumeric's ssconvert reads them."""
    with tempfile.TemporaryDirectory() as home:
        target = os.path.join(home, "sheet.csv")
        subprocess.run(
            ["ssconvert", "--export-type=Gnumeric_stf:stf_assistant",
             "--export-options=sheet=商品讲解记录 separator=, quoting-mode=always format=raw",
             path, target],
            check=True, timeout=120, capture_output=True,
            env={**os.environ, "HOME": home})
        with open(target, encoding="utf-8", newline="") as f:
            return list(csv.reader(f))


def main():
    out = {}
    book = openpyxl.load_workbook(sys.argv[1])
    out["sheets"] = [sheet(ws) for ws in book.worksheets]
    if len(sys.argv) > 2:
        with open(sys.argv[2], "rb") as f:
            raw = f.read()
        out["csv_bom"] = raw.startswith(b"\xef\xbb\xbf")
        with open(sys.argv[2], encoding="utf-8-sig", newline="") as f:
            out["csv"] = list(csv.reader(f))
        # Every line ends with CR LF; a bare LF occurs only inside cells.
        inner = sum(cell.count("\n") for row in out["csv"] for cell in row)
        out["csv_crlf"] = raw.endswith(b"\r\n") and raw.replace(b"\r\n", b"").count(b"\n") == inner
    out["ssconvert"] = ssconvert_rows(sys.argv[1])
    json.dump(out, sys.stdout, ensure_ascii=False)


main()
