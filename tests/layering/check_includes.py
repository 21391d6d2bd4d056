#!/usr/bin/env python3
"""Checks every quoted #include under src/ against the declared layering.

The declarations come from CMake (src/CMakeLists.txt writes them to
layers.json in the build folder): each part names its folder and the parts
it may use. A file may include files of its own part and of the parts it
declares. Only the shell part may include GTK, WebKitGTK or libsoup headers.

The layers go one way: a part that features use (base, records, app_api)
stands below every feature and may not use one, directly or through the
parts it uses; so app/, which registers and starts the features, is never
theirs to use.

Between features the declarations are also the allowed direction: a feature
that names another under USES may use it, and the other may then not reach
back, directly or through others (a cycle of USES fails). A USES entry for a
feature whose headers the part never includes is reported as unused.

Within one folder two files go one way too: two that include each other's
headers fail (a .cpp and its own .hpp count as one file, so a unit's own
header is no pair). With --page, the same holds for the page's TypeScript
modules and their relative imports: those loaded on demand (`import("./x")`)
and those of types only count too.

    check_includes.py <layers.json> <src dir> [--page <web/src dir>]
    check_includes.py <layers.json> <src dir> --graph  # print what is used
"""
import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
# A module specifier that leads to another of the page's files: after
# `from` (imports and re-exports), in `import(...)` (on demand, or a type's
# `typeof import(...)`) and in a bare `import "./x"`.
TS_IMPORT = re.compile(r'''(?:\bfrom\s*|\bimport\s*\(\s*|^\s*import\s*)(["'])(\.\.?/[^"'\n]*)\1''', re.M)
TOOLKIT = ('gtk/', 'gdk/', 'webkit2/', 'webkit/', 'libsoup/', 'JavaScriptCore/', 'jsc/')


def part_of(path, parts):
    """The part whose folder holds `path` (longest folder wins)."""
    best = None
    for p in parts:
        d = p['dir'].rstrip('/') + '/'
        if path.startswith(d) and (best is None or len(d) > len(best['dir'].rstrip('/') + '/')):
            best = p
    return best


def option(name):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else None


def main():
    layers_file, src = sys.argv[1], sys.argv[2]
    graph = '--graph' in sys.argv
    page = option('--page')
    decl = json.load(open(layers_file))
    parts = decl['parts']
    errors = []
    used = {}
    # unit (a file's path without its extension) -> unit it includes ->
    # the first include that says so
    unit_uses = {}
    for dp, _, fns in os.walk(src):
        for fn in sorted(fns):
            if not fn.endswith(('.cpp', '.hpp', '.h')):
                continue
            full = os.path.join(dp, fn)
            rel = os.path.relpath(full, src)
            me = part_of(rel, parts)
            if me is None:
                errors.append(f'{rel}: lies in no declared part')
                continue
            text = open(full, encoding='utf-8', errors='replace').read()
            for line_no, (kind, target) in enumerate_includes(text):
                where = f'{rel}:{line_no}'
                if kind == '<':
                    if target.startswith(TOOLKIT) and me['name'] != 'shell':
                        errors.append(f'{where}: <{target}> is a toolkit header; only shell/ may include it')
                    continue
                if not os.path.exists(os.path.join(src, target)):
                    if not os.path.exists(os.path.join(dp, target)):
                        errors.append(f'{where}: "{target}" is not a file under src/')
                    else:
                        note_use(unit_uses, rel, os.path.relpath(os.path.join(dp, target), src), where)
                    continue
                note_use(unit_uses, rel, os.path.normpath(target), where)
                other = part_of(target, parts)
                if other is None or other is me:
                    continue
                used.setdefault(me['name'], set()).add(other['name'])
                allowed = set(me.get('uses', []))
                if other['name'] not in allowed:
                    errors.append(f'{where}: "{target}" belongs to {other["name"]}, '
                                  f'which {me["name"]} does not declare')
    if graph:
        for name in sorted(used):
            print(name + ': ' + ' '.join(sorted(used[name])))
        return 0
    errors += two_way_errors(parts)
    errors += cycle_errors(parts)
    errors += unused_errors(parts, used)
    errors += [f'{a} and {b} include each other ({how}); one direction must go'
               for a, b, how in pairs(unit_uses)]
    if page:
        errors += [f'page: {a} and {b} import each other ({how}); one direction must go'
                   for a, b, how in pairs(page_imports(page))]
    for e in errors:
        print(e)
    if errors:
        print(f'{len(errors)} include(s) break the declared layering')
        return 1
    print('every include keeps to the declared layering')
    return 0


def unit_of(path):
    return os.path.splitext(path)[0]


def note_use(uses, rel, target, where):
    """Records that the unit of `rel` uses the unit of `target`, when both
    lie in one folder and are not the same unit."""
    me, other = unit_of(rel), unit_of(target)
    if me != other and os.path.dirname(me) == os.path.dirname(other):
        uses.setdefault(me, {}).setdefault(other, f'{where} -> {target}')


def pairs(uses):
    """The two-way pairs of a graph of {node: {node: how}}, each once, in
    name order, with how each side uses the other."""
    return [(a, b, f'{uses[a][b]}, {uses[b][a]}')
            for a in sorted(uses) for b in sorted(uses[a])
            if a < b and a in uses.get(b, {})]


def page_imports(page):
    """The page's modules (paths under `page`) and those of its folder each
    imports: {module: {module: "file:line -> specifier"}}."""
    files = set()
    for dp, _, fns in os.walk(page):
        for fn in fns:
            if fn.endswith('.ts'):
                files.add(os.path.relpath(os.path.join(dp, fn), page).replace(os.sep, '/'))
    uses = {}
    for rel in sorted(files):
        text = open(os.path.join(page, rel), encoding='utf-8', errors='replace').read()
        for m in TS_IMPORT.finditer(text):
            spec = m.group(2)
            p = os.path.normpath(os.path.join(os.path.dirname(rel), spec)).replace(os.sep, '/')
            target = next((c for c in (p, p + '.ts', p + '/index.ts') if c in files), None)
            if target is None or target == rel or os.path.dirname(target) != os.path.dirname(rel):
                continue
            line = text.count('\n', 0, m.start(2)) + 1
            uses.setdefault(rel, {}).setdefault(target, f'{rel}:{line} -> "{spec}"')
    return uses


FEATURES = 'features/'


def feature_uses(parts):
    """The declared uses between features: name -> the features it names."""
    return {p['name']: sorted(u for u in p.get('uses', []) if u.startswith(FEATURES))
            for p in parts if p['name'].startswith(FEATURES)}


def cycles(graph):
    """The strongly connected groups of more than one node (or a node that
    names itself), each sorted, found with Tarjan's algorithm."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in graph.get(v, []):
            if w not in graph:
                continue
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1 or v in graph.get(v, []):
                found.append(sorted(group))

    sys.setrecursionlimit(max(1000, 10 * len(graph)))
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return sorted(found)


def a_loop(graph, group):
    """A shortest closed path from the group's first member, to name in the
    error (the group holds one, being strongly connected)."""
    members, start = set(group), group[0]
    came_from = {start: None}
    queue = [start]
    for v in queue:
        for w in graph[v]:
            if w == start:
                path = [v]
                while came_from[path[-1]] is not None:
                    path.append(came_from[path[-1]])
                return path[::-1] + [start]
            if w in members and w not in came_from:
                came_from[w] = v
                queue.append(w)
    return [start, start]


def two_way_errors(parts):
    """A part that a feature uses and that uses a feature itself (directly or
    through the parts it uses) makes a two-way layer: named with its path."""
    by_name = {p['name']: p for p in parts}
    users = {}
    for p in parts:
        if p['name'].startswith(FEATURES):
            for u in p.get('uses', []):
                if not u.startswith(FEATURES) and u in by_name:
                    users.setdefault(u, p['name'])
    errors = []
    for below in sorted(users):
        came_from, queue = {below: None}, [below]
        for v in queue:
            hit = next((u for u in by_name[v].get('uses', []) if u.startswith(FEATURES)), None)
            if hit:
                path = [hit, v]
                while came_from[path[-1]] is not None:
                    path.append(came_from[path[-1]])
                errors.append(f'{users[below]} uses {below}, which uses {hit} '
                              f'({" -> ".join(path[::-1])}): a part features use may use no feature')
                break
            for u in by_name[v].get('uses', []):
                if u in by_name and u not in came_from:
                    came_from[u] = v
                    queue.append(u)
    return errors


def cycle_errors(parts):
    graph = feature_uses(parts)
    errors = []
    for group in cycles(graph):
        loop = ' -> '.join(v[len(FEATURES):] for v in a_loop(graph, group))
        names = ' '.join(v[len(FEATURES):] for v in group)
        errors.append(f'features {names} use each other in a cycle ({loop}); '
                      f'one direction must go')
    return errors


def unused_errors(parts, used):
    errors = []
    for p in parts:
        if not p['name'].startswith(FEATURES):
            continue
        for u in p.get('uses', []):
            if u.startswith(FEATURES) and u not in used.get(p['name'], set()):
                errors.append(f'{p["name"]} declares {u} under USES but includes none of its files')
    return errors


def enumerate_includes(text):
    for m in INCLUDE.finditer(text):
        yield text.count('\n', 0, m.start()) + 1, (m.group(1), m.group(2))


if __name__ == '__main__':
    sys.exit(main())
