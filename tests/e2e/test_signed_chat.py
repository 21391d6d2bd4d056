"""A team message sent from the Chat view goes out signed with this
computer's chat key (in a chat channel, and in a project's vault channel as
a signed bus post whose delivery shows on the message), kept in a real desktop keyring (GNOME Keyring on a
private bus): the companion stand-in prepares the statement with its own
writer, and a statement it tampered with (members reordered, an extra
member, another instance) gives the "Not sent" note and posts nothing. A
message it takes carries a signature that checks against the key read
straight from the keyring. When the team says it removed the key, the key
leaves the keyring and the logbook says so."""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from base import _Display
from test_access import start_keyring, stop_keyring
from test_team import CHAT_ROUTES

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")
INSTANCE = "0b7e3c1a-9d2f-4e5a-8c6b-1f2e3d4c5b6a"
CHANNEL = "5d1c0a2b-3e4f-4a5b-9c6d-7e8f9a0b1c2d"
ROW = f"[data-tc-channel='{CHANNEL}']"
ROUTES = CHAT_ROUTES + [
    {"kind": "chat.prepare", "method": "POST", "path": "/v1/local/chat/prepare", "kinds": ["post", "dm", "bus"]},
    {"kind": "cloud.status", "method": "GET", "path": "/v1/local/cloud/status"},
    {"kind": "bus.post", "method": "POST", "path": "/v1/local/bus/post"},
    {"kind": "presence.list", "method": "GET", "path": "/v1/local/presence", "params": ["all", "all_projects"]},
    {"kind": "bus.list", "method": "GET", "path": "/v1/local/bus", "params": ["all", "limit"]},
]
VAULT_ROW = "[data-tc-vault='cloud:#acme/app']"
REFUSED = ("Not sent\nOndrel asked this computer to sign something other than your message, "
           "so nothing was signed and nothing was sent.")
CLEARED = ("Not sent\nYour team removed this computer's chat key, so nothing was sent. This computer makes a new "
           "one; connect this computer again, then send the message again.")
# The note above the composer: its title and its text, a line apart.
NOTE = ("(n => n && n.querySelector('.tc-note-t').textContent + '\\n' + n.querySelector('.tc-note-b').textContent)"
        "(document.querySelector('.tc-composer .tc-note'))")


def have_cryptography():
    try:
        import cryptography  # noqa: F401
        return True
    except ImportError:
        return False


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


@unittest.skipUnless(shutil.which("gnome-keyring-daemon") and shutil.which("secret-tool") and os.path.exists(STANDIN),
                     "gnome-keyring, secret-tool or the stand-in is missing")
class SignedChatTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-signed-chat-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        os.makedirs(os.path.join(cls.root, "keyring"))
        cls.keyring, cls.bus = start_keyring(os.path.join(cls.root, "keyring"))
        cls.addClassCleanup(stop_keyring, cls.keyring)
        cls.home = os.path.join(cls.root, "home")
        os.makedirs(os.path.join(cls.home, ".ondrel"))
        cls.project = os.path.join(cls.home, "work", "app")
        os.makedirs(cls.project)
        workspace = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace", "workspace.json")
        os.makedirs(os.path.dirname(workspace))
        with open(workspace, "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "app"}]}, f)
        cls.play({})
        bin_dir = os.path.join(cls.root, "bin")
        os.makedirs(bin_dir)
        os.symlink(STANDIN, os.path.join(bin_dir, "ondrel"))
        for name in (".bash_profile", ".profile"):
            with open(os.path.join(cls.home, name), "w") as f:
                f.write(f"export PATH='{bin_dir}':\"$PATH\"\n")
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash", "DBUS_SESSION_BUS_ADDRESS": cls.bus},
                              home=cls.home)
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    @classmethod
    def play(cls, signed_chat):
        scenario = {
            "routes": ROUTES,
            "cloud_json": {"ok": True, "connected": True, "account": "ada@example.org", "role": "member",
                           "org_slug": "acme", "instance_id": INSTANCE, "instance": {"id": INSTANCE}},
            "signed_chat": {"instance_id": INSTANCE, **signed_chat},
            "cloud_projects": {cls.project: {"shared": True, "vault": "acme/app"}},
            "answers": {"presence.list": {"agents": []}, "bus.list": {"messages": []}},
            "team_routes": {
                "chat.channels": {"body": {"kind": "chat.channels", "viewer": {"can_post": True},
                                           "items": [{"id": CHANNEL, "name": "general", "last_seq": 1, "unread": 0}]}},
                "chat.messages": {"body": {"kind": "chat.messages", "last_seq": 1, "read_seq": 1,
                                           "items": [{"id": "m1", "seq": 1, "author": {"id": "u2", "name": "Bo"},
                                                      "body": "hi"}]}},
            },
        }
        with open(os.path.join(cls.home, ".ondrel", "standin-scenario.json"), "w") as f:
            json.dump(scenario, f)

    def entries(self, name):
        try:
            with open(os.path.join(self.home, ".ondrel", "standin.log")) as f:
                lines = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [e[name] for e in lines if name in e]

    def chat_posts(self):
        return [p for p in self.entries("signed_post") if p["route"] == "chat.post"]

    def chat_seed(self):
        r = subprocess.run(["secret-tool", "lookup", "service", "Ondrel chat key", "account", "device-chat-key-v1"],
                           env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.bus}, capture_output=True, text=True,
                           timeout=30)
        return r.stdout.strip() if r.returncode == 0 else None

    def wait_until(self, done, timeout=60):
        deadline = time.time() + timeout
        while not done():
            self.assertLess(time.time(), deadline, "timed out")
            time.sleep(0.1)

    def send(self, text):
        self.app.execute("document.querySelector('[data-tc-input]').value = arguments[0];", text)
        self.app.click("[data-tc-send]")

    def test_a_vault_channel_message_goes_out_as_a_signed_bus_post(self):
        self.app.wait_for("document.querySelector(\"#side [data-go='teamchat']\") !== null", timeout=30)
        self.app.execute("document.querySelector(\"#side [data-go='teamchat']\").click();")
        self.app.wait_for(f"document.querySelector({json.dumps(VAULT_ROW)}) !== null", timeout=90)
        self.app.execute(f"document.querySelector({json.dumps(VAULT_ROW)}).click();")
        self.app.wait_for("document.querySelector('[data-tc-input]')?.placeholder === 'Message acme/app'", timeout=30)
        before = [p for p in self.entries("signed_post") if p["route"] == "bus.post"]
        # A text of spaces goes to the command, which refuses it: the note
        # says so and nothing is posted.
        self.app.execute("document.querySelector('[data-tc-input]').value = arguments[0];", "   ")
        self.app.execute("document.querySelector('[data-tc-vsend]').click();")
        self.app.wait_for(f"{NOTE} === 'Not sent\\nThe message is empty or too long.'", timeout=30)
        self.assertEqual(len([p for p in self.entries("signed_post") if p["route"] == "bus.post"]), len(before))
        self.app.execute("document.querySelector('[data-tc-input]').value = arguments[0];", "Release is Friday?")
        self.app.execute("document.querySelector('[data-tc-vsend]').click();")
        deadline = time.time() + 60
        while len([p for p in self.entries("signed_post") if p["route"] == "bus.post"]) == len(before):
            self.assertLess(time.time(), deadline, self.app.execute(f"return {NOTE};"))
            time.sleep(0.1)
        post = [p for p in self.entries("signed_post") if p["route"] == "bus.post"][-1]
        self.assertEqual(post["project_root"], self.project)
        signing_input = b64url(post["signing_input"])
        self.assertIn(b'"body":{"text":"Release is Friday?"}', signing_input)
        self.assertIn(b'"type":"question"', signing_input)
        self.assertIn(b'"to":"#acme/app"', signing_input)
        if have_cryptography():
            from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
            public = Ed25519PrivateKey.from_private_bytes(b64url(self.chat_seed())).public_key()
            public.verify(b64url(post["presence_signature"]), signing_input)
        # Sent: the box empties, no note, and the message (kept from the
        # answer until the bus lists it) carries its delivery badge.
        self.app.wait_for(f"{NOTE} === null && document.querySelector('[data-tc-input]').value === ''", timeout=60)
        self.app.wait_for("[...document.querySelectorAll('.tc-msg')].some(m => m.textContent.includes('Release is Friday?')"
                          " && m.querySelector('.tc-cloud')?.textContent === 'Sent to your team')", timeout=60)
        self.app.screenshot("signed-vault-post")

    def test_tampered_statements_are_refused_and_taken_ones_carry_a_checked_signature(self):
        self.app.wait_for("document.querySelector(\"#side [data-go='teamchat']\") !== null", timeout=30)
        self.app.execute("document.querySelector(\"#side [data-go='teamchat']\").click();")
        self.app.wait_for(f"document.querySelector({json.dumps(ROW)}) !== null", timeout=60)
        self.app.click(ROW)
        self.app.wait_for("document.querySelectorAll('.tc-msg').length === 1", timeout=60)

        posted = 0
        for tamper in ("extra_member", "reorder", "instance"):
            self.play({"tamper": tamper})
            prepared = len(self.entries("chat_prepare"))
            self.send(f"hello team ({tamper})")
            self.app.wait_for(f"{NOTE} === {json.dumps(REFUSED)}", timeout=60)
            self.assertEqual(len(self.entries("chat_prepare")), prepared + 1, tamper)
            self.assertEqual(len(self.chat_posts()), posted, tamper)
            # The message stays in the box to be sent again.
            self.assertEqual(self.app.execute("return document.querySelector('[data-tc-input]').value;"),
                             f"hello team ({tamper})")
            if tamper == "extra_member":
                self.app.screenshot("signed-chat-not-sent")

            # The same message through an honest service goes out: the note
            # goes and the box empties.
            self.play({})
            self.send(f"hello team ({tamper})")
            posted += 1
            self.wait_until(lambda: len(self.chat_posts()) >= posted)
            self.app.wait_for(f"{NOTE} === null && document.querySelector('[data-tc-input]').value === ''", timeout=60)
            self.assertEqual(len(self.chat_posts()), posted, tamper)

        posts = self.chat_posts()
        seed = self.chat_seed()
        self.assertIsNotNone(seed)
        if have_cryptography():
            from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
            public = Ed25519PrivateKey.from_private_bytes(b64url(seed)).public_key()
            for p in posts:
                self.assertEqual(p["route"], "chat.post")
                signing_input = b64url(p["signing_input"])
                self.assertTrue(signing_input.startswith(b"ondrel.cloud.person_publish.v1\n"))
                self.assertIn(b'"body":"hello team (', signing_input)
                public.verify(b64url(p["presence_signature"]), signing_input)
        # One key signed every message; its origin file is the app's own.
        self.assertEqual(len({p["key_id"] for p in posts}), 1)
        origin = os.path.join(self.app.data_dir, "chat-key-origin.json")
        self.assertEqual(os.stat(origin).st_mode & 0o777, 0o600)
        with open(origin) as f:
            self.assertEqual(json.load(f)["key_id"], posts[0]["key_id"])

        # The team removed the key: it leaves the keyring and the logbook
        # notes the reset.
        self.play({"post_error": {"code": "chat_key_cleared", "message": "removed on the web"}})
        self.send("after the reset")
        self.app.wait_for(f"{NOTE} === {json.dumps(CLEARED)}", timeout=60)
        self.assertIsNone(self.chat_seed())
        logbook = os.path.join(self.app.data_dir, "logbook")
        text = ""
        for dirpath, _, files in os.walk(logbook):
            for name in files:
                with open(os.path.join(dirpath, name), errors="replace") as f:
                    text += f.read()
        self.assertIn("chat_key.reset", text)


if __name__ == "__main__":
    unittest.main()
