#!/usr/bin/python3
"""Stand-in for the forge command-line tools gh and glab, for tests only.

Installed (by a test) under the names gh and glab in a folder on the login
PATH. It knows only the request verbs the application runs:
  gh pr create --title T (--body B | --body-file F) [--base B] [--draft]
  gh pr view --json FIELDS
  glab mr create [-R P] --yes --title T --description D [--target-branch B] [--draft]
  glab mr view [-R P] --output json
A flag these verbs do not have ends the run with code 1 and "unknown flag",
as the real tools do.

Each run appends one JSON line to "forge-cli-log.jsonl" beside the name it
was started as: argv, whether standard input was empty, the no-prompt
variables, and for --body-file the file's text and mode (read during the
run, as the file is removed afterwards).

The answer comes from "forge-cli.json" there, keyed by the verb ("gh pr
create", "glab mr view", ...): {"stdout": text, "stderr": text, "json":
value printed on standard output, "code": exit code}. A verb without an
answer fails with code 1 and "no scripted answer".
"""
import json
import os
import stat
import sys

VERBS = {
    ("gh", "pr", "create"): {"--title": 1, "--body": 1, "--body-file": 1, "--base": 1, "--draft": 0},
    ("gh", "pr", "view"): {"--json": 1},
    ("glab", "mr", "create"): {"-R": 1, "--yes": 0, "--title": 1, "--description": 1, "--target-branch": 1,
                               "--draft": 0},
    ("glab", "mr", "view"): {"-R": 1, "--output": 1},
}
VARS = ["GH_PROMPT_DISABLED", "GLAB_NO_PROMPT", "GIT_TERMINAL_PROMPT", "NO_COLOR", "GIT_EDITOR"]


def main():
    here = os.path.dirname(os.path.abspath(sys.argv[0]))
    name = os.path.basename(sys.argv[0])
    argv = [name] + sys.argv[1:]
    try:
        stdin = sys.stdin.read() if sys.stdin and not sys.stdin.isatty() else ""
        stdin_empty = stdin == "" and not (sys.stdin and sys.stdin.isatty())
    except (OSError, ValueError):
        stdin_empty = True
    entry = {"argv": argv, "stdin_empty": stdin_empty, "vars": {k: os.environ.get(k) for k in VARS}}

    verb = tuple(argv[:3])
    flags = VERBS.get(verb)
    problem = None
    if flags is None:
        problem = "unknown command " + " ".join(argv[1:3])
    else:
        i = 3
        while i < len(argv):
            flag = argv[i]
            if flag not in flags:
                problem = "unknown flag: " + flag
                break
            if flags[flag]:
                if i + 1 >= len(argv):
                    problem = "flag needs an argument: " + flag
                    break
                if flag == "--body-file":
                    path = argv[i + 1]
                    try:
                        with open(path, encoding="utf-8") as f:
                            entry["body_file"] = {"text": f.read(), "mode": oct(stat.S_IMODE(os.stat(path).st_mode))}
                    except OSError as e:
                        problem = "could not read " + path + ": " + str(e)
                        break
                i += 2
            else:
                i += 1
    with open(os.path.join(here, "forge-cli-log.jsonl"), "a") as log:
        log.write(json.dumps(entry) + "\n")
    if problem:
        sys.stderr.write(problem + "\n")
        return 1
    try:
        with open(os.path.join(here, "forge-cli.json")) as f:
            scenario = json.load(f)
    except (OSError, ValueError):
        scenario = {}
    answer = scenario.get(" ".join(verb))
    if answer is None:
        sys.stderr.write("no scripted answer for " + " ".join(verb) + "\n")
        return 1
    if "json" in answer:
        sys.stdout.write(json.dumps(answer["json"]) + "\n")
    sys.stdout.write(answer.get("stdout", ""))
    sys.stderr.write(answer.get("stderr", ""))
    return int(answer.get("code", 0))


if __name__ == "__main__":
    sys.exit(main())
