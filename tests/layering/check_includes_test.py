#!/usr/bin/env python3
"""The include check itself: a small tree that breaks each rule once."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_includes.py')


def write_tree(top, files):
    for rel, text in files.items():
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(text)


def run_check(files, parts, page=None):
    """The check on `files` under src/, with `page`'s files as the page when
    given."""
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, 'src')
        write_tree(src, files)
        layers = os.path.join(root, 'layers.json')
        with open(layers, 'w') as f:
            json.dump({'parts': parts}, f)
        args = [sys.executable, CHECK, layers, src]
        if page is not None:
            write_tree(os.path.join(root, 'page'), page)
            args += ['--page', os.path.join(root, 'page')]
        r = subprocess.run(args, capture_output=True, text=True)
        return r.returncode, r.stdout


PARTS = [
    {'name': 'base', 'dir': 'base', 'uses': []},
    {'name': 'app_api', 'dir': 'app_api', 'uses': ['base']},
    {'name': 'features/a', 'dir': 'features/a', 'uses': ['base', 'app_api']},
    {'name': 'features/b', 'dir': 'features/b', 'uses': ['base', 'app_api', 'features/a']},
    {'name': 'app', 'dir': 'app', 'uses': ['base', 'app_api', 'features/a']},
    {'name': 'shell', 'dir': 'shell', 'uses': ['base', 'app_api', 'app']},
]
TREE = {
    'base/text.hpp': '#pragma once\n',
    'app_api/dispatch.hpp': '#include "base/text.hpp"\n',
    'app/setup.hpp': '#pragma once\n',
    'app/setup.cpp': '#include "app/setup.hpp"\n#include "app_api/dispatch.hpp"\n#include "features/a/a.hpp"\n',
    'features/a/a.hpp': '#include "app_api/dispatch.hpp"\n#include <vector>\n',
    'features/b/b.cpp': '#include "features/a/a.hpp"\n',
    'shell/window.cpp': '#include <gtk/gtk.h>\n#include "app/setup.hpp"\n#include "app_api/dispatch.hpp"\n',
}


def uses(name, *more, parts=PARTS):
    return [{**p, 'uses': p['uses'] + list(more)} if p['name'] == name else p for p in parts]


class CheckIncludes(unittest.TestCase):
    def test_a_tree_that_keeps_the_rules_passes(self):
        code, out = run_check(TREE, PARTS)
        self.assertEqual(code, 0, out)

    def test_each_broken_rule_is_named(self):
        cases = [
            ('base/bad.cpp', '#include "app_api/dispatch.hpp"\n', 'belongs to app_api, which base does not declare'),
            ('features/a/bad.cpp', '#include "features/b/b.cpp"\n', 'which features/a does not declare'),
            # Features never reach the part above them, and the part below
            # them reaches neither them nor it.
            ('features/a/bad.cpp', '#include "app/setup.hpp"\n', 'belongs to app, which features/a does not declare'),
            ('app_api/bad.cpp', '#include "features/a/a.hpp"\n', 'belongs to features/a, which app_api does not declare'),
            ('app_api/bad.cpp', '#include "app/setup.hpp"\n', 'belongs to app, which app_api does not declare'),
            ('features/a/bad.cpp', '#include <webkit2/webkit2.h>\n', 'only shell/ may include it'),
            ('features/a/bad.cpp', '#include "features/a/missing.hpp"\n', 'is not a file under src/'),
            ('stray/x.cpp', '\n', 'lies in no declared part'),
        ]
        for rel, text, expected in cases:
            with self.subTest(rel=rel, text=text):
                code, out = run_check({**TREE, rel: text}, PARTS)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)


    def test_no_part_is_both_used_by_features_and_using_them(self):
        cases = [
            # A feature that declares the part above the features.
            (uses('features/a', 'app'), {'features/a/up.cpp': '#include "app/setup.hpp"\n'},
             'features/a uses app, which uses features/a (app -> features/a)'),
            # The part below the features that declares one of them ...
            (uses('app_api', 'features/b'), {'app_api/up.cpp': '#include "features/b/b.cpp"\n'},
             'features/a uses app_api, which uses features/b (app_api -> features/b)'),
            # ... or reaches one through another part.
            (uses('app_api', 'app'), {'app_api/up.cpp': '#include "app/setup.hpp"\n'},
             'features/a uses app_api, which uses features/a (app_api -> app -> features/a)'),
        ]
        for parts, files, expected in cases:
            with self.subTest(expected=expected):
                code, out = run_check({**TREE, **files}, parts)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)
                self.assertIn('a part features use may use no feature', out)

    def test_features_keep_to_one_direction_and_name_what_they_use(self):
        c_part = {'name': 'features/c', 'dir': 'features/c', 'uses': ['base', 'app_api', 'features/b']}
        cases = [
            # a names b back: a two-way pair, named with its loop.
            (uses('features/a', 'features/b'), {'features/a/back.cpp': '#include "features/b/b.cpp"\n'},
             'features a b use each other in a cycle (a -> b -> a)'),
            # b -> a -> c -> b: a longer loop.
            (uses('features/a', 'features/c') + [c_part],
             {'features/a/up.cpp': '#include "features/c/c.hpp"\n',
              'features/c/c.hpp': '#include "features/b/b.cpp"\n'},
             'features a b c use each other in a cycle (a -> c -> b -> a)'),
            # A declared use with no include.
            (PARTS + [c_part], {'features/c/c.hpp': '#pragma once\n'},
             'features/c declares features/b under USES but includes none of its files'),
        ]
        for parts, files, expected in cases:
            with self.subTest(expected=expected):
                code, out = run_check({**TREE, **files}, parts)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_no_two_files_of_a_folder_use_each_other(self):
        # a's unit (a.cpp with a.hpp) and b's each use the other's header.
        pair = {'features/a/a.cpp': '#include "features/a/a.hpp"\n#include "features/a/b.hpp"\n',
                'features/a/b.hpp': '#pragma once\n',
                'features/a/b.cpp': '#include "features/a/b.hpp"\n#include "features/a/a.hpp"\n'}
        said = 'features/a/a and features/a/b include each other'
        cases = [
            ('a .cpp that includes its own header', {'features/a/a.cpp': '#include "a.hpp"\n'}, None),
            ('one way', {'features/a/b.hpp': '#include "features/a/a.hpp"\n'}, None),
            ('each .cpp including the other header', pair, said),
            # The unit's header may be the one that includes.
            ('a header and a .cpp', {'features/a/b.hpp': '#include "a.hpp"\n',
                                     'features/a/a.cpp': '#include "features/a/b.hpp"\n'}, said),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                code, out = run_check({**TREE, **files}, PARTS)
                self.assertEqual(code, 1 if expected else 0, out)
                if expected:
                    self.assertIn(expected, out)

    def test_no_two_modules_of_a_page_folder_import_each_other(self):
        view = {'x/view.ts': 'import { state } from "./state";\nimport "./view.css";\nexport const draw = () => state;\n'}
        said = 'page: x/state.ts and x/view.ts import each other'
        cases = [
            ('the view over its state', {'x/state.ts': 'export const state = {};\n'}, None),
            # What is loaded on demand, or only for a type, is imported too.
            ('the state loading its view', {'x/state.ts': 'export const v = () => import("./view");\n'}, said),
            ('a type of the view', {'x/state.ts': 'import type {\n  V,\n} from "./view";\nexport type S = V;\n'}, said),
            ('a re-export', {'x/state.ts': "export { draw } from './view';\n"}, said),
            # Two folders' modules are no pair of one folder.
            ('two folders', {'x/state.ts': 'export const state = {};\n',
                             'y/index.ts': 'import { o } from "../x/other";\n',
                             'x/other.ts': 'import "../y";\nexport const o = 1;\n'}, None),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                code, out = run_check(TREE, PARTS, page={**view, **files})
                self.assertEqual(code, 1 if expected else 0, out)
                if expected:
                    self.assertIn(said, out)


if __name__ == '__main__':
    unittest.main()
