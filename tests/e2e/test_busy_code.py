"""The "Busy code" boxes, end to end: the team's Landing status is read over
HTTPS (a local server with a throwaway certificate that curl is told to
trust). A task whose goal names files that are hot on the Landing host, or
that another open request changes too, shows one box per file in its opened
details; a session of real Claude Code whose folder changes a hot file
shows the box in its details, with the file's "Busy" badge."""
import datetime
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from base import _Display
from test_tasks_page import STANDIN_DIR, TasksWorld, claude_installed, claude_tasks_world, js_click, open_tasks, task

SERVER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "unit", "support",
                      "https_forge_server.py")


def status_now():
    generated = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return {"v": 1, "generated_at": generated, "mode": "auto", "projects": [{
        "name": "app", "forge": "github",
        "queue": [{"number": 7, "title": "Rework sessions", "state": "waiting"},
                  {"number": 9, "title": "", "state": "checking"}],
        "hotspots": [{"path": "src/routes.rs", "key": "fn:routes", "pattern": "route_table", "writes": 9}],
        "claims": [{"kind": "conflict", "a": 7, "b": 9, "units": ["lib/auth.rs#fn:login"]}]}]}


def serve_landing(cls, root, home):
    """For a test class: the team's Landing status over HTTPS from a local
    server with a throwaway certificate, its address saved as the Landing
    settings save it; the application's environment that trusts it."""
    cls.server_dir = os.path.join(root, "server")
    os.makedirs(cls.server_dir)
    with open(os.path.join(cls.server_dir, "answers.json"), "w") as f:
        json.dump([{"method": "GET", "path": "/landing/status", "body": status_now()}], f)
    cls.server = subprocess.Popen(["python3", SERVER, cls.server_dir], stdout=subprocess.DEVNULL)
    cls.addClassCleanup(cls.server.wait)
    cls.addClassCleanup(cls.server.kill)
    port_file = os.path.join(cls.server_dir, "port")
    deadline = time.monotonic() + 30
    while not os.path.exists(port_file) and time.monotonic() < deadline:
        time.sleep(0.05)
    with open(port_file) as f:
        port = f.read().strip()
    data = os.path.join(home, ".local", "share", "com.ondrel.workspace")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "landing.json"), "w") as f:
        json.dump({"url": f"https://127.0.0.1:{port}/landing/status"}, f)
    return {"SHELL": "/bin/bash", "CURL_CA_BUNDLE": os.path.join(cls.server_dir, "cert.pem")}


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
@unittest.skipUnless(shutil.which("openssl") and shutil.which("curl"), "openssl or curl is missing")
class BusyCodeTest(unittest.TestCase, TasksWorld):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-busy-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        world = TasksWorld()
        world.seed(os.path.join(cls.root, "home"))
        cls.world = world
        world.scenario()
        world.store([task(1, "open", "Fix login", goal="Route sign-in through src/routes.rs and lib/auth.rs"),
                     task(2, "open", "Tidy the docs", goal="Reword docs/intro.md")], [])

        env = serve_landing(cls, cls.root, world.home)
        cls.app = harness.App(_Display(), env=env, home=world.home)
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        open_tasks(cls.app)
        cls.app.wait_for("document.querySelectorAll('#view-tasks .tk-card').length === 2", timeout=90)

    def boxes(self, key):
        return self.app.execute(
            f"return [...document.querySelectorAll('{self.card(key)} .hh-boxes > *')].map(b => b.textContent);")

    def test_a_task_naming_busy_files_shows_a_box_for_each(self):
        one = f"{self.world.shared}#1"
        self.open_card(one)
        # The details redraw once the hints answer, and the status comes over HTTPS.
        self.app.wait_for(f"document.querySelectorAll('{self.card(one)} .hh-boxes > *').length === 2", timeout=60)
        boxes = self.boxes(one)
        routes = next(b for b in boxes if "Busy code: src/routes.rs" in b)
        self.assertIn("It is a route table that many requests add to (changed 9 times).", routes)
        self.assertIn("Hot here: src/routes.rs (function routes).", routes)
        self.assertIn("Land small: keep the change to this file short and land it soon.", routes)
        auth = next(b for b in boxes if "Busy code: lib/auth.rs" in b)
        self.assertIn("2 open requests change it too.", auth)
        self.assertIn("Also open: #7 “Rework sessions”, #9.", auth)
        self.assertIn("Coordinate with #7 and #9, or let it land first.", auth)
        self.app.screenshot("busy-code-task")
        with open(os.path.join(self.server_dir, "requests.jsonl")) as f:
            paths = {json.loads(line)["path"] for line in f if line.strip()}
        self.assertIn("/landing/status", paths)

    def test_a_task_naming_no_busy_file_shows_none(self):
        one, two = f"{self.world.shared}#1", f"{self.world.shared}#2"
        self.open_card(one)
        self.app.wait_for(f"document.querySelectorAll('{self.card(one)} .hh-boxes > *').length === 2", timeout=60)
        self.open_card(two)
        self.app.wait_for(f"document.querySelector('{self.card(two)}').textContent.includes('docs/intro.md')")
        time.sleep(1)  # a hint answer would have come by now: the first card's did
        self.assertEqual(self.boxes(two), [])



@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")) and claude_installed(),
                     "the stand-in or Claude Code is not installed")
@unittest.skipUnless(shutil.which("openssl") and shutil.which("curl"), "openssl or curl is missing")
class BusyCodeSessionTest(unittest.TestCase, TasksWorld):
    SCRIPT = [{"text": "On it."}, {"text": "On it."}]

    @classmethod
    def setUpClass(cls):
        world = claude_tasks_world(cls, cls.SCRIPT, "ondrel-e2e-busy-session-")
        world.store([task(3, "open", "Tidy the docs", goal="Reword the introduction")], [])
        # The project changes a file that is hot on the Landing host.
        git = ["git", "-C", world.shared, "-c", "user.name=T", "-c", "user.email=t@example.org"]
        os.makedirs(os.path.join(world.shared, "src"))
        with open(os.path.join(world.shared, "src", "routes.rs"), "w") as f:
            f.write("fn routes() {}\n")
        subprocess.run(["git", "init", "-q", world.shared], check=True)
        subprocess.run(git + ["add", "."], check=True)
        subprocess.run(git + ["commit", "-qm", "one"], check=True)
        with open(os.path.join(world.shared, "src", "routes.rs"), "a") as f:
            f.write("fn more() {}\n")
        env = serve_landing(cls, cls.tmp, cls.home.path)
        cls.app = harness.App(_Display(), env=env, home=cls.home.path)
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        open_tasks(cls.app)
        cls.app.wait_for("document.querySelectorAll('#view-tasks .tk-card').length === 1", timeout=90)

    def test_the_session_details_show_the_busy_file(self):
        key = f"{self.world.shared}#3"
        self.open_card(key)
        self.app.wait_for(f"!!document.querySelector('{self.card(key)} [data-tk-act=\"start\"]')", timeout=30)
        js_click(self.app, f"{self.card(key)} [data-tk-act=\"start\"]")
        self.app.wait_for("document.getElementById('app').dataset.view === 'session'", timeout=60)
        self.app.show_inspector()
        self.app.wait_for("!!document.querySelector('#hh-card:not([hidden])')", timeout=120)
        card = self.app.text_content("#hh-card")
        self.assertIn("Busy code: src/routes.rs", card)
        self.assertIn("It is a route table that many requests add to (changed 9 times).", card)
        self.assertEqual(self.app.text_content("#hh-card .hh-files li"), "src/routes.rs Busy")
        self.app.execute("document.getElementById('hh-card').scrollIntoView();")
        self.app.screenshot("busy-code-session")


if __name__ == "__main__":
    unittest.main()
