"""The conversation beside a Claude Code session's terminal, read from the
transcript the real Claude Code writes against the scripted model: its
text, a Bash step with its note and result, a file written and edited, a
task list entry, a sub-agent's card, a pending question with the turn
state, the changed file's preview with its diff against git, and the long
Bash output kept out of the chat and read in full."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from base import _Display
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

PANE = "document.getElementById('conv-pane')"


def script(notes):
    return [
        {"content": [
            {"type": "text", "text": "Let me look at the project."},
            {"type": "thinking", "thinking": "A quick look first."},
            {"type": "tool_use", "name": "Bash", "input": {"command": "echo hello-from-bash; head -c 5000 /dev/zero | tr '\\0' z",
                                                             "description": "Say hello"}},
        ]},
        {"tool_use": {"name": "Write", "input": {"file_path": notes, "content": "one\n"}}},
        {"tool_use": {"name": "Edit", "input": {"file_path": notes, "old_string": "one", "new_string": "two"}}},
        {"tool_use": {"name": "TaskCreate", "input": {"subject": "Check the notes", "description": "Read them again"}}},
        {"tool_use": {"name": "Task", "input": {"description": "Count files", "prompt": "Count the files",
                                                "subagent_type": "general-purpose", "run_in_background": False}}},
        {"subagent": True, "tool_use": {"name": "Bash", "input": {"command": "ls | wc -l"}}},
        {"subagent": True, "text": "There are 2 files."},
        {"tool_use": {"name": "AskUserQuestion", "input": {"questions": [{
            "question": "Which colour?", "header": "Colour", "multiSelect": False,
            "options": [{"label": "Red", "description": "warm"}, {"label": "Blue", "description": "cool"}]}]}}},
        {"text": "All done: notes.txt:1 now reads two.\n\n## Changed\n\n- **notes** now reads `two`\n- see [the guide](https://e.example/g)\n\n<script>window.planted = 1</script>"},
    ]


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class ConversationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-conv-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.folder = os.path.join(cls.tmp, "home", "notes-project")
        cls.notes = os.path.join(cls.folder, "notes.txt")
        cls.model = rig.start_model(script(cls.notes), cls.tmp)
        cls.addClassCleanup(cls.model.stop)
        cls.home = rig.ClaudeHome(cls.model, root=cls.tmp, exports={
            "CLAUDE_CODE_MAX_RETRIES": "1", "CLAUDE_CODE_ENABLE_TODO_TOOLS": "1"})
        cls.addClassCleanup(cls.home.close)
        os.makedirs(os.path.join(cls.folder, ".claude"))
        subprocess.run(["git", "init", "-q"], cwd=cls.folder, check=True)
        subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "init"],
                       cwd=cls.folder, check=True)
        # The tools run without asking, so the script plays through to the question.
        with open(os.path.join(cls.folder, ".claude", "settings.local.json"), "w") as f:
            json.dump({"permissions": {"allow": ["Bash", "Write", "Edit", "TaskCreate", "Task"]}}, f)
        cls.home.trust(cls.folder)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def pane_has(self, css, timeout=120):
        try:
            self.app.wait_for(f"{PANE} && !{PANE}.hidden && !!{PANE}.querySelector({css!r})", timeout=timeout)
        except Exception:
            self.app.screenshot("conversation-failed")
            raise

    def test_conversation_of_a_claude_session(self):
        self.app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        self.app.execute("document.getElementById('compose-folder').value = arguments[0];"
                         "document.getElementById('compose-goal').value = arguments[1];", self.folder, "Do the work.")
        self.app.click("#compose-agent [data-id='claude']")
        self.app.click("#compose-start")
        self.app.wait_for("!document.getElementById('view-session').hidden")

        # The question waits for the person: the session is in the input state.
        self.pane_has(".conv-ask")
        self.app.wait_for(f"{PANE}.querySelector('.conv-state').textContent === 'Waiting for you: Which colour?'")
        # The session's head and the session list name the question too.
        self.app.wait_for("document.querySelector('#sess-head .sess-sub')?.textContent"
                          ".startsWith('Claude Code · asks you: Which colour?')", timeout=30)
        texts = self.app.execute(f"return [...{PANE}.querySelectorAll('.conv-turn .conv-text')].map(e => e.textContent);")
        self.assertEqual(texts[:2], ["Do the work.", "Let me look at the project."])
        tools = self.app.execute(f"return [...{PANE}.querySelectorAll('.conv-tool-n')].map(e => e.textContent);")
        self.assertEqual(tools, ["Bash", "Write", "Edit", "TaskCreate", "AskUserQuestion"])
        self.assertEqual(self.app.execute(f"return {PANE}.querySelector('.conv-note').textContent;"), "A quick look first.")
        self.assertIn("hello-from-bash", self.app.execute(f"return {PANE}.querySelector('.conv-result').textContent;"))
        self.assertIn("Red", self.app.text("#conv-pane .conv-ask"))
        facts = self.app.execute(f"return {PANE}.querySelector('.conv-facts')?.textContent || '';")
        self.assertIn("tokens in context", facts)

        # The sub-agent's card is matched with its record once that is read.
        self.pane_has(".conv-agent.is-done[data-agent]")
        self.assertIn("There are 2 files.", self.app.text("#conv-pane .conv-agent"))
        self.assertIn("Count files", self.app.text("#conv-pane .conv-agent"))
        self.app.screenshot("conversation")

        # The changed file: its preview and its diff against git.
        self.pane_has(".conv-file")
        self.app.click("#conv-pane .conv-file")
        self.pane_has(".conv-diff .dl.is-add", timeout=30)
        self.assertIn("two", self.app.text("#conv-pane .conv-diff"))
        self.assertIn("since this conversation started on it", self.app.text("#conv-pane .conv-diff-n"))
        self.app.click("#conv-pane [data-tab='file']")
        self.pane_has(".conv-code", timeout=10)
        self.assertIn("two", self.app.text("#conv-pane .conv-code"))
        self.app.screenshot("conversation-preview")

        # The long Bash output is listed apart and opens in full.
        self.pane_has(".conv-res[data-result]", timeout=30)
        self.assertEqual(self.app.text("#conv-pane .conv-results .conv-h"), "Results kept out of the chat")
        self.assertEqual(self.app.execute("return document.querySelectorAll('#conv-pane .conv-res').length;"), 1)
        self.app.click("#conv-pane .conv-res[data-result]")
        self.pane_has(".conv-res-text", timeout=30)
        self.assertIn("z" * 5000, self.app.text("#conv-pane .conv-res-text"))
        # Titled with the tool, its command below, and both buttons.
        res = '#conv-pane .conv-preview[aria-label="Result of Bash"]'
        self.assertEqual(self.app.text(f"{res} .conv-preview-t"), "Bash")
        self.assertTrue(self.app.text_content(f"{res} .conv-preview-st").startswith("echo hello-from-bash;"))
        self.assertEqual(self.app.execute(f"return [...document.querySelectorAll('{res} .conv-preview-h button')]"
                                          ".map(b => b.textContent.trim());"), ["Copy", "Reference in composer"])
        self.app.screenshot("conversation-results")

        # The session panel's "Results" section counts the same result and
        # opens it there.
        self.app.click("#tb-insp")
        sec = "document.getElementById('insp-results')"
        self.app.wait_for(f"{sec} && !{sec}.hidden && {sec}.querySelector('.ui-sec-l')?.textContent === 'Results'"
                          f" && {sec}.querySelector('.ui-sec-c')?.textContent === '1'", timeout=30)
        self.assertEqual(self.app.execute(f"return {sec}.querySelectorAll('.conv-res[data-result]').length;"), 1)
        self.assertIn("Bash", self.app.text("#insp-results .conv-res"))
        self.app.click("#insp-results .conv-res[data-result]")
        self.app.wait_for(f"{sec}.querySelector('.conv-res-text')?.textContent.includes('z'.repeat(5000))", timeout=30)
        self.assertIn("5.0k chars", self.app.text("#insp-results .conv-res-n"))
        self.assertEqual(self.app.execute(f"return [...{sec}.querySelectorAll('.res-open-a button')]"
                                          ".map(b => b.textContent.trim());"), ["Copy", "Reference in composer", "Close"])
        self.app.screenshot("conversation-results-panel")
        self.app.click("#insp-results [data-res-act='close']")
        self.app.wait_for(f"!{sec}.querySelector('.res-open')", timeout=10)
        self.app.click("#tb-insp")

        # A sub-agent's own conversation opens from its card.
        self.app.click("#conv-pane .conv-agent[data-agent]")
        self.pane_has("[data-conv=back]", timeout=10)
        self.app.wait_for(f"{PANE}.textContent.includes('ls | wc -l')", timeout=30)
        self.app.click("#conv-pane [data-conv=back]")
        self.pane_has(".conv-ask", timeout=10)

        # Only listed files are served.
        refused = self.app.invoke("read_artifact", {"path": os.path.join(self.folder, ".git", "config")})
        self.assertIn("not an artifact of a listed conversation", refused.get("err", ""))

        # The question is answered from the pane: Claude Code's own picker
        # takes the option's number, the model gets the answer and the
        # conversation goes on.
        self.app.click("#conv-pane .conv-ask-b[data-answer='1']")
        self.pane_has(".conv-ask-b[disabled]", timeout=10)
        self.app.wait_for(f"!{PANE}.querySelector('.conv-ask') && {PANE}.textContent.includes('All done')", timeout=120)
        answers = [json.dumps(c) for r in self.model.requests("turn") for m in r["body"]["messages"]
                   if isinstance(m.get("content"), list)
                   for c in m["content"] if c.get("type") == "tool_result" and "Which colour?" in json.dumps(c)]
        self.assertTrue(answers and all("Blue" in a and "Red" not in a for a in answers), answers)
        # The answer is drawn as Markdown; its raw HTML stays text.
        last = f"[...{PANE}.querySelectorAll('.conv-turn.is-agent .conv-md')].pop()"
        self.assertEqual(self.app.execute(f"const m = {last}; return [m.querySelector('h4')?.textContent, "
                                          "[...m.querySelectorAll('li')].map(l => l.textContent), "
                                          "m.querySelector('[data-ext]')?.dataset.ext, !!m.querySelector('script'), "
                                          "m.textContent.includes('<script>'), window.planted ?? null];"),
                         ["Changed", ["notes now reads two", "see the guide"], "https://e.example/g", False, True, None])
        # The turn is over: the session list says so from the transcript.
        self.app.wait_for("document.querySelector('#side-sessions .ui-row-s')?.textContent === 'Claude Code · idle'", timeout=30)
        self.app.screenshot("conversation-answered")

        # Without the companion tool the context card counts from the
        # transcript, as the conversation's head does.
        counted = float(self.app.wait_for(
            f"({PANE}.querySelector('.conv-head')?.textContent.match(/([\\d.]+)k tokens in context/) || [])[1]", timeout=30))
        self.app.click("#tb-insp")
        row = "[...document.querySelectorAll('#ctx-card .ctx-row')].find(r => r.textContent.startsWith('Context'))"
        self.app.wait_for(f"{row}?.title.includes('as the conversation\\'s transcript counts them')", timeout=60)
        self.assertEqual(self.app.execute(f"return {row}.querySelector('.ctx-v').textContent;"), f"{round(counted)}k tokens")
        # The card is Ondrel's, with the hand-over of the session's work; no
        # Ondrel session is linked to this conversation, so no receipts.
        self.assertEqual(self.app.execute(
            "const c = document.getElementById('ctx-card'); return [c.getAttribute('aria-label'), "
            "c.querySelector('.ui-sec-l')?.textContent, c.querySelector('[data-ctx-handover]')?.textContent.trim(), "
            "[...c.querySelectorAll('.ctx-row')].find(r => r.textContent.startsWith('Receipts'))?.title, "
            "!!c.querySelector('[data-ctx-receipts]'), !!c.querySelector('#insp-ondrel')];"),
            ["Ondrel", "Ondrel", "Hand over", "No Ondrel session is linked to this conversation yet.", False, True])
        self.app.screenshot("conversation-context-card")
        # Hand over opens the picker of who goes on with the work; Cancel
        # leaves the session as it was.
        self.app.click("#ctx-card [data-ctx-handover]")
        self.app.wait_for("document.querySelector('.ui-dialog h2')?.textContent.startsWith('Hand over ') && "
                          "!!document.querySelector('.ui-dialog input[name=ho-target][value=new]')", timeout=20)
        self.app.click(".ui-dialog [data-action=cancel]")
        self.app.wait_for("!document.querySelector('.ui-dialog')")
        self.app.click("#tb-insp")

        # A file the agent names opens in the project's editor (which, with
        # no companion tool here, says why it does not show the text).
        # The pane redraws as the transcript is read again, which can take
        # a click between press and release on a busy machine.
        self.app.click_until("#conv-pane .conv-path[data-open-path='notes.txt:1']",
                             "document.querySelector('.code-tab.is-on')?.textContent.includes('notes.txt')", timeout=40)
        self.app.screenshot("conversation-named-file-in-editor")

        # While a sub-agent's conversation is open, a new large result of the
        # session still reaches the session panel's count.
        self.app.click_until("#side-sessions [data-session]", "!document.getElementById('view-session').hidden")
        self.app.click("#conv-pane .conv-agent[data-agent]")
        self.app.wait_for(f"{PANE}.textContent.includes('ls | wc -l')", timeout=30)
        self.app.click("#tb-insp")
        self.app.wait_for(f"{sec}.querySelector('.ui-sec-c')?.textContent === '1'", timeout=30)
        [transcript] = self.home.transcripts(self.folder)
        with open(transcript) as f:
            last = json.loads(f.read().splitlines()[-1])
        call = {"type": "tool_use", "id": "toolu_late", "name": "Bash", "input": {"command": "cat late.log"}}
        done = {"type": "tool_result", "tool_use_id": "toolu_late", "content": "late\n" * 1500}
        with open(transcript, "a") as f:
            for role, block in (("assistant", call), ("user", done)):
                f.write(json.dumps({"type": role, "sessionId": last.get("sessionId"), "timestamp": last.get("timestamp"),
                                    "message": {"role": role, "content": [block]}}) + "\n")
        self.app.wait_for(f"{sec}.querySelector('.ui-sec-c')?.textContent === '2'", timeout=30)
        self.assertTrue(self.app.execute(f"return !!{PANE}.querySelector('[data-conv=back]');"), "the sub-agent still shows")
        self.app.screenshot("conversation-results-under-subagent")
        self.app.click("#tb-insp")


if __name__ == "__main__":
    unittest.main()
