"""The Orchestrator answers a worker's question card, with the real Claude
Code against the scripted model: a Claude Code session started from the
composer asks a question with two options; the Orchestrator's scripted
cloud_message_session gives the answer, the person accepts it in the
consent dialog, and the worker's picker takes the option, which reaches its
model as the question's tool result. A card of two questions, the second
taking several answers and an own one, is typed into the picker step by
step and submitted after the last."""
import json
import os
import sys
import time
import unittest

from base import SessionTerminal, _Display, compose_claude_session, start_claude_world
import harness
from test_claude_launch import LISTEN_OUTPUT

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

BRIEF_MARK = "the person sees you as the Orchestrator"
QUESTION = "Which colour should the banner be?"


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class OrchestratorCardTest(SessionTerminal, unittest.TestCase):
    # The steps run one after the other: the worker asks before the
    # Orchestrator starts, and only the last two turns may come in either
    # order (the worker's after its answer, hers after the tool).
    SCRIPT = [
        {"tool_use": {"name": "AskUserQuestion", "input": {"questions": [{
            "question": QUESTION, "header": "Colour", "multiSelect": False,
            "options": [{"label": "Blue", "description": "calm"}, {"label": "Red", "description": "loud"}]}]}}},
        {"text": "Answering for you.", "tool_use": {"name": "mcp__cloud__cloud_message_session", "input": {
            "session": "Banner", "text": "Blue", "answers": ["Blue"]}}},
        {"text": "Done."},
        {"text": "Done."},
    ]

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-orch-card-")
        cls.project = os.path.join(cls.home.path, "work", "banner")
        os.makedirs(cls.project, exist_ok=True)
        cls.home.trust(cls.project)
        data = os.path.join(cls.home.path, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            # She may act there without asking first; only the answers wait
            # for the person.
            json.dump({"version": 1, "onboarded": True,
                       "projects": [{"root": cls.project, "name": "banner", "level": "execute"}]}, f)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'")
        cls.app.execute_async(LISTEN_OUTPUT)

    def turns(self):
        return self.model.requests("turn")

    def wait_for_turns(self, n, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline and len(self.turns()) < n:
            time.sleep(0.3)
        self.assertGreaterEqual(len(self.turns()), n, [str(r["body"])[-400:] for r in self.turns()])

    # What the worker's tool result must carry.
    EXPECTED = ["Blue"]
    # What the consent dialog shows in bold: each header and answer.
    BOLD = ["Colour", "Blue"]

    def test_she_answers_the_card_once_the_person_accepts(self):
        app = self.app
        worker = compose_claude_session(self, self.project, "Banner")
        # The card is read from the worker's transcript by its conversation view.
        app.wait_for(f"document.getElementById('conv-pane')?.textContent.includes({json.dumps(QUESTION)})", timeout=60)

        app.click("#side-new")
        queen = app.wait_for("document.querySelector('[data-queen-session]')?.dataset.queenSession", timeout=30)
        self.wait_prompt(queen)
        before = len(self.turns())
        self.assertIn("ok", app.invoke("write_pty", {"id": queen, "data": "Answer the banner question."}))
        deadline = time.time() + 90
        while time.time() < deadline and len(self.turns()) == before:
            self.assertIn("ok", app.invoke("write_pty", {"id": queen, "data": "\r"}))
            time.sleep(2)
        self.assertGreater(len(self.turns()), before, self.output(queen)[-2000:])

        # The person is asked first: Accept is the default, and the headers
        # and answers stand out; Enter lets the answer go.
        app.wait_for("document.querySelector(\".ui-dialog [data-action='accept']\") !== null", timeout=90)
        app.screenshot("orchestrator-card-consent")
        shown = app.execute(
            "const d = document.querySelector('.ui-dialog');"
            "return {focused: document.activeElement?.dataset.action ?? null,"
            " bold: [...d.querySelectorAll('.ui-dialog-b strong')].map((x) => x.textContent)};")
        self.assertEqual(shown["focused"], "accept")
        self.assertEqual(shown["bold"], self.BOLD)
        app.key("Return")
        app.wait_for("document.querySelector('.ui-dialog') === null", timeout=10)
        try:
            self.wait_for_turns(4)
        except AssertionError:
            mine = [r for r in self.turns() if BRIEF_MARK in str(r["body"])]
            body = str(mine[-1]["body"]) if mine else ""
            at = body.rfind("tool_result")
            self.fail(f"{body[at - 200:at + 1200]}\n{self.output(worker)[-1500:]}")
        answered = [str(r["body"]) for r in self.turns() if BRIEF_MARK not in str(r["body"]) and "tool_result" in str(r["body"])]
        self.assertTrue(answered, [str(r["body"])[-600:] for r in self.turns()])
        result = answered[-1][answered[-1].rfind("tool_result"):]
        for words in self.EXPECTED:
            self.assertIn(words, result[:800])
        mine = [r for r in self.turns() if BRIEF_MARK in str(r["body"])]
        self.assertIn("confirmed_by", str(mine[-1]["body"]))


class OrchestratorCardOfTwoQuestionsTest(OrchestratorCardTest):
    SCRIPT = [
        {"tool_use": {"name": "AskUserQuestion", "input": {"questions": [
            {"question": QUESTION, "header": "Colour", "multiSelect": False,
             "options": [{"label": "Blue", "description": "calm"}, {"label": "Red", "description": "loud"}]},
            {"question": "Which sizes should it come in?", "header": "Sizes", "multiSelect": True,
             "options": [{"label": "Small", "description": "s"}, {"label": "Medium", "description": "m"},
                         {"label": "Large", "description": "l"}]}]}}},
        {"text": "Answering for you.", "tool_use": {"name": "mcp__cloud__cloud_message_session", "input": {
            "session": "Banner", "text": "Red, and two sizes", "answers": ["Red", ["Small", "Large", "Poster"]]}}},
        {"text": "Done."},
        {"text": "Done."},
    ]
    EXPECTED = ['"Which colour should the banner be?"="Red"', '"Which sizes should it come in?"="Small, Large, Poster"']
    BOLD = ["Colour", "Red", "Sizes", "Small, Large, Poster"]


if __name__ == "__main__":
    unittest.main()
