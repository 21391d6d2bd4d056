#!/usr/bin/python3
"""A scripted MCP server over standard input and output, for the server
test's faults. The first argument names the script:
  noise       log lines, a notification and a string-id answer before the
              real answer; 75 named tools and two without a string name
  endless     every tools/list page names one tool and a next cursor
  exit        five standard-error lines (blank ones between), then ends
  initerror   initialize answers with a JSON-RPC error
  grandchild  starts a sleeping grandchild (its pid in the second argument's
              file), then answers normally
  env         its tools are named after the variables A, B and HOME
  web         a program that is no MCP server: prints where it serves, then
              reads its input and never answers
  slowstart   prints a log line, is quiet for eight seconds, then answers
  heldtail    says "boom" on standard error, leaves a process of another
              session (its pid in the second argument's file) holding
              standard error, and ends
"""
import json
import os
import subprocess
import sys
import time

mode = sys.argv[1]


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


if mode == "exit":
    for line in ["first", "", "second", "   ", "third", "fourth", "fifth"]:
        sys.stderr.write(line + "\n")
    sys.stderr.flush()
    time.sleep(0.3)
    sys.exit(3)

if mode == "heldtail":
    sys.stderr.write("boom\n")
    sys.stderr.flush()
    held = subprocess.Popen(["sleep", "20"], start_new_session=True, stdout=subprocess.DEVNULL)
    with open(sys.argv[2], "w") as f:
        f.write(str(held.pid))
    time.sleep(0.3)
    sys.exit(3)

if mode == "slowstart":
    print("Starting demo server v1")
    sys.stdout.flush()
    time.sleep(8)

if mode == "web":
    print("Serving HTTP on 0.0.0.0 port 8000 (http://0.0.0.0:8000/) and logging every request it gets to the console")
    sys.stdout.flush()
    for raw in sys.stdin:
        pass
    sys.exit(0)

if mode == "grandchild":
    child = subprocess.Popen(["sleep", "600"])
    with open(sys.argv[2], "w") as f:
        f.write(str(child.pid))

page = 0
for raw in sys.stdin:
    msg = json.loads(raw)
    if "id" not in msg:
        continue
    if msg["method"] == "initialize":
        if mode == "initerror":
            send({"jsonrpc": "2.0", "id": 1, "error": {"code": -32000, "message": "boom"}})
            continue
        if mode == "noise":
            print("starting up, please wait")
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
            send({"jsonrpc": "2.0", "id": "1", "result": {"serverInfo": {"name": "wrong"}}})
            send({"jsonrpc": "2.0", "id": 1.0, "result": {"serverInfo": {"name": "wrong too"}}})
        send({"jsonrpc": "2.0", "id": 1, "result": {"serverInfo": {"name": "scripted", "version": "1.2"}}})
    elif msg["method"] == "tools/list":
        if mode == "endless":
            page += 1
            send({"jsonrpc": "2.0", "id": msg["id"],
                  "result": {"tools": [{"name": f"t{page}"}], "nextCursor": f"c{page}"}})
        elif mode == "env":
            names = [os.environ.get(k, "unset") for k in ("A", "B", "HOME")]
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": [{"name": n} for n in names]}})
        else:
            tools = [{"name": f"tool{i}"} for i in range(75)] + [{"name": 7}, {"title": "no name"}]
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": tools}})
