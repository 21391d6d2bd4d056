#!/usr/bin/env python3
"""A forge's web API for tests: HTTPS on 127.0.0.1 with a throwaway
certificate that openssl makes at start, for the names gitea.localhost,
bitbucket.localhost and 127.0.0.1.

    https_forge_server.py FOLDER

Writes FOLDER/cert.pem (the certificate to trust) and then FOLDER/port.
Every request is appended to FOLDER/requests.jsonl as {"method", "path",
"authorization", "body"}. Answers come from FOLDER/answers.json, read anew
for every request: a list of {"method", "path" (a prefix of the path with
its query), "status", "body" (text, or any JSON value sent as JSON),
"delay" (seconds)}; the first that matches answers, else 404 with no body.
"""
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FOLDER = sys.argv[1]
LOCK = threading.Lock()


def make_certificate():
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
         "-keyout", os.path.join(FOLDER, "key.pem"), "-out", os.path.join(FOLDER, "cert.pem"),
         "-subj", "/CN=gitea.localhost",
         "-addext", "subjectAltName=DNS:gitea.localhost,DNS:bitbucket.localhost,IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with LOCK:
            with open(os.path.join(FOLDER, "requests.jsonl"), "a") as log:
                log.write(json.dumps({"method": self.command, "path": self.path,
                                      "authorization": self.headers.get("Authorization"),
                                      "body": body}) + "\n")
        try:
            with open(os.path.join(FOLDER, "answers.json")) as f:
                answers = json.load(f)
        except OSError:
            answers = []
        rule = next((a for a in answers if a.get("method", self.command) == self.command
                     and self.path.startswith(a.get("path", ""))), None)
        status, payload = 404, b""
        if rule:
            time.sleep(rule.get("delay", 0))
            status = rule.get("status", 200)
            text = rule.get("body", "")
            payload = (text if isinstance(text, str) else json.dumps(text)).encode()
        self.send_response(status)
        if rule and "location" in rule:
            self.send_header("Location", rule["location"])
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = answer


def main():
    make_certificate()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(FOLDER, "cert.pem"), os.path.join(FOLDER, "key.pem"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(FOLDER, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(FOLDER, "port.tmp"), os.path.join(FOLDER, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
