#!/usr/bin/env python3
"""A scripted stand-in for the Gemini API (generateContent and
streamGenerateContent), so that Gemini CLI runs offline with only the model
replaced (its GOOGLE_GEMINI_BASE_URL points here). The Anthropic-style
server of tests/claude/model_server.py is its base: the same life, request
log and turn queue; only the API differs.

Turns (JSON objects), as chat_server.py takes them:
  {"text": "Done."}
  {"tool_calls": [{"name": "write_file", "arguments": {...}}]}
  {"text": "...", "tool_calls": ...}
  "delay": seconds between stream chunks (a slow stream)

Which requests take a turn: only requests that carry "tools" (the agent's
conversation). Its side questions without tools (who speaks next, which
model to route to, a title) are answered with the smallest JSON value their
response schema allows, or "ok". countTokens is counted; any other path
answers 200 with an empty object ("probe").
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import chat_server  # noqa: E402
import model_server  # noqa: E402


def _calls(turn):
    calls = turn.get("tool_calls", [])
    return calls if isinstance(calls, list) else [calls]


def _schema_instance(schema):
    """model_server._instance over Gemini's schema spelling (upper-case
    types, responseSchema) as well as JSON Schema's."""
    if not isinstance(schema, dict):
        return ""
    kind = schema.get("type")
    fixed = dict(schema, type=kind.lower() if isinstance(kind, str) else kind)
    if fixed.get("type") == "object":
        props = fixed.get("properties", {})
        return {k: _schema_instance(props.get(k, {})) for k in fixed.get("required", [])}
    return model_server._instance(fixed)


def _side_answer(body):
    config = body.get("generationConfig") or {}
    schema = config.get("responseJsonSchema") or config.get("responseSchema")
    if schema:
        return json.dumps(_schema_instance(schema))
    if config.get("responseMimeType") == "application/json":
        return "{}"
    return "ok"


def _usage(body):
    prompt = model_server._estimate_tokens(body.get("contents", []))
    return {"promptTokenCount": prompt, "candidatesTokenCount": 10, "totalTokenCount": prompt + 10}


class _GeminiHandler(model_server._Handler):
    def do_POST(self):
        body = self._read_body()
        path = self.path.split("?")[0]
        if path.endswith(":countTokens"):
            self._log("probe", body)
            self._send_json(200, {"totalTokens": model_server._estimate_tokens(body)})
            return
        model_call = path.endswith(":generateContent") or path.endswith(":streamGenerateContent")
        if not model_call or not isinstance(body, dict):
            self._log("probe", body)
            self._send_json(200, {})
            return
        stream = path.endswith(":streamGenerateContent")
        if not body.get("tools"):
            self._log("side", body)
            self._answer(body, {"text": _side_answer(body)}, "side", stream)
            return
        i, turn = self.model.take_turn()
        self._log("unscripted" if turn is None else "turn", body, i)
        self._answer(body, turn or {"text": model_server.NO_TURN_LEFT}, i, stream)

    def _answer(self, request, turn, index, stream):
        text = turn.get("text")
        parts = [{"functionCall": {"name": c["name"], "args": c.get("arguments", {})}} for c in _calls(turn)]
        def chunk(ps, last):
            c = {"content": {"role": "model", "parts": ps}, "index": 0}
            if last:
                c["finishReason"] = "STOP"
            out = {"candidates": [c], "modelVersion": "rig-model", "responseId": f"rig-{index}-{self.model._seq}"}
            if last:
                out["usageMetadata"] = _usage(request)
            return out
        if not stream:
            self._send_json(200, chunk(([{"text": text}] if text else []) + parts, True))
            return
        pieces = [[{"text": p}] for p in model_server._halves(text or "")] + ([parts] if parts else [])
        if not pieces:
            pieces = [[{"text": ""}]]
        chunks = [chunk(ps, n == len(pieces) - 1) for n, ps in enumerate(pieces)]
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("connection", "close")
        self.end_headers()
        self.close_connection = True
        delay = float(turn.get("delay", 0))
        try:
            for n, c in enumerate(chunks):
                if delay and n:
                    time.sleep(delay)
                self.wfile.write(f"data: {json.dumps(c)}\r\n\r\n".encode())
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (a cancel): nothing to finish


class GeminiServer(model_server.ModelServer):
    """The scripted Gemini API; base_url is what GOOGLE_GEMINI_BASE_URL takes."""
    handler = _GeminiHandler
    check_script = staticmethod(chat_server.check_script)
