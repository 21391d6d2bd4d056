"""A guarded update of the real application: the copy kept before the
install, the restart through the watcher, the new version's confirmation,
and the rollback of a new version that ends while it opens."""
import functools
import http.server
import json
import os
import platform
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from base import _Display

NEXT = os.path.join(os.path.dirname(os.environ.get("ONDREL_APP", "")), "ondrel-workspace-next")
# This version with its update feed and key taken from the environment.
FEEDTEST = os.path.join(os.path.dirname(os.environ.get("ONDREL_APP", "")), "ondrel-workspace-feedtest")
SIGN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sign_update.py")


def system_python_signs():
    return subprocess.run(["/usr/bin/python3", "-c", "import cryptography"], capture_output=True).returncode == 0


def guard(data):
    try:
        with open(os.path.join(data, "update", "guard.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def wait_guard(data, test, timeout=120):
    deadline = time.monotonic() + timeout
    g = None
    while time.monotonic() < deadline:
        g = guard(data)
        if g and test(g):
            return g
        time.sleep(0.05)
    raise AssertionError(f"the guard did not get there: {g}")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def put_in_place(source, target):
    """Installs like the update client: a temporary name beside, then a rename."""
    temp = target + ".new"
    shutil.copyfile(source, temp)
    os.chmod(temp, 0o755)
    os.replace(temp, target)


def end_programs_at(path):
    """Ends the processes whose program file is `path` (the versions the watcher started)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{pid}/exe") == path:
                os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass


@unittest.skipUnless(os.path.exists(NEXT), "the next-version build is not there")
class GuardedUpdateTest(unittest.TestCase):
    def setUp(self):
        self.apps = tempfile.mkdtemp(prefix="ondrel-e2e-apps-")
        self.target = os.path.join(self.apps, "Ondrel.AppImage")
        shutil.copyfile(harness.APP, self.target)
        os.chmod(self.target, 0o755)
        self.saved_app = harness.APP
        harness.APP = self.target
        self.app = harness.App(_Display(), env={"APPIMAGE": self.target})
        self.data = self.app.data_dir

    def tearDown(self):
        harness.APP = self.saved_app
        end_programs_at(self.target)
        self.app.close()
        shutil.rmtree(self.apps, ignore_errors=True)

    def keep_and_restart(self, new_program):
        self.assertEqual(self.app.invoke("update_keep", {"to": "0.5.3"}), {"ok": True})
        g = guard(self.data)
        self.assertEqual((g["phase"], g["from"], g["to"], g["target"]), ("armed", "0.5.2", "0.5.3", self.target))
        with open(g["kept"], "rb") as kept, open(self.target, "rb") as app:
            self.assertEqual(kept.read(), app.read())
        self.assertEqual(os.stat(os.path.dirname(g["kept"])).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(os.path.join(self.data, "update", "guard.json")).st_mode & 0o777, 0o600)
        put_in_place(new_program, self.target)
        # The restart ends this copy; the watcher, run from the kept copy,
        # starts the installed version.
        try:
            self.app.invoke("restart_app")
        except harness.WebDriverError:
            pass
        return g

    def test_new_version_opens_and_confirms(self):
        self.keep_and_restart(NEXT)
        g = wait_guard(self.data, lambda g: g["phase"] == "reported")
        self.assertEqual((g["from"], g["to"], g["why"], g["skip"]), ("0.5.2", "0.5.3", None, None))
        # The kept copy goes right after the report is written.
        kept = os.path.join(self.data, "update", "kept")
        deadline = time.time() + 20
        while os.path.exists(kept) and time.time() < deadline:
            time.sleep(0.1)
        self.assertFalse(os.path.exists(kept))

    def test_new_version_that_ends_while_opening_is_rolled_back(self):
        # The new version opens and is gone at once.
        script = os.path.join(self.apps, "ends-at-once")
        with open(script, "w") as f:
            f.write(f"""#!/bin/sh
"{NEXT}" &
app=$!
while ! grep -q '"started"' "{self.data}/update/guard.json"; do sleep 0.02; done
kill -9 $app
""")
        os.chmod(script, 0o755)
        self.keep_and_restart(script)
        g = wait_guard(self.data, lambda g: g["phase"] in ("rolled_back", "reported") and g["why"])
        self.assertEqual(g["why"], "closed while it was opening")
        self.assertEqual(g["skip"], "0.5.3")
        # The last good version is back and its interface takes the outcome.
        with open(self.target, "rb") as app, open(self.saved_app, "rb") as good:
            self.assertEqual(app.read(), good.read())
        g = wait_guard(self.data, lambda g: g["phase"] == "reported")
        self.assertEqual(g["skip"], "0.5.3")


class _QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@unittest.skipUnless(os.path.exists(NEXT) and os.path.exists(FEEDTEST), "the update test builds are not there")
@unittest.skipUnless(system_python_signs(), "the system's python3-cryptography is missing (scripts/setup.sh installs it)")
class FeedUpdateTest(unittest.TestCase):
    """The update as a person meets it: Check for updates in Settings finds
    the newer version on a signed feed, downloads it, Restart installs it
    and the new version opens and confirms; a package signed with another
    key is never installed."""

    def setUp(self):
        self.apps = tempfile.mkdtemp(prefix="ondrel-e2e-feed-")
        self.target = os.path.join(self.apps, "Ondrel.AppImage")
        shutil.copyfile(FEEDTEST, self.target)
        os.chmod(self.target, 0o755)
        self.feed = os.path.join(self.apps, "feed")
        os.makedirs(self.feed)
        shutil.copyfile(NEXT, os.path.join(self.feed, "Ondrel-0.5.3.AppImage"))
        handler = functools.partial(_QuietFiles, directory=self.feed)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.saved_app = harness.APP
        self.app = None

    def tearDown(self):
        harness.APP = self.saved_app
        end_programs_at(self.target)
        if self.app:
            self.app.close()
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.apps, ignore_errors=True)

    def start(self, pubkey, signature):
        base = f"http://127.0.0.1:{self.server.server_address[1]}"
        with open(os.path.join(self.feed, "latest.json"), "w") as f:
            json.dump({"version": "0.5.3", "notes": "Fixes", "pub_date": "2026-12-17T10:00:00Z",
                       "platforms": {f"linux-{platform.machine()}": {
                           "url": f"{base}/Ondrel-0.5.3.AppImage", "signature": signature}}}, f)
        harness.APP = self.target
        self.app = harness.App(_Display(), env={"APPIMAGE": self.target,
                                                "ONDREL_TEST_UPDATE_FEED": f"{base}/latest.json",
                                                "ONDREL_TEST_UPDATE_PUBKEY": pubkey})
        self.app.wait_for("document.documentElement.dataset.booted === '1'")
        self.app.open_settings_tab("help")
        self.app.wait_for("!!document.querySelector('#upd-check')")
        self.app.click("#upd-check")

    def signed(self):
        out = subprocess.run(["/usr/bin/python3", SIGN, os.path.join(self.feed, "Ondrel-0.5.3.AppImage")],
                             capture_output=True, text=True, check=True).stdout
        return json.loads(out)

    def test_check_download_restart_and_the_new_version_confirms(self):
        key = self.signed()
        self.start(key["pubkey"], key["signature"])
        self.app.wait_for("!!document.querySelector('#upd-restart')", timeout=120)
        self.assertEqual(self.app.text_content("#update .upd-text"), "Ondrel Code 0.5.3 is ready")
        self.app.screenshot("update-ready")
        try:
            self.app.click("#upd-restart")
        except harness.WebDriverError:
            pass  # the restart may end this copy before the click answers
        g = wait_guard(self.app.data_dir, lambda g: g["phase"] == "reported")
        self.assertEqual((g["from"], g["to"], g["why"]), ("0.5.2", "0.5.3", None))
        with open(self.target, "rb") as app, open(NEXT, "rb") as new:
            self.assertEqual(app.read(), new.read())

    def test_a_new_version_that_ends_while_opening_goes_back(self):
        # The published version opens and is gone at once.
        with open(os.path.join(self.feed, "Ondrel-0.5.3.AppImage"), "w") as f:
            f.write(f"""#!/bin/sh
"{NEXT}" &
app=$!
while ! grep -q '"started"' "$XDG_DATA_HOME/com.ondrel.workspace/update/guard.json"; do sleep 0.02; done
kill -9 $app
""")
        key = self.signed()
        self.start(key["pubkey"], key["signature"])
        self.app.wait_for("!!document.querySelector('#upd-restart')", timeout=120)
        try:
            self.app.click("#upd-restart")
        except harness.WebDriverError:
            pass
        data = self.app.data_dir
        g = wait_guard(data, lambda g: g["phase"] in ("rolled_back", "reported") and g["why"])
        self.assertEqual((g["why"], g["skip"]), ("closed while it was opening", "0.5.3"))
        # The last good version is back, with nothing left beside it.
        self.assertEqual(read_bytes(self.target), read_bytes(FEEDTEST))
        self.assertEqual(sorted(os.listdir(self.apps)), ["Ondrel.AppImage", "feed"])
        # The last good version's interface takes the outcome.
        wait_guard(data, lambda g: g["phase"] == "reported")

    def refused(self, pubkey, signature):
        self.start(pubkey, signature)
        self.app.wait_for("[...document.querySelectorAll('.ui-toast.is-error')]"
                          ".some(t => t.textContent.includes('not signed'))", timeout=120)
        self.assertIn("Update check failed. The downloaded update is not signed with Ondrel's key, so it was not installed.",
                      self.app.execute("return [...document.querySelectorAll('.ui-toast')].map(t => t.textContent).join('|');"))
        self.assertFalse(self.app.execute("return !!document.querySelector('#upd-restart');"))
        with open(self.target, "rb") as app, open(FEEDTEST, "rb") as old:
            self.assertEqual(app.read(), old.read())

    def test_a_package_signed_with_another_key_is_not_installed(self):
        key, other = self.signed(), self.signed()
        self.refused(key["pubkey"], other["signature"])

if __name__ == "__main__":
    unittest.main()
