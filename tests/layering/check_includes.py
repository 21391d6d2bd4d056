#!/usr/bin/env python3
"""Checks every quoted #include under src/ against the declared layering.

The declarations come from CMake (src/CMakeLists.txt writes them to
layers.json in the build folder): each part names its folder, the parts it
may use, and for app/ the headers that form the API features may include.
A file may include files of its own part and of the parts it declares. Only
the shell part may include GTK, WebKitGTK or libsoup headers.

    check_includes.py <layers.json> <src dir>          # check
    check_includes.py <layers.json> <src dir> --graph  # print what is used
"""
import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
TOOLKIT = ('gtk/', 'gdk/', 'webkit2/', 'webkit/', 'libsoup/', 'JavaScriptCore/', 'jsc/')


def part_of(path, parts):
    """The part whose folder holds `path` (longest folder wins)."""
    best = None
    for p in parts:
        d = p['dir'].rstrip('/') + '/'
        if path.startswith(d) and (best is None or len(d) > len(best['dir'].rstrip('/') + '/')):
            best = p
    return best


def main():
    layers_file, src = sys.argv[1], sys.argv[2]
    graph = '--graph' in sys.argv
    decl = json.load(open(layers_file))
    parts = decl['parts']
    by_name = {p['name']: p for p in parts}
    api = set(decl.get('app_api', []))
    errors = []
    used = {}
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
                    continue
                other = part_of(target, parts)
                if other is None or other is me:
                    continue
                used.setdefault(me['name'], set()).add(other['name'])
                allowed = set(me.get('uses', []))
                if other['name'] not in allowed:
                    errors.append(f'{where}: "{target}" belongs to {other["name"]}, '
                                  f'which {me["name"]} does not declare')
                elif other['name'] == 'app' and me['name'] != 'shell' and api and target not in api \
                        and me['name'].startswith('features/'):
                    errors.append(f'{where}: "{target}" is not part of the app API features may use')
    if graph:
        for name in sorted(used):
            print(name + ': ' + ' '.join(sorted(used[name])))
        return 0
    for e in errors:
        print(e)
    if errors:
        print(f'{len(errors)} include(s) break the declared layering')
        return 1
    print('every include keeps to the declared layering')
    return 0


def enumerate_includes(text):
    for m in INCLUDE.finditer(text):
        yield text.count('\n', 0, m.start()) + 1, (m.group(1), m.group(2))


if __name__ == '__main__':
    sys.exit(main())
