#!/usr/bin/env python3
"""Writes the ctest file of a GoogleTest program after it is linked.

One ctest test per folder of test files ("unit/features/hostfs"), running
every suite whose tests are in that folder in one process, with the time
limit of its tests together. A program start costs a fifth of a
processor-second here (the toolkit's libraries are loaded and relocated): one
per test, or even one per suite, spent more than the tests themselves on a
small machine.

  register_suites.py PROGRAM OUT PREFIX PER_TEST TEST_HOME LIST_TIMEOUT
"""

import json
import os
import subprocess
import sys
import tempfile


def folder_of(path):
    """The test file's folder below tests/<kind>/ ("" for a file at its top)."""
    parts = path.replace("\\", "/").split("/")
    if "tests" in parts:
        i = len(parts) - 1 - parts[::-1].index("tests")
        parts = parts[i + 2 :]
    return "/".join(parts[:-1])


def main():
    program, out, prefix, per_test, test_home, list_timeout = sys.argv[1:7]
    with tempfile.TemporaryDirectory() as scratch:
        listing = os.path.join(scratch, "tests.json")
        run = subprocess.run(
            [program, "--gtest_list_tests", "--gtest_output=json:" + listing],
            capture_output=True,
            text=True,
            timeout=int(list_timeout),
        )
        if run.returncode != 0:
            sys.exit(f"{program} --gtest_list_tests failed ({run.returncode}):\n{run.stdout}{run.stderr}")
        with open(listing) as f:
            suites = json.load(f)["testsuites"]

    # A suite belongs to the folder of its first test's file; folders keep
    # the order the program lists them in.
    groups = {}
    for suite in suites:
        tests = suite["testsuite"]
        if not tests:
            continue
        group = groups.setdefault(folder_of(tests[0].get("file", "")), {"suites": [], "tests": 0})
        group["suites"].append(suite["name"])
        group["tests"] += len(tests)

    text = []
    for folder, group in groups.items():
        name = f"{prefix}/{folder}" if folder else prefix
        pattern = ":".join(s + ".*" for s in group["suites"])
        limit = group["tests"] * int(per_test)
        text.append(f"add_test([==[{name}]==] [==[{program}]==] [==[--gtest_filter={pattern}]==])\n")
        text.append(
            f"set_tests_properties([==[{name}]==] PROPERTIES TIMEOUT {limit} "
            f"ENVIRONMENT [==[HOME={test_home}]==])\n"
        )
    with open(out + ".tmp", "w") as f:
        f.write("".join(text))
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
