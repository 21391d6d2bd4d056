"""Claude Code's hooks in the real application: the hook lines of the
written claude-hooks.json are run as Claude Code runs them (bash, the hook's
JSON on standard input, the session's key in ONDREL_WS_SESSION) inside a
session the application started, and the page sees each post as an
"agent-event", in order. A process outside the session that posts under its
name is not heard."""
import json
import os
import shlex
import shutil
import signal
import sys
import subprocess
import tempfile
import time
import unittest

from base import BootedTestCase, _Display
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

SESSION = "e2e-hooks-1"

# Hook inputs shaped as Claude Code sends them, in the order of one turn.
TURN = [
    {"hook_event_name": "SessionStart", "source": "startup"},
    {"hook_event_name": "UserPromptSubmit", "prompt": "list the files"},
    {"hook_event_name": "PreToolUse", "tool_name": "Bash", "tool_use_id": "toolu_1",
     "tool_input": {"command": "ls"}},
    {"hook_event_name": "PermissionRequest", "tool_name": "Bash", "tool_input": {"command": "ls"}},
    {"hook_event_name": "PostToolUse", "tool_name": "Bash", "tool_use_id": "toolu_1",
     "tool_input": {"command": "ls"}, "tool_response": {"stdout": "a\nb"}},
    {"hook_event_name": "SubagentStart", "agent_id": "x"},
    {"hook_event_name": "SubagentStop", "agent_id": "x"},
    {"hook_event_name": "Notification", "notification_type": "idle_prompt", "message": "waiting"},
    {"hook_event_name": "Stop", "last_assistant_message": "Two files."},
    {"hook_event_name": "SessionEnd", "reason": "other"},
]
TYPES = ["session_start", "turn_start", "tool_start", "needs_permission", "tool_end", "notice", "notice",
         "notice", "turn_end", "exit"]


def hook_settings(app):
    with open(os.path.join(app.data_dir, "claude-hooks.json")) as f:
        return json.load(f)


def hook_line(settings, event, group=0):
    """The command of one hook group, exactly as written for Claude Code."""
    return settings["hooks"][event][group]["hooks"][0]["command"]


def hook_timeout(settings, event, group=0):
    """The seconds Claude Code gives that hook before it counts as failed."""
    return settings["hooks"][event][group]["hooks"][0]["timeout"]


def run_hook(line, payload, session=SESSION, folder=None, env=None):
    """Runs a hook line as Claude Code does; gives (exit code, output, seconds)."""
    e = dict(env or os.environ)
    e["ONDREL_WS_SESSION"] = session
    started = time.monotonic()
    r = subprocess.run(["bash", "-c", line], input=json.dumps(payload), env=e, cwd=folder,
                       capture_output=True, text=True, timeout=700)
    return r.returncode, r.stdout, time.monotonic() - started


def run_in_session(app, sid, folder, commands, timeout=120):
    """Starts a shell session `sid` in `folder` and runs the shell commands
    there, one after another; gives each one's exit code."""
    script = os.path.join(folder, f".{sid}.sh")
    done = os.path.join(folder, f".{sid}.codes")
    with open(script, "w") as f:
        for c in commands:
            f.write(f"{c}\necho $? >> {done}\n")
        f.write(f"echo end >> {done}\n")
    ok = app.invoke("spawn_session", {"id": sid, "kind": "shell", "cwd": folder, "resume": False,
                                      "cols": 120, "rows": 36})
    assert "ok" in ok, ok
    assert "ok" in app.invoke("write_pty", {"id": sid, "data": f"bash {script}\r"})
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(done) and open(done).read().endswith("end\n"):
            break
        time.sleep(0.05)
    app.invoke("kill_pty", {"id": sid})
    with open(done) as f:
        return [int(x) for x in f.read().split()[:-1]]


def listen_agent_events(app):
    """Collects every "agent-event" the page gets in window.__agentEvents."""
    app.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__agentEvents = [];"
        "window.__ondrel_ipc.listen('agent-event', p => window.__agentEvents.push(p)).then(() => done(1));")


class HookPostsTest(BootedTestCase):
    app_env = {"SHELL": "/bin/bash"}

    def test_hook_lines_reach_the_page_as_agent_events_in_order(self):
        settings = hook_settings(self.app)
        listen_agent_events(self.app)
        folder = os.path.join(self.app.home, "project")
        os.makedirs(folder, exist_ok=True)
        # Another process posts under the session's name first: not heard.
        forged = dict(TURN[1], session_id="c1a2", cwd=folder, transcript_path="/dev/null")
        self.assertEqual(run_hook(hook_line(settings, "UserPromptSubmit"), forged, folder=folder)[:2], (0, ""))
        commands = []
        for i, payload in enumerate(TURN):
            event = payload["hook_event_name"]
            full = dict(payload, session_id="c1a2", cwd=folder, transcript_path="/dev/null")
            with open(os.path.join(folder, f".hook{i}.json"), "w") as f:
                json.dump(full, f)
            commands.append(f"bash -c {shlex.quote(hook_line(settings, event))} < .hook{i}.json > .hook{i}.out")
        # The overlap check before an edit answers nothing yet and lets the edit go.
        with open(os.path.join(folder, ".overlap.json"), "w") as f:
            json.dump({"hook_event_name": "PreToolUse", "tool_name": "Edit"}, f)
        commands.append(f"bash -c {shlex.quote(hook_line(settings, 'PreToolUse', 1))} < .overlap.json > .overlap.out")
        codes = run_in_session(self.app, SESSION, folder, commands)
        self.assertEqual(codes, [0] * len(commands))
        for i in range(len(TURN)):
            self.assertEqual(open(os.path.join(folder, f".hook{i}.out")).read(), "", i)
        self.assertEqual(open(os.path.join(folder, ".overlap.out")).read(), "")

        self.app.wait_for(f"window.__agentEvents.length >= {len(TURN)}")
        time.sleep(0.3)
        got = self.app.execute("return window.__agentEvents;")
        self.assertEqual([g["event"]["type"] for g in got], TYPES)
        for g in got:
            self.assertEqual((g["ws_session"], g["agent_session_id"], g["agent"], g["driver"]),
                             (SESSION, "c1a2", "claude", "claude-pty"))
            self.assertEqual(g["raw"]["ws_session"], SESSION)
        self.assertEqual(got[2]["event"], {"type": "tool_start", "id": "toolu_1", "name": "Bash", "title": None,
                                           "input": {"command": "ls"}})
        self.assertEqual(got[3]["event"]["detail"], "ls")
        self.assertEqual(got[8]["event"], {"type": "turn_end", "summary": "Two files.", "stop_reason": None})

    def test_files_name_the_port_and_keep_the_token_private(self):
        data = self.app.data_dir
        with open(os.path.join(data, "agent-endpoint.json")) as f:
            endpoint = json.load(f)
        # One curl configuration per route.
        curls = {name.split(".")[0]: name for name in os.listdir(data) if name.endswith(".curl")}
        self.assertEqual(sorted(curls), ["hook-overlap", "hook-permit", "hook-post"], curls)
        with open(os.path.join(data, curls["hook-post"])) as f:
            url = f.read()
        self.assertTrue(url.startswith(f'url = "http://127.0.0.1:{endpoint["port"]}/hook/'), url)
        token = url.split("/hook/")[1].split('"')[0]
        for name in ["agent-endpoint.json", "agent-token", *curls.values()]:
            self.assertEqual(os.stat(os.path.join(data, name)).st_mode & 0o777, 0o600, name)
        for name in ["claude-hooks.json", "queen-hooks.json"]:
            with open(os.path.join(data, name)) as f:
                self.assertNotIn(token, f.read(), name)
        self.assertFalse(os.path.exists(os.path.join(data, "hook-token")))
        # The Orchestrator's folder is as private as the rest.
        self.assertEqual(os.stat(os.path.join(data, "queen")).st_mode & 0o777, 0o700)


class StoppedApplicationTest(BootedTestCase):
    def test_every_hook_line_ends_well_within_its_limit_when_nothing_listens(self):
        settings = hook_settings(self.app)
        queen = json.load(open(os.path.join(self.app.data_dir, "queen-hooks.json")))
        # Each ends before Claude Code would give up on it (its curl stops
        # sooner still), however slow the machine.
        lines = [(hook_line(s, event, group), hook_timeout(s, event, group))
                 for s, event, group in ((settings, "Stop", 0), (settings, "PreToolUse", 1), (queen, "PreToolUse", 1))]
        pid = self.app.app_pid()
        os.kill(pid, signal.SIGKILL)
        def running():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] != "Z"
            except OSError:  # already reaped, also while being read
                return False
        deadline = time.time() + 20
        while time.time() < deadline and running():
            time.sleep(0.05)
        for line, limit in lines:
            code, out, seconds = run_hook(line, {"hook_event_name": "Stop"})
            self.assertEqual((code, out), (0, ""), line)
            self.assertLess(seconds, limit, line)


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class RealClaudeCodeTest(unittest.TestCase):
    """The real Claude Code, run with the application's hook settings against
    the scripted model: its own hooks reach the receiver and the page sees
    one agent event per post, in order."""

    SCRIPT = [
        {"text": "Looking.", "tool_use": {"name": "Bash", "input": {"command": "echo hi > marker.txt",
                                                                   "description": "Write the marker"}}},
        {"text": "The marker is written."},
    ]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-claude-")
        cls.model = rig.start_model(cls.SCRIPT, cls.tmp)
        cls.home = rig.ClaudeHome(cls.model, root=cls.tmp)
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=cls.home.path)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'")

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.model.stop()
        cls.home.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_a_turn_with_a_bash_call_reaches_the_page(self):
        listen_agent_events(self.app)
        folder = os.path.join(self.home.path, "project")
        os.makedirs(folder, exist_ok=True)
        settings = os.path.join(self.app.data_dir, "claude-hooks.json")
        # Claude Code runs in a session's terminal, as the application starts it.
        line = (f". \"$HOME/.rig/env.sh\"; {shlex.quote(rig.claude_binary())} -p 'Write the marker.' "
                f"--settings {shlex.quote(settings)} --allowedTools Bash > .claude.out 2> .claude.err")
        codes = run_in_session(self.app, SESSION, folder, [line], timeout=180)
        self.assertEqual(codes, [0], open(os.path.join(folder, ".claude.err")).read())
        self.assertIn("The marker is written.", open(os.path.join(folder, ".claude.out")).read())
        self.assertTrue(os.path.exists(os.path.join(folder, "marker.txt")))

        self.app.wait_for("window.__agentEvents.some(e => e.event.type === 'exit')", timeout=60)
        got = self.app.execute("return window.__agentEvents;")
        types = [g["event"]["type"] for g in got]
        self.assertEqual(types, ["session_start", "turn_start", "tool_start", "tool_end", "turn_end", "exit"])
        ids = {g["agent_session_id"] for g in got}
        self.assertEqual(len(ids), 1, ids)
        for g in got:
            self.assertEqual((g["ws_session"], g["agent"], g["driver"]), (SESSION, "claude", "claude-pty"))
        self.assertEqual(got[2]["event"]["name"], "Bash")
        self.assertEqual(got[2]["event"]["input"]["command"], "echo hi > marker.txt")
        self.assertEqual(got[4]["event"]["summary"], "The marker is written.")
