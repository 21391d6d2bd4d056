#!/usr/bin/env python3
"""Runs the end-to-end tests against a built executable."""
import argparse
import os
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)

parser = argparse.ArgumentParser()
parser.add_argument("--app", required=True)
parser.add_argument("--build-dir", required=True)
parser.add_argument("-k", dest="pattern", default=None)
parser.add_argument("--module", default=None, help="run one test_<name>.py only")
opts = parser.parse_args()
os.environ["ONDREL_APP"] = os.path.abspath(opts.app)
os.environ.setdefault("ONDREL_E2E_ARTIFACTS", os.path.join(opts.build_dir, "e2e-artifacts"))

import harness  # noqa: E402

loader = unittest.TestLoader()
if opts.pattern:
    loader.testNamePatterns = [f"*{opts.pattern}*"]
suite = loader.discover(here, pattern=f"{opts.module}.py" if opts.module else "test_*.py")
display = harness.Display()
os.environ["ONDREL_E2E_DISPLAY"] = display.name
try:
    result = unittest.TextTestRunner(verbosity=2).run(suite)
finally:
    display.close()
sys.exit(0 if result.wasSuccessful() else 1)
