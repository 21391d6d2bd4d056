#!/usr/bin/env python3
"""A scripted stand-in for an OpenAI-compatible chat-completions API, so
that an agent program that speaks it (Qwen Code) runs offline with only the
model replaced. The Anthropic-style server of tests/claude/model_server.py
is its base: the same life (127.0.0.1, start/stop, port), the same request
log and the same turn queue; only the API differs.

It answers POST .../chat/completions as JSON, or as server-sent chunks
ending in "data: [DONE]" when the request asks for a stream.

Turns (JSON objects):
  {"text": "Done."}
  {"tool_calls": [{"name": "write_file", "arguments": {...}}]}
      one call or a list; "id" is made up when missing (call_rig_<turn>_<n>);
      the arguments go out as JSON text in two pieces
  {"text": "...", "tool_calls": ...}   both, the text first
  "delay": seconds between stream chunks (a slow stream)

Which requests take a turn: only requests that carry "tools" (the agent's
conversation); the agent's side questions without tools (a title, a check
of who speaks next) are answered with the smallest JSON object their
"response_format" schema allows, or "ok". Any other path answers 200 with
an empty object ("probe"); a turn request that finds the script used up is
answered "the model script has no turn left" ("unscripted").

Log lines as model_server.py writes them: {"n", "method", "path", "kind",
"turn", "headers", "body"}.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import model_server  # noqa: E402


def _calls(turn, index):
    calls = turn.get("tool_calls", [])
    calls = calls if isinstance(calls, list) else [calls]
    return [{"id": c.get("id", f"call_rig_{index}_{n}"), "name": c["name"],
             "arguments": json.dumps(c.get("arguments", {}))} for n, c in enumerate(calls)]


def check_script(script):
    """Raises ValueError naming the first turn the server could not play."""
    if not isinstance(script, list):
        raise ValueError("a model script is a list of turns")
    for i, turn in enumerate(script):
        if not isinstance(turn, dict) or not ("text" in turn or "tool_calls" in turn):
            raise ValueError(f"turn {i} has no text or tool_calls")
        if "text" in turn and not isinstance(turn["text"], str):
            raise ValueError(f"turn {i}: its text must be a string")
        try:
            _calls(turn, i)
        except (TypeError, KeyError, AttributeError):
            raise ValueError(f"turn {i}: each tool call needs a name") from None


def _side_answer(body):
    fmt = body.get("response_format") or {}
    schema = (fmt.get("json_schema") or {}).get("schema")
    if fmt.get("type") == "json_schema" and schema:
        return json.dumps(model_server._instance(schema))
    if fmt.get("type") == "json_object":
        return "{}"
    return "ok"


class _ChatHandler(model_server._Handler):
    def do_POST(self):
        body = self._read_body()
        if not self.path.split("?")[0].endswith("/chat/completions") or not isinstance(body, dict):
            self._log("probe", body)
            self._send_json(200, {})
        elif not body.get("tools"):
            self._log("side", body)
            self._answer(body, {"text": _side_answer(body)}, "side")
        else:
            i, turn = self.model.take_turn()
            self._log("unscripted" if turn is None else "turn", body, i)
            self._answer(body, turn or {"text": model_server.NO_TURN_LEFT}, i)

    def _answer(self, request, turn, index):
        calls = _calls(turn, index)
        text = turn.get("text")
        finish = "tool_calls" if calls else "stop"
        prompt = model_server._estimate_tokens(request.get("messages", []))
        usage = {"prompt_tokens": prompt, "completion_tokens": 10, "total_tokens": prompt + 10}
        base = {"id": f"chatcmpl-rig-{index}-{self.model._seq}", "created": int(time.time()),
                "model": request.get("model", "rig-model")}
        if not request.get("stream"):
            message = {"role": "assistant", "content": text}
            if calls:
                message["tool_calls"] = [{"id": c["id"], "type": "function",
                                          "function": {"name": c["name"], "arguments": c["arguments"]}}
                                         for c in calls]
            self._send_json(200, dict(base, object="chat.completion", usage=usage,
                                      choices=[{"index": 0, "message": message, "finish_reason": finish}]))
            return
        deltas = [{"role": "assistant", "content": ""}]
        deltas += [{"content": p} for p in model_server._halves(text or "")]
        for n, c in enumerate(calls):
            head, tail = model_server._halves(c["arguments"]) if len(c["arguments"]) > 1 else (c["arguments"], "")
            deltas.append({"tool_calls": [{"index": n, "id": c["id"], "type": "function",
                                           "function": {"name": c["name"], "arguments": head}}]})
            if tail:
                deltas.append({"tool_calls": [{"index": n, "function": {"arguments": tail}}]})
        chunks = [dict(base, object="chat.completion.chunk",
                       choices=[{"index": 0, "delta": d, "finish_reason": None}]) for d in deltas]
        chunks.append(dict(base, object="chat.completion.chunk",
                           choices=[{"index": 0, "delta": {}, "finish_reason": finish}], usage=usage))
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("connection", "close")
        self.end_headers()
        self.close_connection = True
        delay = float(turn.get("delay", 0))
        try:
            for n, chunk in enumerate(chunks):
                if delay and n:
                    time.sleep(delay)
                self.wfile.write(f"data: {json.dumps(chunk)}\n\n".encode())
                self.wfile.flush()
            self.wfile.write(b"data: [DONE]\n\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (a cancel): nothing to finish


class ChatServer(model_server.ModelServer):
    """The scripted chat-completions model; base_url + "/v1" is the API's
    base address."""
    handler = _ChatHandler
    check_script = staticmethod(check_script)
