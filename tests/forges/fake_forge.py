#!/usr/bin/python3
"""A forge program for tests, installed under the names gh, glab and tea.

It reads the forge state "forge-state.json" that lies beside the name it was
started as, answers only the exact argument lists the state names, and
appends one JSON line per run to "forge-log.jsonl" there: argv, pid, cwd, stdin,
the forge variables and which tokens were present (never their values).

State: {"answers": [{"argv": ["gh", "pr", "view", ...], ...answer}]}. An
answer may hold:
  "json"        a value printed as JSON on standard output
  "stdout"      text for standard output ("stdout_b64": bytes in base64)
  "notice"      a line printed on standard output before the rest
  "stderr"      text for standard error
  "status"      an HTTP status; its line goes where "status_on" says
                ("stderr", the default, or "stdout"), as tea -i prints it
  "code"        the exit code (default 0)
  "sleep"       seconds to wait before answering
  "huge"        that many bytes of "x" appended to standard output
  "invalid_utf8" true: bytes that are not UTF-8 appended to standard output
  "grandchild"  seconds a child keeps the output pipes open after this
                program has ended
Any other argument list ends with code 2 and "unexpected arguments".
"""
import base64
import json
import os
import sys
import time

FORGE_VARS = ["GH_HOST", "GITLAB_HOST", "GH_PROMPT_DISABLED", "GLAB_NO_PROMPT", "NO_COLOR", "PATH",
              "GITEA_SERVER_URL", "GITLAB_URI", "GITLAB_API_HOST"]
TOKENS = ["GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN", "GITLAB_TOKEN",
          "GITLAB_ACCESS_TOKEN", "OAUTH_TOKEN", "GITEA_SERVER_TOKEN"]
REASONS = {200: "OK", 201: "Created", 204: "No Content", 404: "Not Found", 405: "Method Not Allowed",
           409: "Conflict", 422: "Unprocessable Entity", 500: "Internal Server Error"}


def main():
    here = os.path.dirname(os.path.abspath(sys.argv[0]))
    name = os.path.basename(sys.argv[0])
    argv = [name] + sys.argv[1:]
    try:
        stdin = sys.stdin.read() if not sys.stdin.isatty() else ""
    except (OSError, ValueError):
        stdin = ""
    entry = {
        "argv": argv,
        "pid": os.getpid(),
        "cwd": os.getcwd(),
        "stdin": stdin,
        "vars": {k: os.environ[k] for k in FORGE_VARS if k in os.environ},
        "tokens": [k for k in TOKENS if k in os.environ],
    }
    with open(os.path.join(here, "forge-log.jsonl"), "a") as log:
        log.write(json.dumps(entry) + "\n")
    try:
        with open(os.path.join(here, "forge-state.json")) as f:
            state = json.load(f)
    except (OSError, ValueError):
        state = {}
    answer = next((a for a in state.get("answers", []) if a.get("argv") == argv), None)
    if answer is None:
        sys.stderr.write("unexpected arguments: " + json.dumps(argv) + "\n")
        return 2

    if answer.get("sleep"):
        time.sleep(float(answer["sleep"]))
    out = b""
    err = answer.get("stderr", "").encode()
    if "status" in answer:
        line = "HTTP/1.1 %d %s\n" % (answer["status"], REASONS.get(answer["status"], "Status"))
        head = (line + "Content-Type: application/json\n\n").encode()
        if answer.get("status_on") == "stdout":
            out += head
        else:
            err = head + err
    if "notice" in answer:
        out += answer["notice"].encode() + b"\n"
    if "json" in answer:
        out += json.dumps(answer["json"]).encode()
    if "stdout" in answer:
        out += answer["stdout"].encode()
    if "stdout_b64" in answer:
        out += base64.b64decode(answer["stdout_b64"])
    if answer.get("huge"):
        out += b"x" * int(answer["huge"])
    if answer.get("invalid_utf8"):
        out += b"\xff\xfe\xc3("

    if answer.get("grandchild"):
        if os.fork() == 0:
            # Keeps both output pipes open after the parent has ended.
            time.sleep(float(answer["grandchild"]))
            os._exit(0)
    sys.stdout.buffer.write(out)
    sys.stdout.flush()
    sys.stderr.buffer.write(err)
    sys.stderr.flush()
    return int(answer.get("code", 0))


if __name__ == "__main__":
    sys.exit(main())
