import os

from base import AppTestCase

ENTER = "\ue007"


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

    def test_open_a_shell_type_and_read_back(self):
        self.app.wait_for("document.documentElement.dataset.booted === '1'")
        self.app.execute("document.getElementById('compose-shell').click();")
        self.app.wait_for("!document.getElementById('view-session').hidden")
        folder = os.path.join(self.app.home, "work")
        os.makedirs(folder, exist_ok=True)
        self.app.execute("document.getElementById('shell-folder').value = arguments[0];", folder)
        self.app.click("#shell-open")
        self.app.wait_for("document.querySelector('.shell-term:not([hidden]) .xterm-helper-textarea') !== null")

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
