import os
import time

from base import AppTestCase

ENTER = "\ue007"


def tree_rss(pid):
    """The resident memory in bytes of a process and all its descendants."""
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/status") as f:
                total += next((int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:")), 0)
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except (OSError, ValueError):
            pass
    return total


class TerminalTest(AppTestCase):
    """A shell session in the real application: open, type, read, end, restart."""

    app_env = {"SHELL": "/bin/bash"}

    def terminal_text(self):
        return self.app.execute(
            "const r = document.querySelector('.shell-term:not([hidden]) .xterm-rows');"
            "return r ? [...r.children].map(l => l.textContent).join('\\n') : '';")

    def type(self, text):
        # A line feed is typed as the Enter key, which the terminal sends as a carriage return.
        self.app.send_keys(".shell-term:not([hidden]) .xterm-helper-textarea", text.replace("\n", ENTER))

    def open_shell(self, folder):
        self.app.wait_for("document.documentElement.dataset.booted === '1'")
        self.app.execute("document.getElementById('compose-shell').click();")
        self.app.wait_for("!document.getElementById('view-session').hidden")
        os.makedirs(folder, exist_ok=True)
        self.app.execute("document.getElementById('shell-folder').value = arguments[0];", folder)
        self.app.click("#shell-open")
        self.app.wait_for("document.querySelector('.shell-term:not([hidden]) .xterm-helper-textarea') !== null")

    def test_open_a_shell_type_and_read_back(self):
        folder = os.path.join(self.app.home, "work")
        self.open_shell(folder)

        self.type("echo hel''lo; pwd\n")
        self.app.wait_for(
            "[...document.querySelectorAll('.shell-term:not([hidden]) .xterm-rows > div')]"
            ".some(l => l.textContent.trim() === 'hello')", timeout=20)
        self.assertIn(folder, self.terminal_text())

        # The shell ends once; Enter starts it again in the same terminal.
        self.type("exit\n")
        self.app.wait_for(
            "document.querySelector('.shell-term:not([hidden]) .xterm-rows').textContent"
            ".includes('[process ended')", timeout=20)
        self.assertEqual(self.terminal_text().count("[process ended"), 1)
        self.type("\n")
        self.type("echo again''$((40+2))\n")
        self.app.wait_for(
            "document.querySelector('.shell-term:not([hidden]) .xterm-rows').textContent.includes('again42')",
            timeout=20)
        self.app.screenshot("terminal-shell")

    def test_missing_folder_is_refused_in_the_terminal(self):
        self.app.wait_for("document.documentElement.dataset.booted === '1'")
        self.app.execute("document.getElementById('compose-shell').click();"
                         "document.getElementById('shell-folder').value = '/no/such/folder';")
        self.app.click("#shell-open")
        self.app.wait_for(
            "document.querySelector('.shell-term:not([hidden]) .xterm-rows')?.textContent"
            ".includes('Could not start: /no/such/folder is not a folder on this computer')", timeout=20)

    def test_a_flooding_program_waits_for_the_view(self):
        """`yes` prints far faster than the view shows: the program waits for
        the view instead of its output piling up in the application or the
        page, the interface keeps answering, and Ctrl-C reaches it."""
        self.open_shell(os.path.join(self.app.home, "flood"))
        sid = self.app.execute("return document.querySelector('.shell-term:not([hidden])').dataset.id;")
        self.type("yes\n")
        self.app.wait_for("[...document.querySelectorAll('.shell-term:not([hidden]) .xterm-rows > div')]"
                          ".filter(l => l.textContent.trim() === 'y').length > 5", timeout=20)
        pid = self.app.app_pid()
        start = tree_rss(pid)
        grown = 0
        for _ in range(8):
            t0 = time.monotonic()
            self.assertIn("ok", self.app.invoke("kept_sessions", {"ids": [sid]}))
            # A generous bound: the point is that the page answers at all.
            self.assertLess(time.monotonic() - t0, 10)
            grown = max(grown, tree_rss(pid) - start)
            # The view itself takes a few hundred MB while it scrolls; output
            # piling up would take that every few seconds, without end.
            self.assertLess(grown, 1 << 30, "memory grew by %d MB" % (grown >> 20))
            time.sleep(1)
        self.assertIn("ok", self.app.invoke("write_pty", {"id": sid, "data": "\x03"}))
        self.type("echo flood''ended\n")
        self.app.wait_for("[...document.querySelectorAll('.shell-term:not([hidden]) .xterm-rows > div')]"
                          ".some(l => l.textContent.trim() === 'floodended')", timeout=30)
