#!/usr/bin/env python3
"""The page's code and style that load at start: the entry script of the
built page (web/dist), the chunks it imports statically (not those it loads
on demand with import()), and the style sheets index.html links. Prints the
bytes of each side and their ratio.

    start_bundle.py DIST [DIST_BEFORE]
"""
import os
import re
import sys

# A static import at the top level of a built chunk: `import"./a.js"` or
# `import{x as y}from"./a.js"`; import("./a.js") has a bracket instead.
STATIC = re.compile(r'(?:^|[;}\n])\s*(?:import|export)\s*(?:[\w$*{}\s,]+from\s*)?["\']([^"\']+\.js)["\']')


def start_files(dist):
    html = open(os.path.join(dist, "index.html"), encoding="utf-8").read()
    scripts = re.findall(r'<script[^>]*type="module"[^>]*src="([^"]+)"', html)
    styles = re.findall(r'<link[^>]*rel="stylesheet"[^>]*href="([^"]+)"', html)
    preloads = re.findall(r'<link[^>]*rel="modulepreload"[^>]*href="([^"]+)"', html)
    seen, todo = set(), [s.lstrip("/") for s in scripts + preloads]
    while todo:
        rel = todo.pop()
        if rel in seen:
            continue
        seen.add(rel)
        code = open(os.path.join(dist, rel), encoding="utf-8").read()
        for m in STATIC.finditer(code):
            todo.append(os.path.normpath(os.path.join(os.path.dirname(rel), m.group(1))))
    return sorted(seen), [s.lstrip("/") for s in styles]


def size(dist):
    scripts, styles = start_files(dist)
    js = sum(os.path.getsize(os.path.join(dist, f)) for f in scripts)
    css = sum(os.path.getsize(os.path.join(dist, f)) for f in styles)
    return js, css, len(scripts)


def main():
    sides = [("this build", sys.argv[1])] + ([("the build before", sys.argv[2])] if len(sys.argv) > 2 else [])
    got = {}
    for name, dist in sides:
        js, css, n = got[name] = size(dist)
        print(f"{name}: script at start {js:,} bytes in {n} file(s), style {css:,} bytes")
    if len(got) == 2:
        (a, b, _), (c, d, _) = got["this build"], got["the build before"]
        print(f"ratio: script {a / c:.2f}, style {b / d:.2f}, together {(a + b) / (c + d):.2f}")


if __name__ == "__main__":
    main()
