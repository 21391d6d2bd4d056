"""A Claude Code session on the Ondrel balance end to end: the stand-in
companion offers plan usage with model credit, a catalog that opens the
Claude gateway path, and a gateway key; the application starts the real
Claude Code with the gateway variables and the key helper program built
beside it, and the scripted model behind loopback TLS (its own throwaway CA
given through NODE_EXTRA_CA_CERTS) receives the stand-in's key. A model the
catalog does not offer runs on the person's own subscription with a note."""
import datetime
import json
import os
import shutil
import sys
import tempfile
import time
import unittest
import uuid

import harness
from base import _Display
from test_claude_launch import LISTEN_OUTPUT, plain

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")
GATEWAY_KEY = "sk-gw-e2e-balance-0001"


@unittest.skipUnless(rig.claude_binary() and shutil.which("openssl") and os.path.exists(STANDIN),
                     "Claude Code, openssl or the stand-in is missing")
class BalanceSessionTest(unittest.TestCase):
    SCRIPT = [{"text": "Paid from the balance."}, {"text": "Started from the composer."}]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-gateway-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        ca, tls = rig.loopback_tls(cls.tmp)
        cls.model = rig.start_model(cls.SCRIPT, cls.tmp, tls=tls)
        cls.addClassCleanup(cls.model.stop)
        cls.home = rig.ClaudeHome(cls.model, root=cls.tmp,
                                  exports={"CLAUDE_CODE_MAX_RETRIES": "1", "NODE_EXTRA_CA_CERTS": ca})
        cls.addClassCleanup(cls.home.close)
        # The person has no model variables of their own: only the gateway's reach Claude Code.
        env_sh = os.path.join(cls.home.path, ".rig", "env.sh")
        with open(env_sh) as f:
            lines = [line for line in f if "ANTHROPIC_" not in line]
        with open(env_sh, "w") as f:
            f.writelines(lines)
        os.symlink(STANDIN, os.path.join(cls.home.bin, "ondrel"))
        cls.ondrel_data = os.path.join(cls.home.path, ".ondrel")
        os.makedirs(cls.ondrel_data)
        expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)
        usage = {"contract": "local-read/1", "kind": "cloud.usage",
                 "quotas": {"model_credit_usd_micros": {"limit": 20000000, "used": 1000000}},
                 "model_credit": {"left_usd_micros": 19000000, "state": "ok", "limit_usd_micros": 20000000}}
        catalog = {"contract": "local-read/1", "kind": "cloud.models.catalog", "verified": True,
                   "models_subscription": True, "gateway_base_url": cls.model.base_url,
                   "catalog": {"schema": "ondrel.cloud.model-catalog/v1", "gateway_paths": ["anthropic-messages"],
                               "models": [{"id": "ondrel-coder", "display_name": "Coder", "vendor": "Ondrel",
                                           "status": "available",
                                           "hosts": [{"provider": "h", "host_country": "DE"}]}]}}
        key = {"contract": "local-read/1", "kind": "cloud.gateway.key", "state": "ready", "available": True,
               "gateway": {"base_url": cls.model.base_url, "key": GATEWAY_KEY,
                           "expires_at": expires.strftime("%Y-%m-%dT%H:%M:%SZ")}}
        routes = [{"kind": "cloud.usage", "method": "GET", "path": "/v1/local/cloud/usage"},
                  {"kind": "cloud.models.catalog", "method": "GET", "path": "/v1/local/models/catalog"}]
        scenario = {"routes": routes, "gateway_key": {"json": key},
                    "route_bodies": {"cloud.usage": {"body": json.dumps(usage)},
                                     "cloud.models.catalog": {"body": json.dumps(catalog)}}}
        path = os.path.join(cls.ondrel_data, "standin-scenario.json")
        with open(path + ".tmp", "w") as f:
            json.dump(scenario, f)
        os.replace(path + ".tmp", path)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)
        cls.app.execute_async(LISTEN_OUTPUT)

    def spawn(self, sid, folder, model=None):
        args = {"id": sid, "kind": "claude", "cwd": folder, "claudeSessionId": str(uuid.uuid4()), "resume": False,
                "prompt": "Say hello.", "person": True, "balance": True, "cols": 120, "rows": 36}
        if model:
            args["model"] = model
        return self.app.invoke("spawn_session", args)

    def output(self, sid):
        return self.app.execute("return window.__pty[arguments[0]] || '';", sid)

    def wait_gateway(self):
        # Start-up work may have met the companion's service before it was
        # up; its failed start is held a few seconds before the next try.
        deadline = time.time() + 60
        while True:
            state = self.app.invoke("gateway_state", {"force": True})["ok"]["state"]
            if state == "ready" or time.time() > deadline:
                break
            time.sleep(1)
        self.assertEqual(state, "ready")

    def test_balance_session_reaches_the_gateway_with_the_helpers_key(self):
        folder = os.path.join(self.tmp, "project")
        os.makedirs(folder, exist_ok=True)
        self.home.trust(folder)
        self.wait_gateway()
        sid = "gw-" + uuid.uuid4().hex[:8]
        self.assertIn("ok", self.spawn(sid, folder))
        deadline = time.time() + 120
        while time.time() < deadline and not self.model.requests():
            time.sleep(0.3)
        self.app.screenshot("gateway-balance-session")
        turns = self.model.requests()
        self.assertTrue(turns, f"the model got no turn; the terminal shows:\n{self.output(sid)[-3000:]}")
        headers = turns[0]["headers"]
        self.assertIn(GATEWAY_KEY, (headers.get("x-api-key", ""), headers.get("authorization", "").removeprefix("Bearer ")))
        named = []  # the apiKeyHelper of every session settings file the application wrote
        for walked, _, files in os.walk(self.home.path):
            for name in files:
                if "-qv-" in name and name.endswith(".json"):
                    with open(os.path.join(walked, name)) as f:
                        named.append(json.load(f).get("apiKeyHelper") or "")
        # The application's own gateway-key mode, keeping refusals in its data folder.
        refusal = os.path.join(self.app.data_dir, "gateway-refusal.json")
        self.assertIn(f'"{os.path.realpath(self.app.binary)}" gateway-key "{refusal}"', named)
        self.app.invoke("kill_pty", {"id": sid})

        # A model the catalog does not offer: the person's own subscription, with the note.
        sid = "gw-" + uuid.uuid4().hex[:8]
        self.assertIn("ok", self.spawn(sid, folder, model="not-in-the-catalog"))
        note = "Ondrel models are not available for Claude Code yet, so this session uses your own subscription."
        deadline = time.time() + 60
        while time.time() < deadline and plain(note) not in plain(self.output(sid)):
            time.sleep(0.2)
        self.assertIn(plain(note), plain(self.output(sid)))
        self.app.invoke("kill_pty", {"id": sid})

    def test_the_composer_starts_on_the_balance_when_it_is_the_model_source(self):
        folder = os.path.join(self.tmp, "composed")
        os.makedirs(folder, exist_ok=True)
        self.home.trust(folder)
        self.wait_gateway()
        app = self.app
        app.execute("localStorage.setItem('ondrel.model-source', 'balance');")
        asked = len(self.model.requests())
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];"
                    "document.getElementById('compose-goal').value = 'Say hello.';", folder)
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")
        deadline = time.time() + 120
        while time.time() < deadline and len(self.model.requests()) == asked:
            time.sleep(0.3)
        sid = app.execute("return document.querySelector('#sess-head')?.dataset.id ?? '';")
        turns = self.model.requests()[asked:]
        self.assertTrue(turns, f"the model got no turn; the terminal shows:\n{self.output(sid)[-3000:]}")
        headers = turns[0]["headers"]
        self.assertIn(GATEWAY_KEY, (headers.get("x-api-key", ""), headers.get("authorization", "").removeprefix("Bearer ")))
        app.wait_for("document.querySelector('.shell-term:not([hidden]) .xterm-rows')?.textContent"
                     ".includes('Started from the composer.')", timeout=60)
        # The inspector's Ondrel card read the conversation: no step went through Ondrel.
        app.show_inspector()
        app.wait_for("document.querySelector('#insp-ondrel')?.textContent"
                     ".includes('No Ondrel steps in this conversation yet.')", timeout=60)
        app.screenshot("gateway-ondrel-card")
        app.click("#sess-close")

    def test_the_orchestrators_model_offers_the_catalog(self):
        app = self.app
        app.open_settings_tab("agents")
        app.wait_for("JSON.parse(document.querySelector('#set-queen-model')?.dataset.options ?? '[]')"
                     ".some(o => o.value === 'ondrel-coder')", timeout=60)
        options = app.execute("return JSON.parse(document.querySelector('#set-queen-model').dataset.options)"
                              ".map(o => [o.value, o.label, !!o.disabled]);")
        self.assertEqual(options[:5], [["", "Default", False], ["opus", "Opus", False], ["sonnet", "Sonnet", False],
                                       ["haiku", "Haiku", False], ["fable", "Fable", False]])
        self.assertEqual(options[5:], [["ondrel-coder", "Coder", False]])
        app.execute("document.querySelector('#set-queen-model').dispatchEvent("
                    "new CustomEvent('ui-change', {bubbles: true, detail: 'ondrel-coder'}));")
        app.wait_for("document.body.innerText.includes('The Orchestrator starts on Coder from its next start.')", timeout=30)
        app.screenshot("orchestrator-model")
        # Back to the default, as the other tests expect.
        app.execute("document.querySelector('#set-queen-model').dispatchEvent("
                    "new CustomEvent('ui-change', {bubbles: true, detail: ''}));")
        app.wait_for("document.querySelector('#set-queen-model')?.dataset.value === ''")


if __name__ == "__main__":
    unittest.main()
