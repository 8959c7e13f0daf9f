#!/usr/bin/env python3
"""Fails when a library folder of src/plumacast includes a folder above it,
when a file declares a namespace other than its folder's, or when a
platform's files sit beside its sub-folder instead of in it.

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


PLATFORMS = ("bigo", "bilibili", "douyin", "kuaishou", "taobao", "tiktok", "wechat")
PLATFORM_FOLDERS = ("sites", "logins", "login_windows")
# Specialisations of a library's templates live in the library's namespace.
FOREIGN_OK = {"fmt", "std", "nlohmann", "testing"}
TOKEN = re.compile(r'R"([^(\s]*)\((?:.|\n)*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|'
                   r'//[^\n]*|/\*(?:.|\n)*?\*/|\bnamespace\b\s*([A-Za-z_][A-Za-z0-9_:]*)?\s*(=)?|[{};]')
FORWARD = re.compile(r'^\s*(?:template\s*<[^>]*>\s*)?(?:class|struct)\s+[A-Za-z_][A-Za-z0-9_]*\s*;\s*$')


def folder_namespace(rel):
    """The namespace a source file's folder names: src/plumacast/sites/douyin/x.cpp
    is plumacast::sites::douyin, src/linkscout/streams/x.cpp linkscout::streams."""
    parts = rel.split("/")[1:-1]
    return "::".join(parts)


def namespace_blocks(text):
    """(line, full name, body) of each named namespace block that is not inside
    another named block of the same file."""
    stack, out = [], []
    pending = None
    for m in TOKEN.finditer(text):
        tok = m.group(0)
        if tok.startswith(("//", "/*", '"', "'", 'R"')):
            continue
        if tok.startswith("namespace"):
            if m.group(3):  # an alias
                continue
            pending = (m.group(2) or "", text.count("\n", 0, m.start()) + 1)
            continue
        if tok == "{":
            if pending is not None:
                name, line = pending
                outer = [s for s in stack if s and s[0]]
                stack.append((name, line, m.end(), bool(outer)))
                pending = None
            else:
                stack.append(None)
        elif tok == "}":
            if stack:
                top = stack.pop()
                if top and top[0] and not top[3]:
                    out.append((top[1], top[0], text[top[2]:m.start()]))
        elif tok == ";":
            pending = None
    return out


def is_forward_only(body):
    lines = [l for l in re.sub(r"//[^\n]*", "", body).splitlines() if l.strip()]
    return bool(lines) and all(FORWARD.match(l) for l in lines)


def namespace_violations(root):
    found = []
    for top in ("src/plumacast", "src/linkscout", "src/vocalis", "src/harness"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                want = folder_namespace(rel)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for line, ns, body in namespace_blocks(text):
                    if ns == want or ns.startswith(want + "::"):
                        continue
                    if ns.split("::")[0] in FOREIGN_OK or is_forward_only(body):
                        continue
                    found.append(f"{rel}:{line}: 命名空间 {ns} 不是所在目录的 {want}")
    return found


def platform_violations(root):
    found = []
    for base in ("src/plumacast", "tests"):
        for folder in PLATFORM_FOLDERS:
            path = os.path.join(root, base, folder)
            if not os.path.isdir(path):
                continue
            entries = sorted(os.listdir(path))
            for platform in PLATFORMS:
                loose = [e for e in entries if os.path.isfile(os.path.join(path, e)) and
                         re.match(platform + r"(_|\.)", e)]
                has_folder = os.path.isdir(os.path.join(path, platform))
                sources = {re.sub(r"\.(cpp|hpp)$", "", e) for e in loose if e.endswith((".cpp", ".hpp"))}
                # Tests follow the source tree: a platform has a test folder
                # where its sources have one.
                if base == "tests":
                    has_folder = has_folder or os.path.isdir(os.path.join(root, "src/plumacast", folder, platform))
                    sources = set()
                if loose and (has_folder or len(sources) > 1):
                    for e in loose:
                        found.append(f"{base}/{folder}/{e}: {platform} 的文件应放在 {base}/{folder}/{platform}/ 里")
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
    root = os.path.abspath(root)
    found = (violations(root) + namespace_violations(root) + platform_violations(root) +
             page_circles(root))
    for v in found:
        print(v, file=sys.stderr)
    if found:
        print(f"分层检查失败：{len(found)} 处。", file=sys.stderr)
        return 1
    print("分层检查通过：" + " < ".join(ORDER))
    return 0


if __name__ == "__main__":
    sys.exit(main())
