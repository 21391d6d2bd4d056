#!/usr/bin/env python3
"""The include check itself: a small tree that breaks each rule once."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_includes.py')


def run_check(files, parts):
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, 'src')
        for rel, text in files.items():
            path = os.path.join(src, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(text)
        layers = os.path.join(root, 'layers.json')
        with open(layers, 'w') as f:
            json.dump({'parts': parts}, f)
        r = subprocess.run([sys.executable, CHECK, layers, src], capture_output=True, text=True)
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


if __name__ == '__main__':
    unittest.main()
