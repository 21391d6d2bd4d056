"""The Orchestrator's reading, organising, reminder, bus and knowledge tools
in the running application: the official MCP SDK reads the overview (fitted
to a lowered MAX_MCP_OUTPUT_TOKENS) and the project list; the real Claude
Code, driven by the scripted model, reads the overview, sets a reminder
(schedule.json holds it), makes a folder (workspace.json holds it) and
starts a worker that this computer refuses (she is told it did not start
and why, and its worktree and branch are gone again); and,
against the companion stand-in, posts to a shared project's vault bus (the
stand-in sees the post as her bus agent), reads the project's knowledge
and the logbook."""
import json
import os
import re
import subprocess
import shutil
import sys
import time
import unittest

from base import SessionTerminal, _Display, start_claude_world
import harness
from test_claude_launch import LISTEN_OUTPUT

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402
from test_tasks_page import STANDIN_DIR, TasksWorld  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SDK_CLIENT = os.path.join(HERE, "..", "mcp", "client.mjs")
SDK = os.path.join(HERE, "..", "mcp", "node_modules", "@modelcontextprotocol", "sdk")
COMPACT_NOTE = "Compact form: no file lists, recently closed conversations or directories, replies cut to one line."


def seed_workspace(home, project, folders=()):
    data = os.path.join(home, ".local", "share", "com.ondrel.workspace")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "workspace.json"), "w") as f:
        json.dump({"version": 1, "onboarded": True,
                   "projects": [{"root": project, "name": "tools-proj"}],
                   "folders": [{"id": f"f{i}", "name": n, "project": project} for i, n in enumerate(folders)]}, f)
    return data


def wait_file(path, needle, timeout=60):
    deadline = time.time() + timeout
    text = ""
    while time.time() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                text = f.read()
            if needle in text:
                return text
        time.sleep(0.3)
    raise AssertionError(f"{needle!r} not in {path}: {text[-2000:]}")


class ReadingToolsOverSdkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import tempfile
        import shutil
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-otools-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        home = os.path.join(cls.tmp, "home")
        cls.project = os.path.join(home, "work", "tools-proj")
        os.makedirs(cls.project)
        seed_workspace(home, cls.project, folders=["Backend"])
        cls.app = harness.App(_Display(), home=home)
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'")

    def sdk(self, tool, args=None, env=None):
        if not os.path.isdir(SDK):
            self.skipTest("the MCP SDK is not installed (scripts/setup.sh installs it)")
        e = dict(self.app.env)
        e.update(env or {})
        r = subprocess.run(["node", SDK_CLIENT, "stdio", harness.APP, tool, json.dumps(args or {})], env=e,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = json.loads(r.stdout)
        self.assertNotIn("error", seen)
        self.assertFalse(seen["call"].get("isError"), seen["call"])
        return json.loads(seen["call"]["content"][0]["text"])

    def test_the_overview_and_the_project_list_answer_from_the_app(self):
        overview = self.sdk("cloud_overview", env={"MAX_MCP_OUTPUT_TOKENS": "300"})
        self.assertEqual(overview["sessions"], [])
        self.assertNotIn("not_shown", overview)
        self.assertTrue(overview["more"].startswith(COMPACT_NOTE), overview["more"])
        self.assertEqual(overview["projects"], [{"name": "tools-proj", "authority": "organise", "priority": 2}])
        self.assertEqual(overview["folders"], [{"name": "Backend", "project": "tools-proj", "authority": "organise", "sessions": 0}])
        self.assertLessEqual(len(json.dumps(overview, separators=(",", ":"))), 300 * 4)

        projects = self.sdk("cloud_projects")
        self.assertEqual(projects["projects"][0]["root"], self.project)
        self.assertEqual([f["name"] for f in projects["projects"][0]["folders"]], ["Backend"])
        self.assertTrue(projects["resolution"].endswith("else the cloud's level (now organise)."))


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class OrchestratorToolsWithClaudeTest(unittest.TestCase):
    SCRIPT = [
        {"text": "Looking around.", "tool_use": {"name": "mcp__cloud__cloud_overview", "input": {}}},
        {"text": "Setting a reminder.", "tool_use": {"name": "mcp__cloud__cloud_remind", "input": {
            "text": "Check the release tests", "at": "in 20 min"}}},
        {"text": "Making a folder.", "tool_use": {"name": "mcp__cloud__cloud_folder", "input": {
            "action": "create", "name": "Review", "project": "tools-proj"}}},
        # A name no level has (an object's own property name) is refused
        # before the person is asked; the project is found by its name with
        # a trailing slash.
        {"text": "Widening my reach.", "tool_use": {"name": "mcp__cloud__cloud_project", "input": {
            "project": "tools-proj/", "authority": "toString"}}},
        # A Developer writes in a worktree of its own; without the companion
        # tool this computer cannot enforce its rights, so it is refused.
        {"text": "Starting a worker.", "tool_use": {"name": "mcp__cloud__cloud_start_session", "input": {
            "name": "Export", "cwd": "tools-proj", "prompt": "Add the export page", "role": "developer"}}},
        {"text": "All set."},
        {"text": "All set."},
    ]

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-otools-claude-")
        cls.project = os.path.join(cls.home.path, "work", "tools-proj")
        os.makedirs(cls.project, exist_ok=True)
        subprocess.run("git init -q -b main && git -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m one",
                       shell=True, cwd=cls.project, check=True)
        cls.data = seed_workspace(cls.home.path, cls.project)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'")
        cls.app.execute_async(LISTEN_OUTPUT)
        # Her registration with the companion is told once, in a toast of its
        # own, whenever it has run; the Undo toast below must not race it.
        cls.app.execute_async("const done = arguments[arguments.length - 1]; window.__registration = [];"
                              "window.__ondrel_ipc.listen('queen-registration', p => window.__registration.push(p))"
                              ".then(() => done(1));")

    def turns(self):
        return self.model.requests("turn")

    def wait_body(self, needle, timeout=150):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(needle in str(r["body"]) for r in self.turns()):
                return
            time.sleep(0.3)
        self.fail(f"{needle!r} never reached the model: {[str(r['body'])[-400:] for r in self.turns()]}")

    def grid(self, sid):
        return self.app.execute(
            "return document.querySelector(`.shell-term[data-id=\"${arguments[0]}\"] .xterm-rows`)?.textContent || '';", sid)

    def git(self, *args):
        return subprocess.run(["git", "-C", self.project, *args], capture_output=True, text=True, check=True).stdout

    def test_she_reads_sets_a_reminder_makes_a_folder_and_hears_a_refused_start(self):
        self.app.click("#side-new")
        queen = self.app.wait_for("document.querySelector('[data-queen-session]')?.dataset.queenSession", timeout=30)
        deadline = time.time() + 90
        while time.time() < deadline and "for shortcuts" not in (self.app.execute(
                "return (window.__pty[arguments[0]] || '') + "
                "(document.querySelector(`.shell-term[data-id=\"${arguments[0]}\"] .xterm-rows`)?.textContent || '');",
                queen) or ""):
            time.sleep(0.3)
        # Her deny list names all six tools; this Claude Code lacks one, warns
        # of it and starts all the same.
        grid = self.grid(queen)
        self.assertIn("for shortcuts", grid)
        self.assertIn("Deny rule MultiEdit matches no tool", grid)
        before = len(self.turns())
        self.assertIn("ok", self.app.invoke("write_pty", {"id": queen, "data": "Get organised."}))
        deadline = time.time() + 90
        while time.time() < deadline and len(self.turns()) == before:
            self.assertIn("ok", self.app.invoke("write_pty", {"id": queen, "data": "\r"}))
            time.sleep(1.5)

        # The overview's answer, then the reminder's, reach the model.
        self.wait_body("need_you")
        self.wait_body("Check the release tests")
        schedule = json.loads(wait_file(os.path.join(self.data, "schedule.json"), "Check the release tests"))
        mine = [t for t in schedule["triggers"] if t["owner"] == "queen"]
        self.assertEqual(len(mine), 1)
        self.assertEqual((mine[0]["when"]["kind"], mine[0]["conversation"]), ("once", "cloud"))
        self.assertTrue(any(t.get("key") == "consolidation.weekly" for t in schedule["triggers"]))

        # The Scheduled card beside her conversation lists it before the
        # weekly job; removing it waits for Undo.
        self.app.wait_for("window.__registration.some(p => !['pending', 'removing'].includes(p.state))", timeout=90)
        self.app.show_inspector()
        self.app.wait_for("[...document.querySelectorAll('#insp-scheduled .ui-row-t')].map(e => e.textContent).join('|')"
                          " === 'Check the release tests|Weekly clean-up'", timeout=30)
        self.app.execute("document.querySelector('#insp-scheduled [aria-label=\"Remove reminder\"]').click();")
        self.app.wait_for("[...document.querySelectorAll('#insp-scheduled .ui-row-t')].length === 1")
        self.app.wait_for(harness.toast_shown('Reminder removed.'))
        self.app.execute("[...document.querySelectorAll('.ui-toast button')].find(b => b.textContent.includes('Undo')).click();")
        self.app.wait_for("[...document.querySelectorAll('#insp-scheduled .ui-row-t')].length === 2")

        self.wait_body("already_existed")
        self.wait_body("authority is observe, organise or execute.")
        self.assertFalse(any(p.get("level") for p in json.loads(
            wait_file(os.path.join(self.data, "workspace.json"), '"Review"')).get("projects", [])))
        workspace = json.loads(wait_file(os.path.join(self.data, "workspace.json"), '"Review"'))
        self.assertEqual([(f["name"], f["project"]) for f in workspace["folders"]], [("Review", self.project)])
        self.app.screenshot("orchestrator-tools-folder")
        # The logbook hears of the new folder once the list's saves settle.
        deadline = time.time() + 40
        made = []
        while time.time() < deadline and not made:
            r = self.app.invoke("logbook_query", {"kind": "folder.", "limit": 10})
            made = [e.get("folder") for e in r.get("ok", {}).get("events", []) if e.get("kind") == "folder.created"]
            time.sleep(0.3)
        self.assertEqual(made, ["Review"], r)

        # The refused worker: she hears the start's own refusal as it is;
        # its worktree and branch are gone; no session is listed for it.
        refusal = "Role rights are on, but the Ondrel on this computer has no ondrel hook rights"
        self.wait_body(refusal)
        told = next(str(r["body"]) for r in self.turns() if refusal in str(r["body"]))
        self.assertNotIn("worktree and branch", told)
        self.assertNotIn("Export was not started", told)
        self.assertFalse(any(re.search(r'started\\+":\s*\\+"Export', json.dumps(r["body"])) for r in self.turns()))
        self.assertEqual(self.git("branch", "--list", "feat/*"), "")
        self.assertEqual(len(self.git("worktree", "list", "--porcelain").split("worktree ")) - 1, 1, self.git("worktree", "list"))
        self.assertFalse(os.path.exists(self.project + "-wt") and os.listdir(self.project + "-wt"))
        self.app.wait_for("![...document.querySelectorAll('#side-sessions [data-session]')].some(e => e.textContent.includes('Export'))")
        self.assertFalse(any(s.get("name") == "Export" for s in json.loads(
            wait_file(os.path.join(self.data, "workspace.json"), '"Review"')).get("sessions", [])))
        deadline = time.time() + 60
        while time.time() < deadline and "All set." not in self.grid(queen):
            time.sleep(0.3)
        self.assertIn("All set.", self.grid(queen))
        self.app.screenshot("orchestrator-tools-refused-start")


@unittest.skipUnless(rig.claude_binary() and os.path.exists(os.path.join(STANDIN_DIR, "ondrel")),
                     "Claude Code or the stand-in is not installed")
class OrchestratorTeamToolsWithClaudeTest(SessionTerminal, unittest.TestCase):
    SCRIPT = [
        {"text": "Asking the team.", "tool_use": {"name": "mcp__cloud__cloud_post", "input": {
            "project": "app", "text": "Is the release branch frozen?", "kind": "Question"}}},
        {"text": "Checking what we know.", "tool_use": {"name": "mcp__cloud__cloud_knowledge", "input": {
            "project": "~/work/app", "query": "port"}}},
        {"text": "And what happened.", "tool_use": {"name": "mcp__cloud__cloud_history", "input": {"since": "1h"}}},
        {"text": "All set."},
        {"text": "All set."},
    ]

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-otools-team-")
        cls.world = TasksWorld()
        cls.world.seed(cls.home.path)
        cls.world.scenario()
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        cls.app.execute_async(LISTEN_OUTPUT)

    def turns(self):
        return self.model.requests("turn")

    def wait_body(self, needle, timeout=150):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(needle in json.dumps(r["body"]) for r in self.turns()):
                return
            time.sleep(0.3)
        self.fail(f"{needle!r} never reached the model: {[json.dumps(r['body'])[-600:] for r in self.turns()]}")

    def standin_log(self, key):
        try:
            with open(os.path.join(self.world.data, "standin.log")) as f:
                return [json.loads(line)[key] for line in f if f'"{key}"' in line]
        except FileNotFoundError:
            return []

    def test_she_posts_to_the_vault_bus_and_reads_knowledge_and_history(self):
        self.app.click("#side-new")
        queen = self.app.wait_for("document.querySelector('[data-queen-session]')?.dataset.queenSession", timeout=30)
        # She is on the bus as agent "orch-1"; the team has not taken a
        # person's message yet, so the post stays on this computer.
        self.world.scenario(
            agents=[{"agent_id": "orch-1", "app_session_id": queen, "status": "active"}],
            bus_post={"kind": "bus.post", "ids": ["msg-1"], "cloud": {"state": "queued", "reason": "awaiting_cloud"}},
            knowledge_seed={self.world.shared: [
                {"category": "fact", "key": "port", "value": "The API listens on port 8080", "changed_at": "2026-01-01"}]})
        self.wait_prompt(queen)
        before = len(self.turns())
        self.assertIn("ok", self.app.invoke("write_pty", {"id": queen, "data": "Ask the team."}))
        deadline = time.time() + 90
        while time.time() < deadline and len(self.turns()) == before:
            self.assertIn("ok", self.app.invoke("write_pty", {"id": queen, "data": "\r"}))
            time.sleep(1.5)

        self.wait_body("Not delivered yet: your team has not received it.")
        posts = self.standin_log("bus_post")
        self.assertEqual(len(posts), 1, posts)
        self.assertEqual((posts[0]["as"], posts[0]["to"], posts[0]["category"], posts[0]["message"], posts[0]["session_id"]),
                         ("orch-1", ["#team/app"], "question", "Is the release branch frozen?", queen))
        self.assertEqual(os.path.realpath(posts[0]["project_root"]), os.path.realpath(self.world.shared))

        self.wait_body("The API listens on port 8080")
        # The history's answer: its range note and the day's episodes field.
        self.wait_body("since_utc")
        self.app.screenshot("orchestrator-team-tools")


if __name__ == "__main__":
    unittest.main()


class LingeringHolderTest(unittest.TestCase):
    """A worker start on a branch whose worktree another session still holds
    (its holder names a terminal session that runs on, with no session of
    this app behind it): the start is refused, the notice offers "Clear
    lingering holder…", and giving the worktree back ends that terminal
    session and frees the worktree."""
    BRANCH = "feat/held"
    SCRIPT = [
        {"text": "Starting a worker.", "tool_use": {"name": "mcp__cloud__cloud_start_session", "input": {
            "name": "Held", "cwd": "tools-proj", "prompt": "Fix the parser", "role": "developer", "branch": BRANCH}}},
        {"text": "Noted."},
        {"text": "Noted."},
    ]

    @classmethod
    def setUpClass(cls):
        if not shutil.which("tmux"):
            raise unittest.SkipTest("tmux is not installed")
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-holder-")
        cls.project = os.path.join(cls.home.path, "work", "tools-proj")
        os.makedirs(cls.project, exist_ok=True)
        git = "git -c user.name=t -c user.email=t@example.com"
        subprocess.run(f"git init -q -b main && {git} commit -q --allow-empty -m one && "
                       f"git worktree add -q -b {cls.BRANCH} ../tools-proj-wt/held",
                       shell=True, cwd=cls.project, check=True)
        # The session that held it left its terminal session running on the
        # application's terminal server.
        cls.tmux = f"cloud-e2e{os.getpid()}"
        subprocess.run(["tmux", "-L", "cloud", "new-session", "-d", "-s", cls.tmux, "sleep", "600"], check=True)
        cls.addClassCleanup(subprocess.run, ["tmux", "-L", "cloud", "kill-session", "-t", f"={cls.tmux}"],
                            capture_output=True)
        cls.holder = os.path.join(cls.project, ".git", "worktrees", "held", "ondrel-holder")
        with open(cls.holder, "w") as f:
            f.write(f"session=ghost-1\nname=Ghost\napp=\npid=\npstart=\ntmux=cloud:{cls.tmux}\nat=1700000000\nmade=\n")
        seed_workspace(cls.home.path, cls.project)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'")
        # Her registration with the companion is told in a toast of its own,
        # which would take the place of the refusal's notice.
        cls.app.execute_async("const done = arguments[arguments.length - 1]; window.__registration = [];"
                              "window.__ondrel_ipc.listen('queen-registration', p => window.__registration.push(p))"
                              ".then(() => done(1));")

    def turns(self):
        return self.model.requests("turn")

    def test_the_refused_start_offers_to_clear_the_lingering_holder(self):
        app = self.app
        app.click("#side-new")
        queen = app.wait_for("document.querySelector('[data-queen-session]')?.dataset.queenSession", timeout=30)
        deadline = time.time() + 90
        while time.time() < deadline and "for shortcuts" not in (app.execute(
                "return document.querySelector(`.shell-term[data-id=\"${arguments[0]}\"] .xterm-rows`)?.textContent || '';",
                queen) or ""):
            time.sleep(0.3)
        app.wait_for("window.__registration.some(p => !['pending', 'removing'].includes(p.state))", timeout=90)
        before = len(self.turns())
        self.assertIn("ok", app.invoke("write_pty", {"id": queen, "data": "Start the parser work."}))
        deadline = time.time() + 90
        while time.time() < deadline and len(self.turns()) == before:
            self.assertIn("ok", app.invoke("write_pty", {"id": queen, "data": "\r"}))
            time.sleep(1.5)

        notice = "[...document.querySelectorAll('.ui-toast')].find(t => t.textContent.includes('is held by Ghost'))"
        app.wait_for(f"!!{notice}", timeout=150)
        self.assertIn("still runs there; a session writes only its own.", app.execute(f"return {notice}.textContent;"))
        act = f"[...{notice}.querySelectorAll('[data-act]')]"
        self.assertEqual(app.execute(f"return {act}.map(b => b.textContent);"), ["Clear lingering holder…"])
        app.execute(f"{act}[0].click();")
        ask = "[...document.querySelectorAll('.ui-toast')].find(t => t.textContent.includes('Give the worktree back?'))"
        app.wait_for(f"!!{ask}", timeout=30)
        self.assertIn(f"Ghost still holds this worktree. Its terminal session {self.tmux} still runs without a session "
                      "in this app; it ends now.", app.execute(f"return {ask}.textContent;"))
        app.screenshot("holder-give-back")
        app.execute(f"[...{ask}.querySelectorAll('[data-act]')].find(b => b.textContent === 'Give it back').click();")
        app.wait_for("[...document.querySelectorAll('.ui-toast')].some(t => t.textContent.includes("
                     "'The worktree is free again; start the session again.'))", timeout=30)
        self.assertFalse(os.path.exists(self.holder))
        alive = subprocess.run(["tmux", "-L", "cloud", "has-session", "-t", f"={self.tmux}"], capture_output=True)
        self.assertNotEqual(alive.returncode, 0)
        # She was told the start was refused, and why.
        self.assertTrue(any("is held by Ghost" in str(r["body"]) for r in self.turns()))
