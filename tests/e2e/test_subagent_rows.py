"""A Claude Code session's sub-agents in the session list: the sub-agent
files are written as Claude Code writes them beside the session's
transcript; once the session is shown, its running sub-agent is listed under
its row ("Subagents of Alpha", with its model, state and a tooltip of kind,
step and step count), and a click on that row opens the sub-agent's own
conversation in the session's chat, with its own launches as cards and a
way back. In a split the second half does the same under its own terminal,
and the first half's conversation stays as it was; the session panel's
Results section shows the large results of the half with the keys. A
session in Claude Code's stream mode opens its sub-agent beside its chat,
and the Orchestrator's own conversation follows its sub-agents as well, so
that their cards open."""
import datetime
import json
import os
import re
import shutil
import tempfile
import unittest

import harness
from base import _Display, saved_workspace

ALPHA = "5a0e2b1d-0c39-4b4a-8d7e-6f5a4b3c2d1e"
CONV = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f"
BETA = "6b1f3c2e-1d4a-4c5b-9e7f-7a6b5c4d3e2f"
BETA_CONV = "4d5e6f70-8b9c-4dae-9f10-2b3c4d5e6f70"
AGENT = "a1b2c3d4e5"


def make_home(cls, prefix):
    """A home with a quiet login shell and a project folder "proj"; the time stamp for transcript lines."""
    root = tempfile.mkdtemp(prefix=prefix)
    cls.addClassCleanup(shutil.rmtree, root, ignore_errors=True)
    home = os.path.join(root, "home")
    cwd = os.path.join(home, "proj")
    os.makedirs(cwd)
    for name in (".bash_profile", ".profile"):
        with open(os.path.join(home, name), "w") as f:
            f.write("PS1='$ '\n")
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")
    return root, home, cwd, stamp


class SubagentRowsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root, home, cwd, stamp = make_home(cls, "ondrel-e2e-subagents-")
        folder = os.path.join(home, ".claude", "projects", re.sub(r"[^A-Za-z0-9]", "-", cwd))
        subagents = os.path.join(folder, CONV, "subagents")
        os.makedirs(subagents)
        with open(os.path.join(folder, f"{CONV}.jsonl"), "w") as f:
            for line in (
                {"type": "user", "timestamp": stamp, "uuid": "u1",
                 "message": {"role": "user", "content": "Count the files, with a helper."}},
                {"type": "assistant", "timestamp": stamp, "uuid": "a1",
                 "message": {"role": "assistant", "content": [
                     {"type": "tool_use", "id": "toolu_1", "name": "Task",
                      "input": {"description": "Count files", "subagent_type": "Explore"}}]}},
            ):
                f.write(json.dumps(line) + "\n")
        with open(os.path.join(folder, f"{BETA_CONV}.jsonl"), "w") as f:
            for line in (
                {"type": "user", "timestamp": stamp, "uuid": "b1",
                 "message": {"role": "user", "content": "Beta's own question."}},
                {"type": "assistant", "timestamp": stamp, "uuid": "b2",
                 "message": {"role": "assistant", "content": [
                     {"type": "tool_use", "id": "toolu_b1", "name": "Bash", "input": {"command": "cat build.log"}}]}},
                {"type": "user", "timestamp": stamp, "uuid": "b3",
                 "message": {"role": "user", "content": [
                     {"type": "tool_result", "tool_use_id": "toolu_b1", "content": "y" * 5000}]}},
            ):
                f.write(json.dumps(line) + "\n")
        with open(os.path.join(subagents, f"agent-{AGENT}.meta.json"), "w") as f:
            json.dump({"toolUseId": "toolu_1", "description": "Count files", "agentType": "Explore",
                       "model": "haiku"}, f)
        with open(os.path.join(subagents, f"agent-{AGENT}.jsonl"), "w") as f:
            for line in (
                {"type": "user", "timestamp": stamp, "isSidechain": True, "uuid": "s1",
                 "message": {"role": "user", "content": "Count the files in proj."}},
                {"type": "assistant", "timestamp": stamp, "isSidechain": True, "uuid": "s1b",
                 "message": {"role": "assistant", "content": [
                     {"type": "tool_use", "id": "toolu_3", "name": "Task",
                      "input": {"description": "Look deeper"}}]}},
                {"type": "assistant", "timestamp": stamp, "isSidechain": True, "uuid": "s2",
                 "message": {"role": "assistant", "content": [
                     {"type": "tool_use", "id": "toolu_2", "name": "Bash", "input": {"command": "ls | wc -l"}}]}},
                {"type": "assistant", "timestamp": stamp, "isSidechain": True, "uuid": "s3",
                 "message": {"role": "assistant", "content": [{"type": "text", "text": "There are 3 files."}]}},
            ):
                f.write(json.dumps(line) + "\n")
        data = os.path.join(home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [], "termViews": True,
                       "sessions": [{"id": ALPHA, "name": "Alpha", "kind": "agent", "agent": "claude",
                                     "cwd": cwd, "claudeSessionId": CONV},
                                    {"id": BETA, "name": "Beta", "kind": "agent", "agent": "claude",
                                     "cwd": cwd, "claudeSessionId": BETA_CONV}]}, f)
        cls.app = harness.App(_Display(), home=home,
                              env={"SHELL": "/bin/bash", "CLAUDE_CONFIG_DIR": os.path.join(home, ".claude")})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'")

    def test_the_running_subagent_is_listed_under_its_session_and_opens(self):
        app = self.app
        app.click(f"#side-sessions [data-session='{ALPHA}']")
        app.wait_for("!document.getElementById('view-session').hidden")
        rows = f"#side-sessions [data-subagent-of='{ALPHA}']"
        app.wait_for(f"document.querySelector(\"{rows}\") !== null", timeout=30)
        group = app.execute(f"return document.querySelector(\"{rows}\").closest('[role=group]').getAttribute('aria-label');")
        self.assertEqual(group, "Subagents of Alpha")
        self.assertEqual(app.execute(f"return document.querySelector(\"{rows} .ui-row-t\").textContent;"), "Count files")
        self.assertEqual(app.execute(f"return document.querySelector(\"{rows} .ui-row-s\").textContent;"),
                         "haiku · working")
        self.assertEqual(app.execute(f"return document.querySelector(\"{rows}\").title;"),
                         "Explore · haiku\nBash ls | wc -l\n2 steps")
        app.screenshot("subagent-rows")
        # The side list redraws as the transcript is read; a click on a replaced row is lost.
        app.click_until(rows, "document.querySelector('#conv-pane:not([hidden])')?.textContent.includes('There are 3 files.')",
                        timeout=15, attempts=3)
        app.wait_for("!!document.querySelector('#conv-pane [data-conv=back]')")
        # The sub-agent's own launches are drawn as cards too.
        self.assertIn("Look deeper", app.text_content("#conv-pane .conv-agent"))
        app.screenshot("subagent-conversation")
        app.click("#conv-pane [data-conv=back]")
        app.wait_for("document.querySelector('#conv-pane:not([hidden])')?.textContent"
                     ".includes('Count the files, with a helper.')", timeout=30)
        # From another view the row selects its session and opens the sub-agent there.
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.click(rows)
        app.wait_for("!document.getElementById('view-session').hidden")
        app.wait_for("document.querySelector('#conv-pane:not([hidden])')?.textContent.includes('There are 3 files.')",
                     timeout=30)

    def test_the_second_half_of_a_split_opens_its_subagent_under_itself(self):
        app = self.app
        first, second = ".conv-pane[data-half='0']", ".conv-pane[data-half='1']"

        def shows(pane, words):
            return (f"(p => !!p && !p.hidden && p.textContent.includes({json.dumps(words)}))"
                    f"(document.querySelector(\"{pane}\"))")

        def keys(k):
            app.execute("document.activeElement?.blur?.();")
            app.key(k)

        for sid, name in ((ALPHA, "Alpha"), (BETA, "Beta")):
            app.click_until(f"#side-sessions [data-session='{sid}']",
                            f"document.querySelector('#sess-head .sess-name')?.textContent === '{name}'")
        # Ctrl+D: Beta keeps the first half, Alpha takes the second; each
        # conversation lies under its own half.
        keys("ctrl+d")
        app.wait_for("document.querySelectorAll('.shell-term:not([hidden])[data-half]').length === 2")
        app.wait_for(shows(first, "Beta's own question.") + " && " + shows(second, "Count the files, with a helper."),
                     timeout=30)
        # The session panel's Results section follows the half with the keys:
        # Beta's large result, then none for Alpha.
        section = "(s => !!s && !s.hidden && {})(document.getElementById('insp-results'))"
        app.click("#tb-insp")
        app.wait_for(section.format("s.querySelectorAll('.conv-res').length === 1"
                                    " && s.querySelector('.conv-res').textContent.includes('cat build.log')"), timeout=30)
        # The second half switches to its terminal alone and back; the first stays.
        keys("ctrl+d")
        app.wait_for("document.querySelector('.shell-term.has-keys')?.dataset.id === '" + ALPHA + "'")
        app.wait_for(section.format("!s.querySelector('.conv-res')"
                                    " && s.querySelector('.ui-sec-c')?.textContent === '0'"), timeout=30)
        app.click("#tb-insp")
        keys("ctrl+slash")
        app.wait_for(f"document.querySelector(\"{second}\").hidden")
        self.assertTrue(app.execute(f"return {shows(first, 'Beta' + chr(39) + 's own question.')};"))
        keys("ctrl+slash")
        app.wait_for(shows(second, "Count the files, with a helper."))

        # Its card opens the sub-agent's conversation in the second half alone.
        app.wait_for(f"!!document.querySelector(\"{second} .conv-agent[data-agent]\")", timeout=30)
        app.click(f"{second} .conv-agent[data-agent]")
        app.wait_for(shows(second, "There are 3 files.") + f" && !!document.querySelector(\"{second} [data-conv=back]\")",
                     timeout=30)
        self.assertTrue(app.execute(f"return {shows(first, 'Beta' + chr(39) + 's own question.')}"
                                    f" && !document.querySelector(\"{first} [data-conv=back]\");"))
        app.screenshot("subagent-split")
        app.click(f"{second} [data-conv=back]")
        app.wait_for(shows(second, "Count the files, with a helper."), timeout=30)

        # The first half keeps to its terminal; the split stores each half's mode.
        keys("ctrl+d")
        app.wait_for("document.querySelector('.shell-term.has-keys')?.dataset.id === '" + BETA + "'")
        keys("ctrl+slash")
        app.wait_for(f"document.querySelector(\"{first}\").hidden")
        split = saved_workspace(self, app, lambda d: (d.get("split") or {}).get("modes") == ["terminal", "chat"])["split"]
        self.assertEqual((split["a"], split["b"]), (BETA, ALPHA))
        # The sub-agent's row gives the second half the keys and opens it there.
        app.click(f"#side-sessions [data-subagent-of='{ALPHA}']")
        app.wait_for(shows(second, "There are 3 files.") +
                     " && document.querySelector('.shell-term.has-keys')?.dataset.id === '" + ALPHA + "'", timeout=30)
        self.assertTrue(app.execute(f"return document.querySelector(\"{first}\").hidden"
                                    " && document.querySelectorAll('.shell-term:not([hidden])[data-half]').length === 2;"))
        keys("ctrl+shift+d")
        app.wait_for("!document.querySelector('.shell-term[data-half]')")


def write_conversation(folder, conv, stamp):
    """A conversation that launched one sub-agent, which still runs."""
    subagents = os.path.join(folder, conv, "subagents")
    os.makedirs(subagents)
    with open(os.path.join(folder, f"{conv}.jsonl"), "w") as f:
        for line in (
            {"type": "user", "timestamp": stamp, "uuid": "u1",
             "message": {"role": "user", "content": "Count the files, with a helper."}},
            {"type": "assistant", "timestamp": stamp, "uuid": "a1",
             "message": {"role": "assistant", "content": [
                 {"type": "tool_use", "id": "toolu_1", "name": "Task",
                  "input": {"description": "Count files", "subagent_type": "Explore"}}]}},
        ):
            f.write(json.dumps(line) + "\n")
    with open(os.path.join(subagents, f"agent-{AGENT}.meta.json"), "w") as f:
        json.dump({"toolUseId": "toolu_1", "description": "Count files", "agentType": "Explore", "model": "haiku"}, f)
    with open(os.path.join(subagents, f"agent-{AGENT}.jsonl"), "w") as f:
        for line in (
            {"type": "user", "timestamp": stamp, "isSidechain": True, "uuid": "s1",
             "message": {"role": "user", "content": "Count the files in proj."}},
            {"type": "assistant", "timestamp": stamp, "isSidechain": True, "uuid": "s2",
             "message": {"role": "assistant", "content": [{"type": "text", "text": "There are 3 files."}]}},
        ):
            f.write(json.dumps(line) + "\n")


STREAM = "7c2a4d3f-2e5b-4d6c-af80-8b7c6d5e4f30"
STREAM_CONV = "5e6f7081-9cad-4ebf-a021-3c4d5e6f7081"
QUEEN = "2d9e4f30-3333-4444-8555-b66677778888"


class ChatAndOrchestratorSubagentsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root, home, cwd, stamp = make_home(cls, "ondrel-e2e-subagents-chat-")
        data = os.path.join(home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data)
        projects = os.path.join(home, ".claude", "projects")
        write_conversation(os.path.join(projects, re.sub(r"[^A-Za-z0-9]", "-", cwd)), STREAM_CONV, stamp)
        # Her conversation lies in her own folder's project folder.
        queen_dir = os.path.join(data, "queen")
        write_conversation(os.path.join(projects, re.sub(r"[^A-Za-z0-9]", "-", queen_dir)), QUEEN, stamp)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [], "termViews": True,
                       "queenConvs": [{"id": "cloud", "title": "General", "named": "queen", "created": 1, "used": 1}],
                       "sessions": [{"id": STREAM, "name": "Gamma", "kind": "agent", "agent": "claude", "stream": True,
                                     "cwd": cwd, "claudeSessionId": STREAM_CONV},
                                    {"id": QUEEN, "name": "Orchestrator · General", "kind": "agent", "agent": "claude",
                                     "cwd": "", "queen": True, "conv": "cloud", "claudeSessionId": QUEEN}]}, f)
        cls.app = harness.App(_Display(), home=home,
                              env={"SHELL": "/bin/bash", "CLAUDE_CONFIG_DIR": os.path.join(home, ".claude")})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'")

    def test_a_stream_sessions_subagent_opens_beside_its_chat(self):
        app = self.app
        app.click(f"#side-sessions [data-session='{STREAM}']")
        app.wait_for("!document.getElementById('agent-pane').hidden")
        rows = f"#side-sessions [data-subagent-of='{STREAM}']"
        app.wait_for(f"document.querySelector(\"{rows}\") !== null", timeout=30)
        self.assertTrue(app.execute("return document.getElementById('conv-pane').hidden;"))
        # The side list redraws as the transcript is read; a click on a replaced row is lost.
        app.click_until(rows, "document.querySelector('#conv-pane:not([hidden])')?.textContent.includes('There are 3 files.')",
                        timeout=15, attempts=3)
        self.assertFalse(app.execute("return document.getElementById('agent-pane').hidden;"))
        app.screenshot("subagent-beside-chat")
        # Back is the session's own chat alone.
        app.click("#conv-pane [data-conv=back]")
        app.wait_for("document.getElementById('conv-pane').hidden")
        self.assertFalse(app.execute("return document.getElementById('agent-pane').hidden;"))

    def test_the_orchestrators_subagent_card_opens(self):
        app = self.app
        app.click(f"#side-queen [data-queen-session='{QUEEN}']")
        card = "#conv-pane:not([hidden]) .conv-agent"
        app.wait_for(f"!!document.querySelector('{card}')", timeout=30)
        app.wait_for(f"!!document.querySelector('{card}[data-agent]')", timeout=30)
        self.assertIn("haiku", app.text_content(f"{card}[data-agent]"))
        app.click(f"{card}[data-agent]")
        app.wait_for("document.querySelector('#conv-pane:not([hidden])')?.textContent.includes('There are 3 files.')",
                     timeout=30)
        app.click("#conv-pane [data-conv=back]")
        app.wait_for("document.querySelector('#conv-pane:not([hidden])')?.textContent"
                     ".includes('Count the files, with a helper.')", timeout=30)


if __name__ == "__main__":
    unittest.main()
