#!/usr/bin/env python3
"""Fails when a library folder of src/plumacast includes a folder above it.

The libraries link from the ground up in the order below; an include of a
folder later in the list is a circle in the making, so it fails the run the
day it is written, naming the file and line. The desktop layer is the GTK
and WebKit layer: it knows no domain record, so it includes only the
ground-floor folders named in DESKTOP_MAY_INCLUDE and the toolkit-free
window contracts it implements.
"""

import os
import re
import sys

ORDER = ("base model os store resolve core notify logins desktop product recorder "
         "finish sites control login_windows review app").split()
DESKTOP_MAY_INCLUDE = {"base", "os", "desktop"}
WINDOW_CONTRACTS = {"resolve/hidden_window.hpp", "resolve/login_window.hpp"}

INCLUDE = re.compile(r'\s*#\s*include\s+"plumacast/(([a-z_]+)/[^"]+)"')


def violations(root):
    rank = {name: i for i, name in enumerate(ORDER)}
    src = os.path.join(root, "src", "plumacast")
    found = []
    for folder in sorted(os.listdir(src)):
        if not os.path.isdir(os.path.join(src, folder)):
            continue
        if folder not in rank:
            found.append(f"src/plumacast/{folder}: 这个目录不在分层顺序里（scripts/check_layers.py）")
            continue
        for dirpath, _, files in os.walk(os.path.join(src, folder)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for line_no, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        header, target = m.group(1), m.group(2)
                        rel = os.path.relpath(path, root)
                        if target not in rank:
                            found.append(f"{rel}:{line_no}: 包含了不在分层顺序里的目录 {target}")
                        elif rank[target] > rank[folder]:
                            found.append(f"{rel}:{line_no}: {folder} 包含了上层的 {target}")
                        elif (folder == "desktop" and target not in DESKTOP_MAY_INCLUDE
                              and header not in WINDOW_CONTRACTS):
                            found.append(f"{rel}:{line_no}: desktop 只能包含 base、os 和窗口接口，不能包含 {header}")
    return found


TS_IMPORT = re.compile(r'^\s*(?:import|export)\b[^;]*?\bfrom\s+"\./([A-Za-z0-9_]+)"', re.M | re.S)


def page_circles(root):
    """Import circles among the page's modules (type-only imports count: a
    view that names the controller's type is as tied to it as one that calls it)."""
    folder = os.path.join(root, "src", "frontend", "src")
    if not os.path.isdir(folder):
        return []
    graph = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".ts"):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                graph[name[:-3]] = sorted(set(TS_IMPORT.findall(f.read())))
    found, state = [], {}

    def visit(node, path):
        state[node] = "open"
        for nxt in graph.get(node, []):
            if state.get(nxt) == "open":
                cycle = path[path.index(nxt):] + [nxt]
                found.append("src/frontend/src: 页面模块循环引用 " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt, path + [nxt])
        state[node] = "done"

    for node in graph:
        if node not in state:
            visit(node, [node])
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    found = violations(os.path.abspath(root)) + page_circles(os.path.abspath(root))
    for v in found:
        print(v, file=sys.stderr)
    if found:
        print(f"分层检查失败：{len(found)} 处。", file=sys.stderr)
        return 1
    print("分层检查通过：" + " < ".join(ORDER))
    return 0


if __name__ == "__main__":
    sys.exit(main())
