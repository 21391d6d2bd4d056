#!/usr/bin/env python3
"""A scripted stand-in for an OpenAI-compatible Responses API (POST
.../responses, streamed as server-sent events), so that Codex (through its
ACP bridge) runs offline with only the model replaced: its config.toml
names this server as a model provider. The Anthropic-style server of
tests/claude/model_server.py is its base: the same life, request log and
turn queue; only the API differs.

Turns (JSON objects):
  {"text": "Done."}
  {"tool_calls": [{"name": "shell", "arguments": {...}}]}   function calls
  {"tool_calls": {"name": "apply_patch", "input": "*** Begin Patch ..."}}
      a free-form (custom) tool call: "input" instead of "arguments"
  {"text": "...", "tool_calls": ...}
  "delay": seconds between events (a slow stream)

Which requests take a turn: requests that carry "tools" (the agent's
conversation); others (a title, a summary) are answered "ok". Any other
path answers 200 with an empty object ("probe").
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import model_server  # noqa: E402


def _calls(turn):
    calls = turn.get("tool_calls", [])
    return calls if isinstance(calls, list) else [calls]


def check_script(script):
    """Raises ValueError naming the first turn the server could not play."""
    if not isinstance(script, list):
        raise ValueError("a model script is a list of turns")
    for i, turn in enumerate(script):
        if not isinstance(turn, dict) or not ("text" in turn or "tool_calls" in turn):
            raise ValueError(f"turn {i} has no text or tool_calls")
        for c in _calls(turn):
            if not isinstance(c, dict) or not isinstance(c.get("name"), str):
                raise ValueError(f"turn {i}: each tool call needs a name")


class _ResponsesHandler(model_server._Handler):
    def do_POST(self):
        body = self._read_body()
        if not self.path.split("?")[0].endswith("/responses") or not isinstance(body, dict):
            self._log("probe", body)
            self._send_json(200, {})
        elif not body.get("tools"):
            self._log("side", body)
            self._stream(body, {"text": "ok"}, "side")
        else:
            i, turn = self.model.take_turn()
            self._log("unscripted" if turn is None else "turn", body, i)
            self._stream(body, turn or {"text": model_server.NO_TURN_LEFT}, i)

    def _stream(self, request, turn, index):
        rid = f"resp_rig_{index}_{self.model._seq}"
        events = [("response.created", {"response": {"id": rid}})]
        out = 0
        text = turn.get("text")
        if text:
            mid = f"msg_rig_{index}"
            events.append(("response.output_item.added", {"output_index": out, "item": {
                "type": "message", "id": mid, "role": "assistant", "status": "in_progress", "content": []}}))
            for piece in model_server._halves(text):
                events.append(("response.output_text.delta",
                               {"item_id": mid, "output_index": out, "content_index": 0, "delta": piece}))
            events.append(("response.output_item.done", {"output_index": out, "item": {
                "type": "message", "id": mid, "role": "assistant", "status": "completed",
                "content": [{"type": "output_text", "text": text, "annotations": []}]}}))
            out += 1
        for n, c in enumerate(_calls(turn)):
            call_id = c.get("id", f"call_rig_{index}_{n}")
            if "input" in c:
                item = {"type": "custom_tool_call", "id": f"ctc_rig_{index}_{n}", "status": "completed",
                        "call_id": call_id, "name": c["name"], "input": c["input"]}
            else:
                item = {"type": "function_call", "id": f"fc_rig_{index}_{n}", "status": "completed",
                        "call_id": call_id, "name": c["name"], "arguments": json.dumps(c.get("arguments", {}))}
            events.append(("response.output_item.added", {"output_index": out, "item": item}))
            events.append(("response.output_item.done", {"output_index": out, "item": item}))
            out += 1
        prompt = model_server._estimate_tokens(request.get("input", []))
        events.append(("response.completed", {"response": {"id": rid, "usage": {
            "input_tokens": prompt, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 10,
            "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": prompt + 10}}}))
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("connection", "close")
        self.end_headers()
        self.close_connection = True
        delay = float(turn.get("delay", 0))
        try:
            for n, (name, data) in enumerate(events):
                if delay and n:
                    time.sleep(delay)
                self.wfile.write(f"event: {name}\ndata: {json.dumps(dict(type=name, **data))}\n\n".encode())
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (a cancel): nothing to finish


class ResponsesServer(model_server.ModelServer):
    """The scripted Responses API; base_url + "/v1" is the provider's base_url."""
    handler = _ResponsesHandler
    check_script = staticmethod(check_script)
