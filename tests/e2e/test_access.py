"""Model access end to end: provider keys added, replaced and removed in
Settings › Agents & models with a real desktop keyring (GNOME Keyring on a
private session bus), the key each agent uses, and a real Claude Code
session that reaches the scripted model with its key, through the stand-in
companion's model proxy when it runs and directly when its start failed."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import harness
from base import _Display

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")
ANTHROPIC_KEY = "sk-ant-e2e-first-0001"
ANTHROPIC_KEY_2 = "sk-ant-e2e-second-0002"


def start_keyring(folder):
    """A private session bus with an unlocked GNOME Keyring: (process, address).
    The bus ends when the process's standard input closes."""
    script = ('export HOME="$1" XDG_DATA_HOME="$1" XDG_RUNTIME_DIR="$1"; '
              'printf %s test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; '
              # The daemon claims its bus name a moment after --unlock returns; a
              # call before that would have the bus start a second, locked one.
              'i=0; while [ $i -lt 600 ] && ! gdbus call --session --dest org.freedesktop.DBus '
              '--object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner '
              'org.freedesktop.secrets 2>/dev/null | grep -q true; do sleep 0.05; i=$((i+1)); done; '
              'echo "$DBUS_SESSION_BUS_ADDRESS"; cat >/dev/null')
    p = subprocess.Popen(["dbus-run-session", "--", "/bin/sh", "-c", script, "sh", folder],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return p, p.stdout.readline().decode().strip()


def stop_keyring(p):
    p.stdin.close()
    try:
        p.wait(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def environ_of_session(sid, home):
    """The environment of the claude process started for session `sid` by
    the application whose HOME is `home` (an earlier run's session of the
    same id may still be ending)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if (env.get(b"ONDREL_SESSION_ID") == sid.encode() and env.get(b"HOME") == home.encode()
                and b"claude" in cmd and b"ANTHROPIC_BASE_URL" in env):
            return {k.decode(): v.decode(errors="replace") for k, v in env.items()}
    return None


@unittest.skipUnless(shutil.which("gnome-keyring-daemon") and shutil.which("secret-tool") and os.path.exists(STANDIN),
                     "gnome-keyring, secret-tool or the stand-in is missing")
class ModelAccessTest(unittest.TestCase):
    SCRIPT = [{"text": "Through the proxy."}, {"text": "Again."}, {"text": "More."}]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-access-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        os.makedirs(os.path.join(cls.tmp, "keyring"))
        cls.keyring, cls.bus = start_keyring(os.path.join(cls.tmp, "keyring"))
        cls.addClassCleanup(stop_keyring, cls.keyring)
        cls.model = rig.start_model(cls.SCRIPT, cls.tmp)
        cls.addClassCleanup(cls.model.stop)
        cls.home = rig.ClaudeHome(cls.model, root=cls.tmp, exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
        cls.addClassCleanup(cls.home.close)
        # Claude Code asks once about a key it has not seen; these are approved.
        with open(cls.home.config_path) as f:
            config = json.load(f)
        config["customApiKeyResponses"]["approved"] += [ANTHROPIC_KEY[-20:], ANTHROPIC_KEY_2[-20:]]
        with open(cls.home.config_path, "w") as f:
            json.dump(config, f)
        os.symlink(STANDIN, os.path.join(cls.home.bin, "ondrel"))
        cls.ondrel_data = os.path.join(cls.home.path, ".ondrel")
        os.makedirs(cls.ondrel_data)
        cls.port = free_port()
        cls.scenario({})
        cls.addClassCleanup(cls.stop_proxy)
        cls.app = harness.App(_Display(), home=cls.home.path,
                              env={"SHELL": "/bin/bash", "DBUS_SESSION_BUS_ADDRESS": cls.bus})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    @classmethod
    def scenario(cls, extra):
        doc = {"proxy_port": cls.port, "proxy_upstream": cls.model.base_url, **extra}
        # Whole or not at all: a stand-in run by the page meanwhile must not
        # read half a file (it would pick a port of its own).
        path = os.path.join(cls.ondrel_data, "standin-scenario.json")
        with open(path + ".tmp", "w") as f:
            json.dump(doc, f)
        os.replace(path + ".tmp", path)

    @classmethod
    def stop_proxy(cls):
        subprocess.run([STANDIN, "proxy", "stop"], env=dict(os.environ, HOME=cls.home.path),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)

    def standin_log(self):
        try:
            with open(os.path.join(self.ondrel_data, "standin.log")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def secret(self, account):
        r = subprocess.run(["secret-tool", "lookup", "service", "Ondrel", "account", account],
                           env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus), capture_output=True, text=True)
        return r.stdout if r.returncode == 0 else None

    def store_text(self):
        with open(os.path.join(self.app.data_dir, "model-access.json")) as f:
            return f.read()

    def row(self, provider):
        return self.app.text_content(f"#ma-key-{provider}")

    def save_key(self, provider, key, base=None, redrawn=False):
        self.app.wait_for(f"!!document.querySelector('#ma-key-{provider} [data-ma-act=open]')")
        self.app.execute(f"document.querySelector('#ma-key-{provider} [data-ma-act=open]').click();")
        self.app.wait_for("!!document.getElementById('ma-key')")
        if base is not None:
            self.app.execute("document.getElementById('ma-base').value = arguments[0];", base)
        self.app.send_keys("#ma-key", key)
        if redrawn:
            # Settings opened again asks for a fresh overview; the card drawn
            # anew keeps the key typed so far.
            self.app.execute("document.getElementById('ma-key').dataset.drawn = 'before';"
                             "document.getElementById('me-row').click();")
            self.app.wait_for("!!document.getElementById('ma-key') && !document.getElementById('ma-key').dataset.drawn")
            self.app.show_settings_tab("agents")
        self.app.click("#ma-save")

    def choose(self, select_id, label):
        self.app.click(f"#{select_id}")
        self.app.wait_for("!!document.querySelector('.ui-menu')")
        self.app.execute("[...document.querySelectorAll('.ui-menu-i')].find(b => b.textContent.trim() === arguments[0]).click();", label)

    def spawn(self, sid, folder):
        return self.app.invoke("spawn_session", {
            "id": sid, "kind": "claude", "cwd": folder, "claudeSessionId": str(uuid.uuid4()), "resume": False,
            "prompt": "Say hello.", "person": True, "cols": 120, "rows": 36})

    def session_env(self, sid):
        deadline = time.time() + 90
        while time.time() < deadline:
            env = environ_of_session(sid, self.home.path)
            if env:
                return env
            time.sleep(0.3)
        self.fail("the claude process of the session did not show up")

    def test_keys_card_and_a_session_with_the_key(self):
        # ---- Settings › Agents & models with the real keyring
        self.app.open_settings_tab("agents")
        self.app.wait_for("!!document.querySelector('#ma-keys')", timeout=30)
        self.assertIn("Kept in your desktop keyring", self.app.text_content("#ma-note"))
        self.assertIsNone(self.app.execute("return document.querySelector('#ma-use-claude');"), "no key, no selector")

        self.save_key("anthropic", "  " + ANTHROPIC_KEY + " ", redrawn=True)
        self.app.wait_for("document.querySelector('#ma-key-anthropic')?.textContent.includes('In the keyring')")
        self.assertEqual(self.secret("anthropic"), ANTHROPIC_KEY)
        self.assertNotIn("sk-ant", self.store_text())
        self.app.screenshot("access-key-added")

        # A replaced key replaces the keyring item.
        self.app.execute("document.querySelector('#ma-key-anthropic [data-ma-act=open]').click();")
        self.app.wait_for("document.querySelector('#ma-form')?.textContent.includes('Replace the key')")
        self.app.send_keys("#ma-key", ANTHROPIC_KEY_2)
        self.app.click("#ma-save")
        self.app.wait_for("!document.getElementById('ma-form')")
        self.assertEqual(self.secret("anthropic"), ANTHROPIC_KEY_2)

        # The custom provider: a refused base address keeps the key unsent.
        self.save_key("custom", "sk-custom-e2e-0003", base="http://example.test")
        self.app.wait_for("document.querySelector('.ma-error')?.textContent.includes('must start with https://')")
        self.assertIsNone(self.secret("custom"))
        # The key stays typed; only the address is mended.
        self.assertEqual(self.app.execute("return document.getElementById('ma-key').value;"), "sk-custom-e2e-0003")
        self.app.execute("document.getElementById('ma-base').value = 'https://llm.example.test/v1/';")
        self.app.click("#ma-save")
        self.app.wait_for("document.querySelector('#ma-key-custom')?.textContent.includes('In the keyring')")
        self.assertEqual(self.secret("custom"), "sk-custom-e2e-0003")
        self.assertIn('"custom_base": "https://llm.example.test/v1"', self.store_text())

        # Removing takes two presses.
        self.app.execute("document.querySelector('#ma-key-custom [data-ma-act=remove]').click();")
        self.app.wait_for("document.querySelector('#ma-key-custom [data-ma-act=remove]')?.textContent.includes('Remove?')")
        self.assertEqual(self.secret("custom"), "sk-custom-e2e-0003")
        self.app.execute("document.querySelector('#ma-key-custom [data-ma-act=remove]').click();")
        self.app.wait_for("document.querySelector('#ma-key-custom')?.textContent.includes('No key')")
        self.assertIsNone(self.secret("custom"))

        # Claude Code uses the Anthropic key, and so do its helper sessions.
        self.app.wait_for("!!document.querySelector('#ma-use-claude')")
        self.choose("ma-use-claude", "Anthropic key")
        self.app.wait_for("!!document.querySelector('#ma-helper-claude')")
        self.assertIn("API key · Anthropic", self.app.text_content("#ma-agent-claude"))
        self.app.click("#ma-helper-claude")
        self.app.wait_for("document.querySelector('#ma-helper-claude')?.getAttribute('aria-checked') === 'true'")
        stored = json.loads(self.store_text())
        self.assertEqual(stored["map"], {"claude": "anthropic"})
        self.assertEqual(stored["helpers"], ["claude"])
        self.app.screenshot("access-agents-card")

        folder = os.path.join(self.home.path, "project")
        os.makedirs(folder, exist_ok=True)

        # ---- the proxy's start fails: the session goes direct, and the
        # start is not tried again within the minute.
        self.scenario({"fail": {f"proxy start --detach --port={self.port}": {"err": "no proxy today", "exit": 1}}})
        sid = "access-direct-1"
        self.assertIn("ok", self.spawn(sid, folder))
        env = self.session_env(sid)
        self.assertEqual(env["ANTHROPIC_BASE_URL"], "https://api.anthropic.com")
        self.assertEqual(env["ANTHROPIC_API_KEY"], ANTHROPIC_KEY_2)
        self.assertEqual(env["ANTHROPIC_AUTH_TOKEN"], "")
        self.app.invoke("kill_pty", {"id": sid})
        starts = lambda: sum(1 for e in self.standin_log() if e.get("argv", [])[:2] == ["proxy", "start"])  # noqa: E731
        self.assertEqual(starts(), 1)
        sid = "access-direct-2"
        self.assertIn("ok", self.spawn(sid, folder))
        self.assertEqual(self.session_env(sid)["ANTHROPIC_BASE_URL"], "https://api.anthropic.com")
        self.app.invoke("kill_pty", {"id": sid})
        self.assertEqual(starts(), 1, "a failed start is not retried within the minute")

        # ---- after ondrel_proxy_retry the proxy starts and the session's
        # model calls go through it with the key.
        self.scenario({})
        self.assertEqual(self.app.invoke("ondrel_proxy_retry"), {"ok": None})
        sid = "access-proxy"
        self.assertIn("ok", self.spawn(sid, folder))
        env = self.session_env(sid)
        self.assertEqual(env["ANTHROPIC_BASE_URL"], f"http://127.0.0.1:{self.port}")
        self.assertEqual(starts(), 2)
        deadline = time.time() + 90
        while time.time() < deadline and not self.model.requests("turn"):
            time.sleep(0.3)
        turns = self.model.requests("turn")
        self.assertTrue(turns, "the model was reached")
        self.assertEqual(turns[0]["headers"].get("x-api-key"), ANTHROPIC_KEY_2)
        proxied = [e["proxy"] for e in self.standin_log() if "proxy" in e]
        self.assertTrue(any(p["path"].startswith("/v1/messages") for p in proxied), proxied)
        self.assertTrue(all(p["headers"].get("x-api-key") in (None, "[redacted]") for p in proxied))
        with open(os.path.join(self.ondrel_data, "standin.log")) as f:
            self.assertNotIn("sk-ant-e2e", f.read())
        self.app.invoke("kill_pty", {"id": sid})

        # ---- Claude's own settings set the endpoint too: a session started
        # from the window says, on its Proxy row, what could not be verified.
        settings_path = os.path.join(self.home.path, ".claude", "settings.json")
        with open(settings_path) as f:
            settings_before = f.read()
        settings = json.loads(settings_before)
        settings["env"] = {"ANTHROPIC_BASE_URL": f"http://127.0.0.1:{self.port}"}
        with open(settings_path, "w") as f:
            json.dump(settings, f)
        try:
            self.app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
            self.app.execute("document.getElementById('compose-folder').value = arguments[0];"
                             "document.getElementById('compose-goal').value = 'Say hello.';", folder)
            self.app.click("#compose-agent [data-id='claude']")
            self.app.click("#compose-start")
            self.app.wait_for("!document.getElementById('view-session').hidden", timeout=30)
            self.app.click("#tb-insp")
            proxy_row = ("[...document.querySelectorAll('#insp-attached .att-row')]"
                         ".find(r => r.querySelector('.att-k').textContent === 'Proxy')")
            self.app.wait_for(f"({proxy_row})?.title.includes('Unverified:')", timeout=60)
            self.assertEqual(self.app.execute(f"return ({proxy_row}).querySelector('.att-v').textContent;"), "Session")
            self.assertTrue(self.app.execute(f"return ({proxy_row}).title;").endswith(
                ", so cost is counted per session. Unverified: ~/.claude/settings.json sets ANTHROPIC_BASE_URL, "
                "which Claude applies over Ondrel's."))
            self.app.screenshot("access-proxy-unverified")
            self.app.click("#tb-insp")
        finally:
            with open(settings_path, "w") as f:
                f.write(settings_before)

        # The overview shows the proxy and the session's access, never a key.
        overview = self.app.invoke("access_state")
        self.assertNotIn("sk-ant-e2e", json.dumps(overview))
        self.app.open_settings_tab("agents")
        self.app.wait_for("document.querySelector('#ma-proxy')?.textContent.includes('Running')", timeout=30)
        self.app.screenshot("access-proxy-running")

        # Removing the key removes Claude's mapping with it.
        self.app.execute("document.querySelector('#ma-key-anthropic [data-ma-act=remove]').click();")
        self.app.execute("document.querySelector('#ma-key-anthropic [data-ma-act=remove]').click();")
        self.app.wait_for("document.querySelector('#ma-key-anthropic')?.textContent.includes('No key')")
        self.assertIsNone(self.secret("anthropic"))
        self.assertEqual(json.loads(self.store_text())["map"], {})


@unittest.skipUnless(os.path.exists(STANDIN), "the stand-in is missing")
class NoKeyringTest(unittest.TestCase):
    """Without a Secret Service on the bus the card offers no buttons."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-nokeyring-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.app = harness.App(_Display(), home=os.path.join(cls.tmp, "home"),
                              env={"SHELL": "/bin/bash", "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(cls.tmp, "no-bus")})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def test_no_buttons_and_the_sentence(self):
        self.app.open_settings_tab("agents")
        self.app.wait_for("!!document.querySelector('#ma-keys')", timeout=30)
        self.assertEqual(self.app.execute("return document.querySelectorAll('#ma-keys [data-ma-act]').length;"), 0)
        self.assertTrue(self.app.text_content("#ma-note").startswith(
            "API keys need a Secret Service keyring (GNOME Keyring or KWallet), and none answers on this desktop."))
        r = self.app.invoke("access_set_key", {"provider": "anthropic", "key": "sk-ant-nokeyring-1"})
        self.assertIn("none answers on this desktop", json.dumps(r))
        self.assertFalse(os.path.exists(os.path.join(self.app.data_dir, "model-access.json")))
        self.app.screenshot("access-no-keyring")


if __name__ == "__main__":
    unittest.main()
