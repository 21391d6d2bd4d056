"""A new user's first hour, the small things, typed with real keys in the
real window with the companion's stand-in: a folder typed into the
composer does not move "First goal" from under the pointer; text typed
quickly into the New rule form lands in the fields it was typed in, also
when the pointer is pressed into the next field right after; a
commit whose time is ahead of this computer's clock is not "just now"."""
import datetime
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from base import STANDIN_DIR, _Display
from test_tasks_page import TasksWorld

GOAL_TOP = "return document.querySelector('label[for=compose-goal]').getBoundingClientRect().top;"


def git(cwd, *args, env=None):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args], cwd=cwd, check=True,
                   capture_output=True, env=env)


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class FirstHourWords(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-words-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        world = TasksWorld()
        world.seed(os.path.join(cls.root, "home"))
        world.scenario()
        world.store([], [])
        cls.world = world
        # The second project's commits: one made on a clock two days ahead,
        # one ten minutes ago.
        tools = world.local
        git(tools, "init", "-q")
        now = int(time.time())
        for name, at in (("old.txt", now - 600), ("ahead.txt", now + 2 * 86400)):
            with open(os.path.join(tools, name), "w") as f:
                f.write(name)
            git(tools, "add", name)
            git(tools, "commit", "-qm", f"add {name}",
                env=dict(os.environ, GIT_AUTHOR_DATE=f"@{at} +0000", GIT_COMMITTER_DATE=f"@{at} +0000"))
        cls.ahead = now + 2 * 86400
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=world.home)
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    def type_keys(self, text, delay=8):
        """Types `text` into the focused field as fast keys from the X server."""
        app = self.app
        wid = app.window_id()
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=app.env, check=False)
        subprocess.run(["xdotool", "type", "--delay", str(delay), text], env=app.env, check=True)

    def press(self, css):
        """Presses the pointer on an element through the X server."""
        app = self.app
        x, y = app.execute(f"const r = document.querySelector({json.dumps(css)}).getBoundingClientRect();"
                           " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];")
        subprocess.run(["xdotool", "mousemove", "--window", app.window_id(), "--sync", str(x), str(y), "click", "1"],
                       env=app.env, check=True)

    def test_composer_keeps_the_goal_in_place_while_a_folder_is_typed(self):
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.execute("const f = document.getElementById('compose-folder'); f.value = ''; f.focus();")
        top = app.execute(GOAL_TOP)
        # The project's folder, typed: its tasks are offered, and the goal's
        # label stays where it was.
        self.type_keys(self.world.shared)
        app.wait_for(f"document.getElementById('compose-folder').value === {json.dumps(self.world.shared)}")
        app.wait_for("!document.getElementById('compose-task').hidden", timeout=30)
        app.screenshot("words-composer")
        self.assertEqual(app.execute(GOAL_TOP), top)

    def test_new_rule_fields_take_what_is_typed_in_them(self):
        app = self.app
        app.execute("document.querySelector(\"#side [data-go='rules']\").click();")
        app.wait_for("!!document.querySelector(\"[data-rl-act='new-rule']\")", timeout=90)
        app.click("[data-rl-act='new-rule']")
        app.wait_for("document.activeElement?.id === 'rl-d-title'", timeout=30)
        self.type_keys("Quick title")
        app.key("Tab")
        self.type_keys("Quick rule text")
        app.key("Tab")
        self.type_keys("Because")
        # The keys are taken one by one after they were sent.
        values = ("return ['rl-d-title', 'rl-d-statement', 'rl-d-rationale', 'rl-d-id']"
                  ".map(id => document.getElementById(id)?.value);")
        want = ["Quick title", "Quick rule text", "Because", "dec-quick-title"]
        try:
            app.wait_for(f"JSON.stringify((() => {{ {values} }})()) === {json.dumps(json.dumps(want, separators=(',', ':')))}",
                         timeout=30)
        finally:
            app.screenshot("words-new-rule")
        self.assertEqual(app.execute(values), want)
        app.execute("document.querySelector('.ui-dialog [data-action=cancel]').click();")
        app.wait_for("!document.querySelector('#rl-d-title')")

        # Typed at once and the pointer pressed into the next field right
        # after: the keys the page had not taken yet when the press came stay
        # in the field they were typed in.
        app.click("[data-rl-act='new-rule']")
        app.wait_for("document.activeElement?.id === 'rl-d-title'", timeout=30)
        self.type_keys("Quick title", delay=1)
        self.press("#rl-d-statement")
        self.type_keys("Quick rule text, with / and ? and 1.", delay=1)
        self.press("#rl-d-rationale")
        self.type_keys("Because", delay=1)
        want = ["Quick title", "Quick rule text, with / and ? and 1.", "Because", "dec-quick-title"]
        try:
            app.wait_for(f"JSON.stringify((() => {{ {values} }})()) === {json.dumps(json.dumps(want, separators=(',', ':')))}",
                         timeout=30)
        finally:
            app.screenshot("words-new-rule-pointer")
        self.assertEqual(app.execute(values), want)
        app.execute("document.querySelector('.ui-dialog [data-action=cancel]').click();")
        app.wait_for("!document.querySelector('#rl-d-title')")

    def test_a_commit_ahead_of_the_clock_is_not_just_now(self):
        app = self.app
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+k")
        app.wait_for("!!document.querySelector('#pal-q')")
        app.send_keys("#pal-q", "tools")
        app.wait_for("(() => { const o = [...document.querySelectorAll('#pal-list [role=option]')]"
                     ".find(e => e.textContent.includes('tools')); if (o) o.click(); return !!o; })()")
        app.wait_for("document.getElementById('app').dataset.view === 'project'")
        app.wait_for("(() => { const t = document.querySelector('[data-project-tab=\"git\"]'); if (t) t.click();"
                     " return document.querySelectorAll('.gt-log .gt-age').length === 2; })()", timeout=40)
        ages = app.execute("return [...document.querySelectorAll('.gt-log li')].map(li => "
                           "[li.querySelector('.gt-subj').textContent, li.querySelector('.gt-age').textContent]);")
        app.screenshot("words-git-ages")
        shown = datetime.datetime.fromtimestamp(self.ahead).strftime("%Y-%m-%d %H:%M")
        self.assertEqual(dict(ages), {"add ahead.txt": f"on {shown}", "add old.txt": "10 min ago"})


if __name__ == "__main__":
    unittest.main()
