"""Files attached to a message in the real application: a Claude Code stream
session (scripted model) gets a PNG pasted into its conversation pane as an
image block of its next turn; a paste above the limit and a HEIC file
picked by path become chips with their sentences and stop the send until
they are removed; the attachment commands store pasted data privately."""
import base64
import glob
import os
import stat
import sys
import unittest

from base import _Display, start_claude_world
import harness
import test_terminal  # the desktop drag, as a plain function

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

PANE = "#agent-pane"
# A 1x1 PNG.
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


def paste(app, name, b64=None, size=None, mime="image/png"):
    """A paste of one file into the pane's message field, as the clipboard
    delivers it."""
    app.execute(
        "const [name, b64, size, mime] = arguments;"
        "const bytes = b64 ? Uint8Array.from(atob(b64), c => c.charCodeAt(0)) : new Uint8Array(size);"
        "const dt = new DataTransfer();"
        "dt.items.add(new File([bytes], name, {type: mime}));"
        "const ev = new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true});"
        "document.getElementById('pane-input').dispatchEvent(ev);",
        name, b64, size, mime)


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class AttachmentsTest(unittest.TestCase):
    SCRIPT = [{"text": "Ready for files."}, {"text": "I see the picture."}]

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-attach-")
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def chips(self):
        return self.app.execute(
            "return [...document.querySelectorAll('#pane-files .cf-chip')].map(c => c.innerText.replace(/\\s+/g, ' ').trim());")

    def test_pasted_picture_reaches_the_model_as_an_image(self):
        folder = os.path.join(self.home.path, "project")
        os.makedirs(folder, exist_ok=True)
        from test_stream import start_from_composer
        start_from_composer(self.app, folder, "Wait for files.")
        self.app.wait_for("(document.querySelector('#agent-pane')?.innerText || '').includes('Ready for files.')",
                          timeout=90)
        self.app.wait_for("document.getElementById('pane-stop').disabled", timeout=60)

        # Too large, and an image type the agent cannot read: chips with
        # their sentences, and a send refused while they stay.
        paste(self.app, "huge.bin", size=21 * 1024 * 1024, mime="application/octet-stream")
        heic = os.path.join(self.home.path, "Photo.HEIC")
        with open(heic, "wb") as f:
            f.write(b"x")
        checked = self.app.invoke("attach_check", {"paths": [heic], "remote": False})["ok"]
        self.assertEqual(checked, [{"file": None, "error":
                                    "Photo.HEIC: the agent cannot read .heic images. Export it as PNG or JPEG and attach that."}])
        self.app.wait_for("document.querySelectorAll('#pane-files .cf-chip.is-error').length === 1")
        self.assertIn("huge.bin is 21.0 MB: files up to 20.0 MB can be attached.", self.chips()[0])
        self.app.execute("document.getElementById('pane-input').value = 'Look at this.';")
        self.app.click("#pane-send")
        self.app.wait_for("document.body.innerText.includes('huge.bin could not be attached')")
        self.assertEqual(self.app.execute("return document.getElementById('pane-input').value;"), "Look at this.")
        self.app.screenshot("attachments-refused")
        self.app.click("#pane-files [data-remove-file='0']")

        # The picture: stored privately by the core, then sent with the text.
        paste(self.app, "image.png", b64=base64.b64encode(PNG).decode())
        self.app.wait_for("document.querySelectorAll('#pane-files .cf-chip').length === 1 && "
                          "!document.querySelector('#pane-files .cf-chip.is-loading')")
        self.assertTrue(self.app.execute("return !!document.querySelector('#pane-files img.cf-thumb');"))
        self.app.screenshot("attachments-chip")
        self.app.click("#pane-send")
        self.app.wait_for("(document.querySelector('#agent-pane')?.innerText || '').includes('I see the picture.')",
                          timeout=90)
        last = self.model.requests("turn")[-1]["body"]
        images = [b for m in last["messages"] if isinstance(m.get("content"), list)
                  for b in m["content"] if isinstance(b, dict) and b.get("type") == "image"]
        self.assertTrue(images, last["messages"][-1])
        self.assertEqual(base64.b64decode(images[-1]["source"]["data"]), PNG)
        self.assertEqual(self.chips(), [])

        stored = glob.glob(os.path.join(self.app.data_home, "*", "attachments", "*-pasted-*.png"))
        self.assertTrue(stored)
        self.assertEqual(stat.S_IMODE(os.stat(stored[0]).st_mode), 0o600)
        self.app.screenshot("attachments-sent")

        # A file dragged from the desktop onto the conversation joins the
        # next message as a chip, once however often it is dropped.
        notes = os.path.join(folder, "notes.txt")
        with open(notes, "w") as f:
            f.write("notes\n")
        for _ in range(2):
            test_terminal.FileDropTest.drag(self, [notes], "#pane-input")
            self.app.wait_for("document.querySelectorAll('#pane-files .cf-chip').length === 1 && "
                              "!document.querySelector('#pane-files .cf-chip.is-loading')", timeout=20)
        self.assertEqual(self.app.execute("return document.querySelector('#pane-files .cf-chip .cf-name').textContent;"),
                         "notes.txt")
        self.app.screenshot("attachments-dropped")

        # Once the session has ended its chat takes no files, and says why.
        self.app.click("#pane-files [data-remove-file='0']")
        self.app.click("#sess-kill")
        self.app.wait_for("(document.querySelector('#agent-pane')?.innerText || '').includes('Claude has ended.')",
                          timeout=30)
        test_terminal.FileDropTest.drag(self, [notes], "#pane-input")
        self.app.wait_for(harness.toast_shown("This session no longer runs in this window, so it cannot take files."),
                          timeout=20)
        self.assertEqual(self.chips(), [])


if __name__ == "__main__":
    unittest.main()
