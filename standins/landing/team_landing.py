#!/usr/bin/env python3
"""A stand-in for the team's Landing address, for tests only.

    team_landing.py <seen file> <status file>

Serves on a free 127.0.0.1 port (printed): GET /200 answers the status file's
bytes, GET /<code> answers that status, GET /silent never answers. The
Authorization header of every request (or "-") is appended to <seen file>.
"""
import http.server
import sys
import time

seen, status = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(seen, "a") as f:
            f.write((self.headers.get("Authorization") or "-") + "\n")
        if self.path == "/silent":
            time.sleep(30)
            return
        code = int(self.path.strip("/"))
        body = open(status, "rb").read() if code == 200 else b"{}"
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
