#!/usr/bin/env python3
"""Self-test of the Claude Code test rig: the real claude, offline, against
the scripted model. Skips (status 77) only when claude is not installed
(scripts/setup.sh installs it)."""
import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402

SKIP = 77


class RigTestCase(unittest.TestCase):
    """Each test gets a project folder; each run a scripted model and a HOME."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="claude-rig-test-")
        self.addCleanup(self.tmp.cleanup)
        self.project = os.path.join(os.path.realpath(self.tmp.name), "project")
        os.makedirs(self.project)

    def start(self, script, exports=None):
        """A started model playing `script` and a HOME that uses it."""
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        model = rig.start_model(script, folder)
        self.addCleanup(model.stop)
        return model, rig.ClaudeHome(model, root=folder, exports=exports)

    def start_print(self, home):
        claude = rig.StreamJson(home, self.project)
        self.addCleanup(claude.close)
        return claude


class LoginShellTest(RigTestCase):
    def test_login_shell_runs_the_real_claude_against_the_model(self):
        # The way the application starts agents: the person's login shell,
        # with nothing of ours in the environment but HOME.
        model, home = self.start([{"text": "Answered by the script."}])
        run = subprocess.run(["bash", "-l", "-i", "-c", "claude -p 'Say something.'"],
                             cwd=self.project, env={"HOME": home.path, "PATH": "/usr/bin:/bin"},
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.strip(), "Answered by the script.")
        self.assertEqual(len(model.requests("turn")), 1)

    def test_exports_reach_the_login_shell_verbatim(self):
        odd = "it's $HOME `id` \"quoted\" \\ end"
        _, home = self.start([], exports={"RIG_ODD": odd})
        run = subprocess.run(["bash", "-l", "-c", 'printf %s "$RIG_ODD"'], env={"HOME": home.path},
                             capture_output=True, text=True, timeout=30)
        self.assertEqual((run.stdout, run.stderr), (odd, ""))
        with self.assertRaisesRegex(ValueError, "not a variable name: 'A B'"):
            self.start([], exports={"A B": "x"})


class PrintModeTest(RigTestCase):
    SCRIPT = [
        {"text": "Writing the marker.",
         "tool_use": {"name": "Bash", "input": {"command": "echo hi > marker.txt && echo written",
                                                "description": "Write the marker"}}},
        {"text": "The marker is written."},
    ]

    def test_bash_call_is_asked_for_runs_and_reaches_the_model(self):
        model, home = self.start(self.SCRIPT)
        claude = self.start_print(home)
        claude.send_user("Write the marker.")
        ask = claude.next(lambda m: m["type"] == "control_request")
        self.assertEqual(ask["request"]["subtype"], "can_use_tool")
        self.assertEqual(ask["request"]["tool_name"], "Bash")
        self.assertFalse(os.path.exists(os.path.join(self.project, "marker.txt")),
                         "the command ran before it was allowed")
        claude.allow(ask)

        result = claude.next(lambda m: m["type"] == "result")
        self.assertFalse(result["is_error"], result)
        self.assertEqual(result["result"], "The marker is written.")
        with open(os.path.join(self.project, "marker.txt")) as f:
            self.assertEqual(f.read(), "hi\n")

        turns = model.requests("turn")
        self.assertEqual(len(turns), 2)
        self.assertEqual(model.requests("unscripted"), [])
        sent = turns[1]["body"]["messages"][-1]["content"]
        results = [b for b in sent if b.get("type") == "tool_result"]
        self.assertEqual([r["tool_use_id"] for r in results], ["toolu_rig_0_0"])
        self.assertIn("written", json.dumps(results[0]["content"]))
        self.assertFalse(results[0].get("is_error"))

        self.assertEqual(claude.close(), 0)
        transcripts = home.transcripts(self.project)
        self.assertEqual([os.path.basename(t) for t in transcripts], [result["session_id"] + ".jsonl"])
        with open(transcripts[0]) as f:
            self.assertIn("The marker is written.", f.read())


    def test_retried_error_then_thinking_in_a_slow_stream(self):
        model, home = self.start([
            {"error": "rate_limit", "retry_after": 1},
            {"thinking": "The user wants a greeting.", "text": "Slow hello.", "delay": 0.05},
        ])
        claude = self.start_print(home)
        claude.send_user("Hello?")
        result = claude.next(lambda m: m["type"] == "result")
        self.assertFalse(result["is_error"], result)
        self.assertEqual(result["result"], "Slow hello.")
        blocks = [b for m in claude.messages if m["type"] == "assistant" for b in m["message"]["content"]]
        self.assertIn({"type": "thinking", "thinking": "The user wants a greeting.",
                       "signature": "rig-signature"}, blocks)
        # The retry after the 429 was answered by the next turn.
        self.assertEqual([r["turn"] for r in model.requests("turn")], [0, 1])


    def test_sub_agent_plays_its_own_turns_beside_the_main_agent(self):
        model, home = self.start([
            {"tool_use": {"name": "Task", "input": {"description": "Look around", "prompt": "List the files.",
                                                    "subagent_type": "general-purpose"}}},
            {"subagent": True, "text": "The sub-agent found nothing."},
            {"text": "Waiting for the sub-agent."},
            {"text": "The sub-agent is done."},
        ])
        claude = self.start_print(home)
        claude.send_user("Look around with a sub-agent.")
        claude.next(lambda m: m["type"] == "result" and m["result"] == "The sub-agent is done.")
        by_turn = {r["turn"]: r for r in model.requests("turn")}
        self.assertEqual(sorted(by_turn), [0, 1, 2, 3])
        self.assertEqual(["x-claude-code-agent-id" in by_turn[i]["headers"] for i in range(4)],
                         [False, True, False, False])
        self.assertIn("List the files.", json.dumps(by_turn[1]["body"]["messages"]))


class TerminalTest(RigTestCase):
    def test_prompt_answers_a_typed_message(self):
        model, home = self.start([{"text": "Hello from the script."}])
        home.trust(self.project)
        term = rig.Terminal(home, self.project)
        self.addCleanup(term.close)
        term.wait_for("Claude Code")
        term.wait_for("for shortcuts")
        term.type("say hello")
        term.wait_for("say hello")
        term.type("\r")
        term.wait_for("Hello from the script.")
        # Claude Code's own side requests (the session title) took no turn.
        self.assertEqual(len(model.requests("turn")), 1)
        self.assertEqual(model.requests("unscripted"), [])


class ErrorTurnTest(RigTestCase):
    def test_error_turns_end_the_run_with_an_error_result(self):
        cases = [
            # (turn, words of the error result)
            ({"error": "authentication", "times": 100}, "Invalid API key"),
            ({"error": "usage_limit"}, "Credit balance is too low"),
        ]
        for turn, words in cases:
            with self.subTest(error=turn["error"]):
                # Claude Code retries a 401 ten times with growing waits.
                model, home = self.start([turn], exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
                claude = self.start_print(home)
                claude.send_user("Hello?")
                result = claude.next(lambda m: m["type"] == "result", timeout=60)
                self.assertTrue(result["is_error"], result)
                self.assertIn(words, result["result"])
                self.assertEqual(model.requests("unscripted"), [])


class ModelServerTest(unittest.TestCase):
    """What the scripted model answers to requests that are not the
    conversation's, straight over HTTP."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="claude-rig-model-")
        self.addCleanup(self.tmp.cleanup)
        self.model = rig.start_model([{"text": "The only turn."}], self.tmp.name)
        self.addCleanup(self.model.stop)

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.model.base_url + path, data=data, method=method,
                                     headers={"content-type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            raw = resp.read()
            return resp.status, json.loads(raw) if raw else None

    def test_requests_outside_the_conversation_take_no_turn(self):
        title = {"model": "m", "max_tokens": 10, "tools": [], "messages": [{"role": "user", "content": "x"}],
                 "output_config": {"format": {"type": "json_schema", "schema": {
                     "type": "object", "required": ["title", "done"],
                     "properties": {"title": {"type": "string"}, "done": {"type": "boolean"}}}}}}
        cases = [
            # (method, path, body, kind logged, check of the answer)
            ("POST", "/v1/messages?beta=true", title, "side",
             lambda a: self.assertEqual(json.loads(a["content"][0]["text"]),
                                        {"title": "Scripted session", "done": False})),
            ("POST", "/v1/messages", {"model": "m", "messages": [{"role": "user", "content": "x"}]}, "side",
             lambda a: self.assertEqual(a["content"], [{"type": "text", "text": "ok"}])),
            ("POST", "/v1/messages/count_tokens?beta=true", {"messages": [{"role": "user", "content": "x" * 400}]},
             "count_tokens", lambda a: self.assertGreater(a["input_tokens"], 50)),
            ("HEAD", "/", None, "probe", lambda a: None),
            ("GET", "/v1/models", None, "probe", lambda a: self.assertEqual(a, {})),
        ]
        for method, path, body, kind, check in cases:
            with self.subTest(kind=kind, path=path):
                status, answer = self.call(method, path, body)
                self.assertEqual(status, 200)
                check(answer)
                self.assertEqual(self.model.requests(None)[-1]["kind"], kind)
        conversation = {"model": "m", "tools": [{"name": "Bash"}], "messages": [{"role": "user", "content": "x"}]}
        self.assertEqual(self.call("POST", "/v1/messages", conversation)[1]["content"],
                         [{"type": "text", "text": "The only turn."}])
        # A used-up script answers at once, with a sentence that says why.
        self.assertEqual(self.call("POST", "/v1/messages", conversation)[1]["content"][0]["text"],
                         "the model script has no turn left")
        self.assertEqual([r["turn"] for r in self.model.requests("turn")], [0])
        self.assertEqual(len(self.model.requests("unscripted")), 1)

    def test_a_logged_request_being_written_is_not_read_half(self):
        self.call("HEAD", "/")
        with open(self.model.log_path, "a") as f:
            f.write('{"n": 2, "kind": "turn", "body": {"messages": [{"content": "hal')
        self.assertEqual([r["kind"] for r in self.model.requests(None)], ["probe"])

    def test_error_turn_answers_with_its_status_as_often_as_asked(self):
        self.model.stop()
        self.model = rig.start_model([{"error": "rate_limit", "retry_after": 2, "times": 2},
                                      {"error": "overloaded"}, {"text": "Through."}], self.tmp.name)
        conversation = {"model": "m", "tools": [{"name": "Bash"}], "messages": [{"role": "user", "content": "x"}]}
        seen = []
        for _ in range(3):
            with self.assertRaises(urllib.error.HTTPError) as ctx:
                self.call("POST", "/v1/messages", conversation)
            seen.append((ctx.exception.code, ctx.exception.headers.get("retry-after"),
                         json.loads(ctx.exception.read())["error"]["type"]))
        self.assertEqual(seen, [(429, "2", "rate_limit_error"), (429, "2", "rate_limit_error"),
                                (529, None, "overloaded_error")])
        self.assertEqual(self.call("POST", "/v1/messages", conversation)[1]["content"][0]["text"], "Through.")


class ScriptCheckTest(unittest.TestCase):
    def test_unplayable_scripts_are_refused_with_a_sentence(self):
        cases = [
            # (script, words of the sentence)
            ({"text": "hi"}, "a model script is a list of turns"),
            (["hi"], "turn 0 is not an object"),
            ([{"text": "ok"}, {"error": "teapot"}], "turn 1: unknown error 'teapot'"),
            ([{}], "turn 0 has no text, thinking, tool_use, content or error"),
            ([{"content": ["hi"]}], "turn 0: its content blocks must be objects with a type"),
            ([{"content": [{"text": "no type"}]}], "turn 0: its content blocks must be objects with a type"),
            ([{"content": [{"type": "image"}]}], "turn 0: unknown block type 'image'"),
            ([{"tool_use": {"input": {}}}], "turn 0: a tool_use needs the tool's name"),
            ([{"tool_use": ["Bash"]}], "turn 0: its content blocks must be objects with a type"),
            ([{"text": 5}], "turn 0: a text block needs its text as a string"),
            ([{"content": [{"type": "thinking"}]}], "turn 0: a thinking block needs its thinking as a string"),
        ]
        for script, words in cases:
            with self.subTest(script=script):
                with self.assertRaises(ValueError) as ctx:
                    rig.start_model(script, tempfile.gettempdir())
                self.assertIn(words, str(ctx.exception))


if __name__ == "__main__":
    if rig.claude_binary() is None:
        print("SKIP: Claude Code is not installed (scripts/setup.sh installs it into "
              f"{rig.AGENT_DIR}/node_modules)")
        sys.exit(SKIP)
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
