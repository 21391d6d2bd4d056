"""The conversation beside a terminal answers a card of several questions,
with the real Claude Code against the scripted model: the session asks two
questions, the second taking several answers; the person picks in the
conversation view, sends, and the picker in the terminal takes every answer,
which reaches the model as the question's tool result. Once sent, the
session leaves the "Needs you" list at once."""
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

QUESTIONS = [
    {"question": "Which colour should the banner be?", "header": "Colour", "multiSelect": False,
     "options": [{"label": "Blue", "description": "calm"}, {"label": "Red", "description": "loud"}]},
    {"question": "Which sizes should it come in?", "header": "Sizes", "multiSelect": True,
     "options": [{"label": "Small", "description": "s"}, {"label": "Medium", "description": "m"},
                 {"label": "Large", "description": "l"}]},
]


PALETTE = ("return [...document.querySelectorAll('.ui-palette-g')].map(g => [g.getAttribute('aria-label'),"
           " [...g.querySelectorAll('.ui-palette-o .ui-palette-t')].map(t => t.textContent)]);")


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class ConversationAskTest(SessionTerminal, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, [{"tool_use": {"name": "AskUserQuestion", "input": {"questions": QUESTIONS}}},
                                 {"text": "Thanks."}], "ondrel-e2e-conv-ask-")
        cls.project = os.path.join(cls.home.path, "work", "banner")
        os.makedirs(cls.project, exist_ok=True)
        cls.home.trust(cls.project)
        data = os.path.join(cls.home.path, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "banner"}]}, f)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'")
        cls.app.execute_async(LISTEN_OUTPUT)

    def needs_you(self):
        """The names the palette's "Needs you" section lists."""
        app = self.app
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+k")
        app.wait_for("!!document.querySelector('.ui-palette')")
        groups = dict(app.execute(PALETTE))
        app.key("Escape")
        app.wait_for("!document.querySelector('.ui-palette')")
        return groups.get("Needs you", [])

    def test_the_person_answers_both_questions_from_the_conversation(self):
        app = self.app
        worker = compose_claude_session(self, self.project, "Banner")
        app.wait_for("document.querySelectorAll('#conv-pane .conv-ask-b[data-q]').length === 5", timeout=60)
        send = "#conv-pane [data-send-answers]"
        self.assertTrue(app.execute(f"return document.querySelector('{send}').disabled;"))
        for q, i in ((0, 1), (1, 0), (1, 2), (1, 1), (1, 1)):
            app.click(f"#conv-pane .conv-ask-b[data-q='{q}'][data-answer='{i}']")
        pressed = app.execute("return [...document.querySelectorAll('#conv-pane .conv-ask-b[aria-pressed=\"true\"]')]"
                              ".map(b => b.dataset.q + ':' + b.dataset.answer);")
        self.assertEqual(pressed, ["0:1", "1:0", "1:2"])
        app.screenshot("conversation-ask-two")
        name = app.execute("return document.querySelector('#side-sessions [data-session] .ui-row-t').textContent;")
        self.assertIn(name, self.needs_you())
        app.click(send)
        # Answered: it waits on the person no more, whatever its transcript
        # still says.
        self.assertNotIn(name, self.needs_you())
        deadline = time.time() + 90
        result = ""
        while time.time() < deadline and not result:
            for r in self.model.requests("turn"):
                body = json.dumps(r["body"])
                if "tool_result" in body and "Which sizes" in body[body.rfind("tool_result"):]:
                    result = body[body.rfind("tool_result"):][:600]
            time.sleep(0.5)
        self.assertIn('\\"Which colour should the banner be?\\"=\\"Red\\"', result, self.output(worker)[-1500:])
        self.assertIn('\\"Which sizes should it come in?\\"=\\"Small, Large\\"', result)


if __name__ == "__main__":
    unittest.main()
