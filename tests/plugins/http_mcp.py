#!/usr/bin/python3
"""A loopback MCP server over HTTP for the server test's faults; prints its
port, then serves until killed. Every request is logged as one JSON line in
the file named by the first argument (method, path, headers, body).

Paths:
  /json          streamable HTTP with JSON answers; initialize gives the
                 session id "s-1", later requests must carry it
  /events        answers as an event stream (charset given): a notification,
                 an answer with the id "1", then the real answer
  /status/<n>    answers status n
  /continue      a 100 Continue head before the real one
  /headers       201 header names
  /repeat        200 header names, then one of them again
  /big/<n>       a JSON answer of exactly n bytes, over many lines
  /sse?ep=<e>    the older transport: an endpoint event naming <e>, then the
                 answers to what is posted to /post on the stream
"""
import json
import queue
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

LOG = sys.argv[1]
log_lock = threading.Lock()
streams = []  # queues of open SSE streams


def answer_for(msg):
    if msg.get("method") == "initialize":
        return {"jsonrpc": "2.0", "id": msg["id"], "result": {"serverInfo": {"name": "http-scripted", "version": "2"}}}
    return {"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": [{"name": "alpha"}, {"name": "beta"}]}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def raw(self, text):
        self.wfile.write(text.encode())
        self.wfile.flush()

    def log(self, body):
        with log_lock, open(LOG, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}) + "\n")

    def do_GET(self):
        self.log(None)
        url = urlparse(self.path)
        if url.path != "/sse":
            return self.send_error(404)
        ep = parse_qs(url.query)["ep"][0].replace("PORT", str(self.server.server_address[1]))
        self.raw("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n")
        self.raw("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"hello\"}\n\n")
        self.raw(f"event: endpoint\ndata: {ep}\n\n")
        q = queue.Queue()
        streams.append(q)
        while True:
            item = q.get()
            self.raw(f"event: reply\ndata: {json.dumps(item)}\n\n")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        self.log(body)
        msg = json.loads(body)
        path = urlparse(self.path).path
        if path == "/post":
            if "id" in msg:
                for q in streams:
                    q.put(answer_for(msg))
            return self.reply(202, "")
        if path.startswith("/status/"):
            return self.reply(int(path.split("/")[2]), "{}")
        if "id" not in msg:
            return self.reply(202, "")
        ans = json.dumps(answer_for(msg))
        if path == "/json":
            if msg["method"] == "initialize":
                return self.reply(200, ans, {"MCP-Session-ID": "s-1"})
            if self.headers.get("Mcp-Session-Id") != "s-1":
                return self.reply(400, "{}")
            return self.reply(200, ans)
        if path == "/events":
            wrong = dict(answer_for(msg), id=str(msg["id"]))
            text = ("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"note\"}\n\n"
                    f"data: {json.dumps(wrong)}\n\n" + f"data: {ans}\n\n")
            return self.reply(200, text, {"Content-Type": "text/event-stream; charset=utf-8"})
        if path == "/continue":
            self.raw("HTTP/1.1 100 Continue\r\nX-Early: yes\r\n\r\n")
            return self.reply(200, ans)
        if path == "/headers":
            return self.reply(200, ans, {f"X-H{i}": "v" for i in range(201)})
        if path == "/repeat":
            data = ans.encode()
            names = "".join(f"X-H{i}: v\r\n" for i in range(198))
            return self.raw(f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {len(data)}\r\n"
                            f"{names}X-H0: again\r\n\r\n" + ans)
        if path.startswith("/big/"):
            # Exactly n bytes over lines of at most 1 KiB: white space inside the JSON.
            size = int(path.split("/")[2])
            head = json.dumps(answer_for(msg))[:-1]
            fill = size - len(head) - 1
            filler = ("\n" + " " * 1023) * (fill // 1024 + 1)
            return self.reply(200, head + filler[:fill] + "}")
        self.reply(404, "{}")

    def reply(self, status, text, headers=None):
        data = text.encode()
        self.send_response(status)
        headers = headers or {}
        headers.setdefault("Content-Type", "application/json")
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
