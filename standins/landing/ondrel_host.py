#!/usr/bin/env python3
"""A stand-in for the Landing host `ondrel-host`, for tests only.

    ondrel_host.py run --state <state folder> [--port N] [--scenario FILE]

Serves the host's HTTP API on 127.0.0.1 (port N, or a free one), writes the
port to <state>/api/addr ("127.0.0.1:<port>\n") and a fresh token to
<state>/api/token (both 0600), and prints the port. Every request must carry
"Authorization: Bearer <token>", else 401. The scenario file (JSON, read on
every request) may hold:
  "projects": the one tenant's projects for the hello (default none),
  "tenants": a number of tenants other than one,
  "api": the hello's "api" value,
  "hello": the hello's whole body instead (any JSON),
  "lands": the list GET /api/v1/lands answers,
  "post": {"status": n, "land": {...}} the answer to a POST (default: a new
          land in state "requested", answered 202, appended to "lands"),
  "fail": {"<path>": [status, error code]} fixed answers.
Each request's method, path and body are appended to <state>/api/requests.log.
"""
import argparse
import http.server
import json
import os
import secrets
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("verb", choices=["run"])
    ap.add_argument("--state", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--scenario")
    args = ap.parse_args()
    api = os.path.join(args.state, "api")
    os.makedirs(api, mode=0o700, exist_ok=True)
    token_path = os.path.join(api, "token")
    if os.path.exists(token_path):
        token = open(token_path).read().strip()
    else:
        token = secrets.token_hex(32)
        write_private(token_path, token + "\n")
    log_path = os.path.join(api, "requests.log")

    def scenario():
        if not args.scenario or not os.path.exists(args.scenario):
            return {}
        with open(args.scenario) as f:
            return json.load(f)

    def save(s):
        if args.scenario:
            with open(args.scenario, "w") as f:
                json.dump(s, f)

    class Handler(http.server.BaseHTTPRequestHandler):
        def answer(self, status, value):
            body = json.dumps(value).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def handle_any(self, method):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode() if length else ""
            with open(log_path, "a") as f:
                f.write(json.dumps({"method": method, "path": self.path, "body": body,
                                    "auth": self.headers.get("Authorization") == "Bearer " + token}) + "\n")
            if self.headers.get("Authorization") != "Bearer " + token:
                return self.answer(401, {"error": "unauthorized"})
            s = scenario()
            fail = s.get("fail", {}).get(self.path)
            if fail:
                return self.answer(fail[0], {"error": fail[1]} if len(fail) > 1 else {})
            if self.path == "/api/v1/hello" and method == "GET":
                if "hello" in s:
                    return self.answer(200, s["hello"])
                tenants = [{"id": "me", "projects": s.get("projects", [])}]
                tenants = tenants * s.get("tenants", 1)
                return self.answer(200, {"api": s.get("api", "ondrel-host-api-1"), "tenants": tenants})
            if self.path == "/api/v1/lands" and method == "GET":
                return self.answer(200, {"lands": s.get("lands", [])})
            if self.path == "/api/v1/lands" and method == "POST":
                req = json.loads(body)
                post = s.get("post")
                if post:
                    return self.answer(post.get("status", 202), post["land"])
                land = {"id": "l%d" % (len(s.get("lands", [])) + 1), "state": "requested",
                        "project": req["project"], "number": req["number"],
                        "head_sha": req["head_sha"], "task": req["task"]}
                s.setdefault("lands", []).append(land)
                save(s)
                return self.answer(202, land)
            return self.answer(404, {"error": "not_found"})

        def do_GET(self):
            self.handle_any("GET")

        def do_POST(self):
            self.handle_any("POST")

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    port = server.server_address[1]
    write_private(os.path.join(api, "addr"), "127.0.0.1:%d\n" % port)
    print(port, flush=True)
    server.serve_forever()


def write_private(path, text):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(tmp, path)


if __name__ == "__main__":
    sys.exit(main())
