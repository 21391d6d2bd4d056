"""The Review page against the fake forge installed as glab on the login
PATH of a GitLab project: the groups and the badge, an opened request's
overview and file mode with a seen mark, Accept's verdict note and toast,
an empty "Request changes" that posts nothing, a merge refused because the
head moved, and a merged request that stays hidden until a later poll lists
it. The page is handed the poll's answers as the pipeline watcher hands
them over."""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from base import _Display

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKE_FORGE = os.path.join(SOURCE, "tests", "forges", "fake_forge.py")
HEAD = "abc1234" + "0" * 33
NEW_HEAD = "def5678" + "0" * 33
API = "projects/group%2Fapp"
HOST = "gitlab.example.org"
NOW = "2026-12-19T06:00:00Z"


def mr(number, title, **more):
    m = {"number": number, "ref": f"!{number}", "title": title, "url": f"https://{HOST}/group/app/-/merge_requests/{number}",
         "branch": f"feat-{number}", "labels": [], "draft": False, "conflicts": False, "sha": HEAD,
         "pipeline": {"id": "3", "status": "success", "sha": HEAD}, "squash": False, "target": "main",
         "author": "al", "created": NOW, "updated": NOW}
    m.update(more)
    return m


POLL = [
    mr(7, "Fix the parser", updated="2026-12-19T06:00:02Z"),
    mr(8, "My own change", author="me"),
    mr(9, "Accepted change", labels=["accepted"]),
    mr(10, "Work in progress", draft=True),
    mr(11, "Agent change", author="me", agent=True, agent_name="Claude", updated="2026-12-19T06:00:01Z"),
]

DIFF = "@@ -1,2 +1,2 @@\n line\n-old\n+new\n"


SECRET = "0123456789abcdef0123456789abcdef"
PNG = b"\x89PNG\r\n\x1a\n" + b"\0\0\0\rIHDR" + b"\0" * 17
SELF_CHECK = "\n".join([
    "### Self-check in a browser", "", "3 shots at `abc1234`: 1 finding.", "",
    "| Width | Theme | 100 % |", "| --- | --- | --- |",
    f"| 1280 px | light | ![home](/uploads/{SECRET}/home.png) |",
    f"| 1280 px | dark | ![sign-in](/uploads/{SECRET}/page.png) (finding) |",
    f"| 390 px | light | ![big](/uploads/{SECRET}/big.png) |"])


def note(i, body, who="rev"):
    return {"id": i, "body": body, "author": {"username": who}, "created_at": "2026-12-19T06:01:00Z"}


class PrReview(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-prr-")
        cls.home = os.path.join(cls.root, "home")
        cls.bin = os.path.join(cls.root, "bin")
        os.makedirs(cls.home)
        os.makedirs(cls.bin)
        for name in ("gh", "glab", "tea"):
            os.symlink(FAKE_FORGE, os.path.join(cls.bin, name))
        profile = f"export PATH='{cls.bin}':\"$PATH\"\n"
        for name in (".bash_profile", ".profile"):
            with open(os.path.join(cls.home, name), "w") as f:
                f.write(profile)
        cls.project = os.path.join(cls.home, "work", "app")
        os.makedirs(cls.project)
        env = dict(os.environ, HOME=cls.home, GIT_CONFIG_NOSYSTEM="1")
        subprocess.run(["git", "init", "-q", cls.project], check=True, env=env)
        subprocess.run(["git", "remote", "add", "origin", f"https://{HOST}/group/app.git"], cwd=cls.project, check=True, env=env)
        cls.forge(HEAD, [])
        # A project with no origin remote: the poll's reason names it.
        cls.bare = os.path.join(cls.home, "work", "bare")
        os.makedirs(cls.bare)
        subprocess.run(["git", "init", "-q", cls.bare], check=True, env=env)
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "app"},
                                                                      {"root": cls.bare, "name": "bare"}]}, f)
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash", "ONDREL_DATA_DIR": os.path.join(cls.root, "ondrel")},
                              home=cls.home)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)
        cls.feed(POLL)
        cls.app.execute("document.querySelector('#side-nav [data-view=\"review\"]').click();")

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def feed(cls, mrs, at=None):
        """Hands the page a poll answer listing `mrs`, as the pipeline watcher
        does; `at` is when the poll answered (now unless given)."""
        cls.app.execute(
            "window.dispatchEvent(new CustomEvent('ondrel-pipelines-poll', {detail: {root: arguments[0],"
            " state: {ok: true, mrs: arguments[1], at: arguments[2] ?? Date.now(), complete: true,"
            " listed: arguments[1].length}}}));",
            cls.project, mrs, at)

    @classmethod
    def forge(cls, head, notes, diff=DIFF):
        def a(argv, **rest):
            return {"argv": argv, **rest}
        view = {"iid": 7, "title": "Fix the parser", "sha": head, "source_branch": "feat-7", "target_branch": "main",
                "has_conflicts": False, "author": {"username": "al"}, "description": "Moves the parser to src/parse.ts.",
                "web_url": f"https://{HOST}/group/app/-/merge_requests/7", "created_at": NOW, "updated_at": NOW,
                "head_pipeline": {"id": 3, "status": "success", "sha": head}}
        answers = [
            a(["glab", "mr", "view", "7", "-R", "group/app", "-F", "json"], json=view),
            a(["glab", "api", "--hostname", HOST, API + "/merge_requests/7/diffs?per_page=100&page=1"],
              json=[{"new_path": "src/parse.ts", "old_path": "src/parse.ts", "diff": diff}]),
            a(["glab", "api", "--hostname", HOST, API + "/merge_requests/7/notes?per_page=100&sort=desc&order_by=created_at"],
              json=notes),
            a(["glab", "api", "--hostname", HOST, "user"], json={"username": "me"}),
            a(["glab", "api", "--hostname", HOST, API], json={"default_branch": "main"}),
            a(["glab", "api", "--hostname", HOST, f"{API}/uploads/{SECRET}/home.png"],
              stdout_b64=base64.b64encode(PNG).decode()),
            a(["glab", "api", "--hostname", HOST, f"{API}/uploads/{SECRET}/page.png"],
              stdout="<!DOCTYPE html><html>sign in</html>"),
            a(["glab", "api", "--hostname", HOST, f"{API}/uploads/{SECRET}/big.png"],
              stdout_b64=base64.b64encode(PNG).decode(), huge=9 << 20),
            a(["glab", "mr", "note", "7", "-R", "group/app", "-m", f"Review verdict: ACCEPT (head {HEAD})"], stdout="noted\n"),
            a(["glab", "mr", "merge", "7", "-R", "group/app", "--sha", head, "--remove-source-branch",
               "--auto-merge=false", "--yes"], stdout="merged\n"),
        ]
        # !12 is stacked on !7: it merges into !7's branch.
        answers += [
            a(["glab", "mr", "view", "12", "-R", "group/app", "-F", "json"],
              json={**view, "iid": 12, "title": "On top", "source_branch": "feat-12", "target_branch": "feat-7",
                    "web_url": f"https://{HOST}/group/app/-/merge_requests/12"}),
            a(["glab", "api", "--hostname", HOST, API + "/merge_requests/12/diffs?per_page=100&page=1"], json=[]),
            a(["glab", "api", "--hostname", HOST, API + "/merge_requests/12/notes?per_page=100&sort=desc&order_by=created_at"],
              json=[]),
        ]
        with open(os.path.join(cls.bin, "forge-state.json"), "w") as f:
            json.dump({"answers": answers}, f)

    def forge_log(self):
        try:
            with open(os.path.join(self.bin, "forge-log.jsonl")) as f:
                return [json.loads(line)["argv"] for line in f]
        except FileNotFoundError:
            return []

    def toast_text(self):
        return self.app.wait_for("document.querySelector('.ui-toast .ui-toast-t')?.textContent")

    def clear_toast(self):
        self.app.execute("document.querySelectorAll('.ui-toast').forEach(t => t.remove());")

    def open_seven(self):
        # The app's own pipeline watcher polls the fake forge too; on a slow
        # machine its answer can come after the one the test handed over
        # and replace the list: hand it over again then.
        try:
            self.app.wait_for("document.querySelector('[data-prr-number=\"7\"]')", timeout=5)
        except AssertionError:
            self.feed(POLL)
            self.app.wait_for("document.querySelector('[data-prr-number=\"7\"]')")
        # The list may redraw as the click lands: click again while the
        # request does not open.
        self.app.click_until("[data-prr-number=\"7\"]",
                             "document.querySelector('#prr-accept') && !document.querySelector('#prr-accept').disabled",
                             timeout=20, in_page=True)

    def test_1_groups_and_badge(self):
        self.app.wait_for("document.querySelector('[data-prr-group=\"Yours\"]')")
        groups = self.app.execute(
            "return [...document.querySelectorAll('[data-prr-group]')].map(g => [g.dataset.prrGroup,"
            " [...g.querySelectorAll('[data-prr-number]')].map(r => Number(r.dataset.prrNumber))]);")
        # !11 was opened under the person's account by an agent: it waits for review.
        self.assertEqual(groups, [["Needs your review", [7, 11]], ["Yours", [8]], ["Ready to merge", [9]], ["Draft", [10]]])
        self.assertIn("2 need your review", self.app.text(".prr-sum"))
        # The CI badge is the Pipelines view's chip, lent by the watcher.
        self.assertEqual(self.app.text_content("[data-prr-number=\"7\"] .ui-badge"), "Passed")
        self.app.wait_for("document.querySelector('#side-nav [data-view=\"review\"]').textContent.includes('2')")

    def test_2_overview_self_check_files_and_seen_mark(self):
        self.forge(HEAD, [note(4, SELF_CHECK, who="me")])
        self.open_seven()
        self.assertIn("No review verdict at this commit yet.", self.app.text(".prr-main"))
        # The PNG loads; the HTML page and the 9 MiB answer are refused.
        self.app.wait_for("document.querySelectorAll('.prr-shot[data-state=\"loading\"]').length === 0"
                          " && document.querySelectorAll('.prr-shot').length === 3", timeout=30)
        self.assertEqual(self.app.execute(
            "return [...document.querySelectorAll('.prr-shot')].map(t => t.dataset.state);"), ["loaded", "failed", "failed"])
        self.assertIn("Not loaded", self.app.text(".prr-shots"))
        self.forge(HEAD, [])
        self.assertIn("0 of 1 seen", self.app.text(".prr-facts"))
        self.app.click("[data-prr-file=\"0\"]")
        self.app.wait_for("document.querySelector('#prr-seen')?.textContent === 'Mark as seen'")
        self.app.execute("document.activeElement?.blur(); document.dispatchEvent(new KeyboardEvent('keydown', {key: 'v'}));")
        self.app.wait_for("document.querySelector('#prr-seen')?.textContent === 'Seen'")
        self.assertIn("All files seen", self.app.text(".prr-facts"))
        self.assertEqual(self.app.execute(
            "return Object.keys(JSON.parse(localStorage.getItem(arguments[0]) || '{}'));",
            f"pr-review-seen:{self.project}#7"), ["src/parse.ts"])
        # A later push changes the file's diff.
        self.forge(HEAD, [], diff=DIFF + "+more\n")
        self.app.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")
        self.open_seven()
        self.app.wait_for("document.querySelector('.prr-chip.is-changed')?.textContent === 'Changed'")
        self.assertIn("1 changed since seen", self.app.text(".prr-facts"))
        # The guided tour: TL;DR, one change, the decision; J and K step through it.
        self.app.click("#prr-tour")
        self.app.wait_for("document.querySelector('.prr-stop-n')?.textContent === 'Stop 1 of 3'")
        self.app.execute("document.activeElement?.blur(); document.dispatchEvent(new KeyboardEvent('keydown', {key: 'j'}));")
        self.app.wait_for("document.querySelector('.prr-stop-n')?.textContent === 'Stop 2 of 3'")
        self.assertIn("src/parse.ts · change 1 of 1 in this file", self.app.text(".prr-main"))
        self.app.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'K'}));")
        self.app.wait_for("document.querySelector('.prr-stop-n')?.textContent === 'Stop 1 of 3'")
        self.forge(HEAD, [])
        self.app.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")
        self.app.wait_for("document.querySelector('[data-prr-group]')")

    def test_3_accept_and_empty_request_changes(self):
        self.open_seven()
        self.clear_toast()
        self.app.click("#prr-accept")
        self.assertEqual(self.toast_text(), "Accepted !7 at abc1234.")
        self.assertIn(["glab", "mr", "note", "7", "-R", "group/app", "-m", f"Review verdict: ACCEPT (head {HEAD})"],
                      self.forge_log())
        notes_before = sum(1 for a in self.forge_log() if a[1:3] == ["mr", "note"])
        self.app.wait_for("document.querySelector('#prr-changes') && !document.querySelector('#prr-changes').disabled")
        self.clear_toast()
        self.app.click("#prr-changes")
        self.app.wait_for("document.querySelector('#prr-missing')")
        self.app.send_keys("#prr-missing", "   ")
        self.app.click(".ui-dialog [data-action=\"send\"]")
        self.assertEqual(self.toast_text(), "Say what is missing: nothing was posted.")
        self.assertEqual(sum(1 for a in self.forge_log() if a[1:3] == ["mr", "note"]), notes_before)
        self.app.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")

    def test_4_moved_head_then_merge_hides_until_a_later_poll(self):
        self.forge(HEAD, [note(5, f"Review verdict: ACCEPT (head {HEAD})")])
        self.open_seven()
        self.app.wait_for("!document.querySelector('#prr-merge').disabled")
        # A push lands while the person reads.
        self.forge(NEW_HEAD, [note(5, f"Review verdict: ACCEPT (head {HEAD})")])
        self.clear_toast()
        self.app.click("#prr-merge")
        self.app.wait_for("document.querySelector('.ui-dialog [data-action=\"merge\"]')")
        self.app.click(".ui-dialog [data-action=\"merge\"]")
        self.assertEqual(self.toast_text(), "new commits arrived since you read it: read it again")
        self.assertFalse(any(a[1:3] == ["mr", "merge"] for a in self.forge_log()))
        # Read again, accepted at the new head, and merged.
        self.forge(NEW_HEAD, [note(6, f"Review verdict: ACCEPT (head {NEW_HEAD})")])
        self.app.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")
        self.open_seven()
        self.app.wait_for("!document.querySelector('#prr-merge').disabled")
        self.clear_toast()
        self.app.click("#prr-merge")
        self.app.wait_for("document.querySelector('.ui-dialog [data-action=\"merge\"]')")
        self.app.click(".ui-dialog [data-action=\"merge\"]")
        self.assertEqual(self.toast_text(), "Merged !7.")
        self.app.wait_for("document.querySelector('[data-prr-group]') && !document.querySelector('[data-prr-number=\"7\"]')")
        # A poll from before the merge keeps it hidden, out of !12's stack too:
        # the forge's look-up under !12 fails here, so nothing is known under it.
        self.feed(POLL + [mr(12, "On top", branch="feat-12", target="feat-7")], at=1)
        self.app.wait_for("document.querySelector('[data-prr-number=\"12\"]')")
        self.assertIsNone(self.app.execute("return document.querySelector('[data-prr-number=\"7\"]');"))
        self.app.click("[data-prr-number=\"12\"]")
        self.app.wait_for("document.querySelector('#prr-accept') && !document.querySelector('#prr-accept').disabled")
        self.assertTrue(self.app.execute("return document.querySelector('#prr-merge').title;")
                        .startswith("Can't tell whether a pull request under !12 is still open ("))
        self.assertNotIn("Stack, in merge order", self.app.text(".prr-main"))
        self.app.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")
        # A poll that answers after the merge and still lists it shows it again.
        self.feed(POLL)
        self.app.wait_for("document.querySelector('[data-prr-number=\"7\"]')")

    def test_5_a_stacked_request_cannot_merge(self):
        self.feed(POLL + [mr(12, "On top", branch="feat-12", target="feat-7")])
        self.app.wait_for("document.querySelector('[data-prr-number=\"12\"]')")
        self.assertIn("Stacked on !7", self.app.text_content("[data-prr-number=\"12\"] .prr-row-s"))
        self.app.click("[data-prr-number=\"12\"]")
        self.app.wait_for("document.querySelector('#prr-accept') && !document.querySelector('#prr-accept').disabled")
        self.assertTrue(self.app.execute("return document.querySelector('#prr-merge').disabled;"))
        self.assertEqual(self.app.execute("return document.querySelector('#prr-merge').title;"),
                         "Merge !7 first: !12 is stacked on it and would merge into feat-7, not into feat-7.")
        self.assertIn("Stack, in merge order", self.app.text(".prr-main"))
        # The badge follows the polls while a request is open: !7, !11, !12 and a new one.
        self.feed(POLL + [mr(12, "On top", branch="feat-12", target="feat-7"), mr(13, "Another")])
        self.app.wait_for("document.querySelector('#side-nav [data-view=\"review\"]').textContent.includes('4')")

    def test_6_not_connected_words_follow_the_reason(self):
        self.app.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")
        self.app.execute(
            "window.dispatchEvent(new CustomEvent('ondrel-pipelines-poll', {detail: {root: arguments[0],"
            " state: {ok: false, mrs: [], at: Date.now(), reason: 'glab is not installed on the host'}}}));", self.project)
        # The project fed here, not the one without an origin.
        row = ("[...document.querySelectorAll('.prr-bad')]"
               ".find(r => r.querySelector('.prr-bad-n')?.textContent !== 'bare')?.querySelector('.prr-bad-t')")
        self.app.wait_for(row)
        self.assertEqual(self.app.execute(f"return {row}.textContent;"),
                         "Ondrel is not signed in to GitLab on its remote computer yet, so its pull requests cannot be read.")
        self.assertIn("Connect repository", self.app.text(".prr-bads"))
        self.feed(POLL)

    def test_7_a_project_without_origin_is_not_connected(self):
        self.app.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")
        text, button = self.app.wait_for(
            "[...document.querySelectorAll('.prr-bad')].filter(r => r.querySelector('.prr-bad-n')?.textContent === 'bare')"
            ".map(r => [r.querySelector('.prr-bad-t').textContent,"
            " r.querySelector('[data-prr-connect]')?.textContent.trim()])[0]", timeout=40)
        self.assertTrue(text.startswith("This project has no online repository yet."), text)
        self.assertEqual(button, "Connect repository")


if __name__ == "__main__":
    unittest.main()
