#!/usr/bin/env python3
"""A scripted stand-in for the model API, so that the real Claude Code
program runs offline with only the model replaced.

It listens on 127.0.0.1 only and answers POST /v1/messages the way the
model service does (JSON, or server-sent events when the request asks for
a stream). A test gives it a script: a list of turns, each answering one
conversation request in order. Every request is appended to a JSON-lines
log so that the test can check what Claude Code sent.

Turns (JSON objects; the keys combine, blocks go out in the order
thinking, text, tool_use unless "content" lists them itself):
  {"text": "Done."}
  {"thinking": "Let me look.", "text": "..."}
  {"tool_use": {"name": "Bash", "input": {"command": "ls"}}}
      one call, or a list of them; "id" is made up when missing
      (toolu_rig_<turn>_<n>). Any tool goes: Write, Edit, Task (sub-agents,
      see below), AskUserQuestion, an MCP tool by its full name
      ("mcp__srv__tool"). Claude Code 2.1.x has no TodoWrite: its
      task-list tools (TaskCreate, TaskUpdate, ...) need
      CLAUDE_CODE_ENABLE_TODO_TOOLS=1, else the call comes back as "No such
      tool available".
  {"content": [{"type": "text", "text": "..."},
               {"type": "tool_use", "name": ..., "input": ...},
               {"type": "thinking", "thinking": "..."}]}
  {"error": "authentication"}  401
  {"error": "rate_limit", "retry_after": 1}  429 with a retry-after header
  {"error": "overloaded"}      529
  {"error": "usage_limit"}     400 "credit balance is too low", the limit
                               of an API-key account (Claude Code shows
                               "Credit balance is too low" and stops)
  {"error": "permission"} 403;  {"error": "invalid_request"} 400;
  {"error": "api"} 500
      "message" replaces the error's sentence, "status" its HTTP status.
      Claude Code retries 401, 429, 529 and 5xx (up to 10 times, with
      growing waits; CLAUDE_CODE_MAX_RETRIES lowers that), and a 400 again
      with fewer beta features: "times": n makes one turn answer n requests
      in a row (default 1), e.g. a 401 for every retry.
  Any turn may add "delay": seconds between stream events (a slow stream),
  "stop_reason" and "usage" (merged into the reported usage).
  {"subagent": true, ...} answers a sub-agent's request instead of the main
  agent's. Claude Code marks a sub-agent's requests with the header
  x-claude-code-agent-id, and sub-agents run beside the main agent: 2.1.x
  starts a Task in the background unless its input says
  "run_in_background": false, the main agent goes on at once and asks
  again when the sub-agent reports. So the main agent's turns and the
  sub-agents' turns are two queues, each played in script order (several
  sub-agents at once share theirs in the order they ask).

Which requests take a turn. Only the conversation requests of the agent
and of its sub-agents carry the tool list; Claude Code's own side
questions do not, and a script should not have to foresee them:
  * POST /v1/messages without tools: a side question. 2.1.349 (with
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1) asks one in the
    interactive interface: the session's title, of the small model or of
    the main one, as JSON of a given schema. It never takes a turn and is
    answered with the smallest object that fits the schema
    ({"title": "Scripted session"}), or "ok" when no JSON is asked for.
  * POST /v1/messages/count_tokens: a count made from the request's size.
  * HEAD and GET on any path, and any other POST: 200 with an empty JSON
    object.
The last two were not seen from 2.1.349 in print mode or the interface;
they are answered so that a version that sends them still runs offline.
A conversation request that finds the script used up is answered with
the text "the model script has no turn left" (logged as "unscripted"), so
a test that forgot a turn ends at once and shows why; an error status
would make Claude Code retry for a while first.

Log lines: {"n", "method", "path", "kind", "turn", "headers", "body"} where
kind is "turn", "side", "count_tokens", "probe" or "unscripted", and turn
is the index of the turn that answered (else null).

Command line: model_server.py SCRIPT.json LOG.jsonl [--port-file FILE]
prints the port on the first line of its output (and writes it to FILE)
and serves until it is ended (SIGTERM or SIGINT).
"""
import argparse
import http.server
import json
import os
import signal
import socketserver
import sys
import threading
import time

ERRORS = {
    "authentication": (401, "authentication_error", "invalid x-api-key"),
    "permission": (403, "permission_error", "Your API key does not have permission to use the specified resource."),
    "rate_limit": (429, "rate_limit_error", "Number of requests has exceeded your rate limit."),
    "usage_limit": (400, "invalid_request_error", "Your credit balance is too low to access the Anthropic "
                    "API. Please go to Plans & Billing to upgrade or purchase credits."),
    "overloaded": (529, "overloaded_error", "Overloaded"),
    "invalid_request": (400, "invalid_request_error", "Invalid request."),
    "api": (500, "api_error", "Internal server error"),
}

NO_TURN_LEFT = "the model script has no turn left"


def _blocks(turn, turn_index):
    """The turn's content blocks, complete (tool inputs as objects)."""
    if "content" in turn:
        blocks = [dict(b) for b in turn["content"]]
    else:
        blocks = []
        if "thinking" in turn:
            blocks.append({"type": "thinking", "thinking": turn["thinking"]})
        if "text" in turn:
            blocks.append({"type": "text", "text": turn["text"]})
        calls = turn.get("tool_use", [])
        for call in calls if isinstance(calls, list) else [calls]:
            blocks.append(dict(call, type="tool_use"))
    n = 0
    for b in blocks:
        if b["type"] == "tool_use":
            b.setdefault("id", f"toolu_rig_{turn_index}_{n}")
            b.setdefault("input", {})
            n += 1
        elif b["type"] == "thinking":
            # Claude Code sends thinking back on the next request; the
            # service would check the signature, this stand-in does not.
            b.setdefault("signature", "rig-signature")
    return blocks


def _estimate_tokens(body):
    return max(1, len(json.dumps(body)) // 4)


BLOCK_TYPES = ("text", "thinking", "tool_use")


def check_script(script):
    """Raises ValueError with a sentence naming the first turn that the
    server could not play, so that a mistyped script fails where it is
    made instead of as a dropped connection that Claude Code retries."""
    if not isinstance(script, list):
        raise ValueError("a model script is a list of turns")
    for i, turn in enumerate(script):
        where = f"turn {i}"
        if not isinstance(turn, dict):
            raise ValueError(f"{where} is not an object")
        if "error" in turn and turn["error"] not in ERRORS:
            raise ValueError(f"{where}: unknown error {turn['error']!r} (known: {', '.join(ERRORS)})")
        if "error" in turn:
            continue
        try:
            blocks = _blocks(turn, i)
        except (TypeError, KeyError, ValueError):
            raise ValueError(f"{where}: its content blocks must be objects with a type") from None
        if not blocks:
            raise ValueError(f"{where} has no text, thinking, tool_use, content or error")
        for b in blocks:
            if b["type"] not in BLOCK_TYPES:
                raise ValueError(f"{where}: unknown block type {b['type']!r} (known: {', '.join(BLOCK_TYPES)})")
            if b["type"] == "tool_use" and not isinstance(b.get("name"), str):
                raise ValueError(f"{where}: a tool_use needs the tool's name")
            if b["type"] in ("text", "thinking") and not isinstance(b.get(b["type"]), str):
                raise ValueError(f"{where}: a {b['type']} block needs its {b['type']} as a string")


class ModelServer:
    """The scripted model on 127.0.0.1. start() answers the port; stop()
    ends it. Safe to use from any thread. A server of another model API
    subclasses it with its own request handler and script check."""

    def __init__(self, script, log_path, tls=None):
        """`tls`: (certificate file, key file) to serve HTTPS instead of HTTP."""
        self.check_script(script)
        self.tls = tls
        self.script = list(script)
        self.log_path = log_path
        self._lock = threading.Lock()
        # Sub-agents run beside the main agent, so each side plays its own
        # turns in script order: (turn indices, next position, requests the
        # current turn has answered).
        self._sides = {sub: [[i for i, t in enumerate(self.script) if bool(t.get("subagent")) == sub], 0, 0]
                       for sub in (False, True)}
        self._seq = 0
        self._httpd = None
        self._thread = None

    # -- life
    def start(self):
        server = self

        class Handler(self.handler):
            model = server

        self._httpd = _Server(("127.0.0.1", 0), Handler)
        if self.tls:
            import ssl
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*self.tls)
            self._httpd.socket = context.wrap_socket(self._httpd.socket, server_side=True)
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()
        return self.port

    @property
    def port(self):
        return self._httpd.server_address[1]

    @property
    def base_url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    def stop(self):
        if self._httpd:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._thread.join(10)
            self._httpd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def requests(self, kind="turn"):
        """The logged requests of one kind ("turn", "side", ...; None for
        all), oldest first."""
        try:
            with open(self.log_path) as f:
                # A line still being written has no newline yet; it is
                # read whole the next time.
                entries = [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []
        return [e for e in entries if kind is None or e["kind"] == kind]

    # -- requests
    def take_turn(self, subagent=False):
        """The index and turn that answer the next request of the main agent
        (or of a sub-agent), or (None, None) when they are used up."""
        with self._lock:
            side = self._sides[bool(subagent)]
            turns, pos, _ = side
            if pos >= len(turns):
                return None, None
            i = turns[pos]
            side[2] += 1
            if side[2] >= int(self.script[i].get("times", 1)):
                side[1] += 1
                side[2] = 0
            return i, self.script[i]

    def log(self, entry):
        with self._lock:
            self._seq += 1
            line = json.dumps(dict(n=self._seq, **entry)) + "\n"
            # One write of the whole line in append mode, so readers never
            # see half a line from two requests at once.
            fd = os.open(self.log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
            try:
                os.write(fd, line.encode())
            finally:
                os.close(fd)


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    model = None  # the ModelServer, set by a subclass

    def log_message(self, fmt, *args):
        pass

    def _read_body(self):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw) if raw else None
        except ValueError:
            return raw.decode(errors="replace")

    def _log(self, kind, body, turn=None):
        self.model.log({"method": self.command, "path": self.path, "kind": kind, "turn": turn,
                        "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})

    def _send_json(self, status, value, headers=None):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.send_header("request-id", f"req_rig_{self.model._seq}")
        for k, v in (headers or {}).items():
            self.send_header(k, str(v))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_HEAD(self):
        self._log("probe", None)
        self._send_json(200, {})

    def do_GET(self):
        self._log("probe", None)
        self._send_json(200, {})

    def do_POST(self):
        body = self._read_body()
        path = self.path.split("?")[0]
        if path.endswith("/messages/count_tokens"):
            self._log("count_tokens", body)
            self._send_json(200, {"input_tokens": _estimate_tokens(body)})
        elif not path.endswith("/messages") or not isinstance(body, dict):
            self._log("probe", body)
            self._send_json(200, {})
        elif not body.get("tools"):
            self._log("side", body)
            self._answer(body, {"content": [{"type": "text", "text": _side_answer(body)}]}, None)
        else:
            i, turn = self.model.take_turn(subagent="x-claude-code-agent-id" in self.headers)
            if turn is None:
                self._log("unscripted", body)
                self._answer(body, {"text": NO_TURN_LEFT}, None)
            else:
                self._log("turn", body, i)
                self._answer(body, turn, i)

    # -- answers
    def _error(self, status, kind, message, headers=None):
        self._send_json(status, {"type": "error", "error": {"type": kind, "message": message}}, headers)

    def _answer(self, request, turn, index):
        if "error" in turn:
            status, kind, message = ERRORS[turn["error"]]
            headers = {}
            if "retry_after" in turn:
                headers["retry-after"] = turn["retry_after"]
            self._error(turn.get("status", status), kind, turn.get("message", message), headers)
            return
        blocks = _blocks(turn, index if index is not None else "side")
        stop = turn.get("stop_reason") or (
            "tool_use" if any(b["type"] == "tool_use" for b in blocks) else "end_turn")
        usage = {"input_tokens": _estimate_tokens(request.get("messages", [])),
                 "output_tokens": _estimate_tokens(blocks),
                 "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}
        usage.update(turn.get("usage", {}))
        message = {"id": f"msg_rig_{index if index is not None else 'side'}_{self.model._seq}",
                   "type": "message", "role": "assistant",
                   "model": request.get("model", "claude-rig"), "content": blocks,
                   "stop_reason": stop, "stop_sequence": None, "usage": usage}
        if request.get("stream"):
            self._stream(message, float(turn.get("delay", 0)))
        else:
            self._send_json(200, message)

    def _stream(self, message, delay):
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("request-id", f"req_rig_{self.model._seq}")
        # The stream ends with the connection: no length is known ahead.
        self.send_header("connection", "close")
        self.end_headers()
        self.close_connection = True
        start = dict(message, content=[], stop_reason=None,
                     usage=dict(message["usage"], output_tokens=1))
        events = [("message_start", {"message": start})]
        for i, b in enumerate(message["content"]):
            events += _block_events(i, b)
        events.append(("message_delta", {"delta": {"stop_reason": message["stop_reason"],
                                                   "stop_sequence": None},
                                         "usage": {"output_tokens": message["usage"]["output_tokens"]}}))
        events.append(("message_stop", {}))
        try:
            for n, (name, data) in enumerate(events):
                if delay and n:
                    time.sleep(delay)
                payload = json.dumps(dict(type=name, **data))
                self.wfile.write(f"event: {name}\ndata: {payload}\n\n".encode())
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (an interrupt): nothing to finish


# The Anthropic messages API is this module's own.
ModelServer.handler = _Handler
ModelServer.check_script = staticmethod(check_script)


def _halves(s):
    """A string in two pieces, so that clients see a real incremental delta."""
    cut = len(s) // 2
    return [p for p in (s[:cut], s[cut:]) if p]


def _block_events(i, b):
    kind = b["type"]
    if kind == "text":
        start = {"type": "text", "text": ""}
        deltas = [{"type": "text_delta", "text": p} for p in _halves(b["text"])]
    elif kind == "thinking":
        start = {"type": "thinking", "thinking": "", "signature": ""}
        deltas = [{"type": "thinking_delta", "thinking": p} for p in _halves(b["thinking"])]
        deltas.append({"type": "signature_delta", "signature": b["signature"]})
    elif kind == "tool_use":
        start = {"type": "tool_use", "id": b["id"], "name": b["name"], "input": {}}
        deltas = [{"type": "input_json_delta", "partial_json": p}
                  for p in _halves(json.dumps(b["input"]))]
    else:
        start, deltas = b, []
    return ([("content_block_start", {"index": i, "content_block": start})]
            + [("content_block_delta", {"index": i, "delta": d}) for d in deltas]
            + [("content_block_stop", {"index": i})])


def _side_answer(body):
    fmt = (body.get("output_config") or {}).get("format") or {}
    if fmt.get("type") == "json_schema":
        return json.dumps(_instance(fmt.get("schema") or {}))
    return "ok"


def _instance(schema):
    """The smallest value that fits a JSON schema: required properties only."""
    kind = schema.get("type")
    if "enum" in schema:
        return schema["enum"][0]
    if kind == "object":
        props = schema.get("properties", {})
        return {k: _instance(props.get(k, {})) for k in schema.get("required", [])}
    return {"array": [], "string": "Scripted session", "integer": 0, "number": 0,
            "boolean": False, "null": None}.get(kind, "")


def main():
    parser = argparse.ArgumentParser(description="Scripted model API on 127.0.0.1.")
    parser.add_argument("script", help="JSON file: a list of turns")
    parser.add_argument("log", help="JSON-lines file that receives every request")
    parser.add_argument("--port-file", help="also write the port here")
    opts = parser.parse_args()
    with open(opts.script) as f:
        script = json.load(f)
    server = ModelServer(script, opts.log)
    port = server.start()
    if opts.port_file:
        tmp = opts.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{port}\n")
        os.replace(tmp, opts.port_file)
    print(port, flush=True)
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    done.wait()
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
