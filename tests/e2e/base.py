import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness


alive = harness.alive


class _Display:
    @property
    def name(self):
        return os.environ["ONDREL_E2E_DISPLAY"]


class AppTestCase(unittest.TestCase):
    """Starts one application per test class; tests share it."""

    app_env = None

    @classmethod
    def setUpClass(cls):
        cls.app = harness.App(_Display(), env=cls.app_env)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()


# The folder of the companion stand-in the build made.
STANDIN_DIR = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel")


class StandinWorld:
    """For a test class whose application finds the companion stand-in first
    on its login shell's PATH, with the stand-in's data folder ~/.ondrel (in
    `data`) inside a fresh home: the stand-in's daemon ends with the class."""

    @classmethod
    def make_standin_home(cls, prefix):
        cls.root = tempfile.mkdtemp(prefix=prefix)
        cls.home = os.path.join(cls.root, "home")
        cls.data = os.path.join(cls.home, ".ondrel")
        os.makedirs(cls.data)
        for name in (".bash_profile", ".profile"):
            with open(os.path.join(cls.home, name), "w") as f:
                f.write(f"export PATH='{STANDIN_DIR}':\"$PATH\"\n")

    @classmethod
    def write_standin_scenario(cls, scenario):
        # Whole, through a rename: the stand-in may read it at any moment.
        path = os.path.join(cls.data, "standin-scenario.json")
        with open(path + ".tmp", "w") as f:
            json.dump(scenario, f)
        os.replace(path + ".tmp", path)

    @classmethod
    def start_standin_app(cls, env=None):
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash", **(env or {})}, home=cls.home)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    @classmethod
    def wait_for_service(cls, timeout=40):
        """Waits until the application holds the stand-in daemon's capability
        document. While its first connection is still under way a read that
        does not wait for it finds no daemon, and a view may keep that
        answer for minutes."""
        deadline = time.time() + timeout
        while True:
            caps = cls.app.invoke("intel_caps").get("ok") or {}
            if caps.get("local_read"):
                return
            if time.time() > deadline:
                raise AssertionError(f"the application did not reach the stand-in's daemon (last: {caps!r})")
            time.sleep(0.2)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        try:
            with open(os.path.join(cls.data, "daemon.pid")) as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
        shutil.rmtree(cls.root, ignore_errors=True)

    def note_toasts(self):
        """Notes every toast shown from now on, so a wait cannot miss one that
        already went."""
        self.app.execute("if (!window.__toasts) { window.__toasts = [];"
                         " new MutationObserver(() => document.querySelectorAll('.ui-toast').forEach(t => {"
                         " if (!window.__toasts.includes(t.textContent)) window.__toasts.push(t.textContent); }))"
                         ".observe(document.body, {childList: true, subtree: true}); }")

    def toast(self, words, timeout=30):
        self.app.wait_for(f"window.__toasts.some(t => t.includes({words!r}))", timeout=timeout)

    def standin_log(self, method, path):
        """The requests the stand-in's daemon logged with this method whose
        path starts with `path`."""
        out = []
        try:
            with open(os.path.join(self.data, "standin.log")) as f:
                for line in f:
                    e = json.loads(line)
                    if e.get("method") == method and e.get("path", "").startswith(path):
                        out.append(e)
        except FileNotFoundError:
            pass
        return out


def pick_folder(app, title, folder):
    """Answers the native folder picker titled `title` through the X server:
    the location entry takes the folder's path (keep `folder` in the app's
    home). Should it not take it, the
    picker is closed, so the page is not left blocked behind it."""
    env = app.env

    def picker(seconds):
        deadline = time.time() + seconds
        while True:
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=env,
                               capture_output=True, text=True)
            if r.stdout.split() or time.time() > deadline:
                return (r.stdout.split() or [None])[0]
            time.sleep(0.1)

    def closed(seconds):
        deadline = time.time() + seconds
        while picker(0):
            if time.time() > deadline:
                return False
            time.sleep(0.1)
        return True

    def press(*keys):
        # Through the keyboard, not sent to the window: while the entry's
        # completion list is open it holds the keyboard, and keys sent to
        # the window beside it are dropped.
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=env, check=False)
        subprocess.run(["xdotool", *keys], env=env, check=True)

    wid = picker(30)
    if not wid:
        raise AssertionError("the folder picker did not open")
    try:
        press("key", "--clearmodifiers", "ctrl+l")
        # The trailing slash lists the folder itself, so no completion
        # remains to be taken by Return. A folder in the home is typed from
        # "~", as a person would: the entry's completion of a folder that
        # holds thousands of names (a machine's /tmp) can swallow the keys
        # typed while it lists them.
        home = app.home.rstrip("/") + "/"
        typed = "~/" + folder[len(home):] if folder.startswith(home) else folder
        press("type", "--clearmodifiers", "--delay", "20", typed.rstrip("/") + "/")
        # The typed folder opens once the chooser has read it; Return then
        # takes it. A Return that came too early only opens the folder.
        # Sent to the picker's window, a Return left over once it has gone
        # reaches nothing else.
        deadline = time.time() + 30
        while time.time() < deadline:
            subprocess.run(["xdotool", "key", "--window", wid, "Return"], env=env, check=False)
            if closed(3):
                return
        raise AssertionError("the folder picker did not take the folder")
    except BaseException:
        # Escape closes the completion list first, then the picker.
        for _ in range(5):
            if not picker(0):
                break
            press("key", "--clearmodifiers", "Escape")
            closed(3)
        raise


# For ~/.bash_profile: a login shell started in a folder that holds
# SIZE_MARK prints the size its terminal had when it started, then a line
# of exactly that many "x" and a "#". On a terminal drawn as wide as the
# program was told, the x fill one row and the # begins the next.
SIZE_MARK = ".size-probe"
SIZE_PROBE = (f"if [ -f {SIZE_MARK} ]; then set -- $(stty size); echo \"size-at-start $1 $2\";"
              " printf \"%${2}s\" '' | tr ' ' x; echo '#'; fi\n")


def assert_started_at_grid(test, term_css):
    """The shell of SIZE_PROBE in the terminal `term_css` started with the
    size of the grid that terminal draws."""
    test.app.wait_for(f"document.querySelector('{term_css} .xterm-rows')?.textContent.includes('#')", timeout=30)
    rows = test.app.execute(f"return [...document.querySelector('{term_css} .xterm-rows').children]"
                            ".map(r => r.textContent.trimEnd());")
    line = next((r for r in rows if r.startswith("size-at-start ")), None)
    test.assertIsNotNone(line, rows)
    height, width = (int(n) for n in line.split()[1:3])
    test.assertEqual(height, len(rows), rows)
    at = rows.index(line)
    test.assertEqual(rows[at + 1:at + 3], ["x" * width, "#"], f"started {width} columns wide")


def pty_size(app, sid):
    """(rows, columns) of the pseudo-terminal that the kept session `sid`
    runs in now, as its program reads them."""
    import fcntl
    import struct
    import termios
    child = next(m["child"] for m in app.kept_sessions() if m.get("id") == sid)
    fd = os.open(f"/proc/{child}/fd/0", os.O_RDONLY | os.O_NOCTTY)
    try:
        rows, cols = struct.unpack("HHHH", fcntl.ioctl(fd, termios.TIOCGWINSZ, b"\0" * 8))[:2]
    finally:
        os.close(fd)
    return rows, cols


# The ids of the views the frame shows.
SHOWN_VIEW = "return [...document.querySelectorAll('#panel > section.view')].filter(s => !s.hidden).map(s => s.id);"


def saved_workspace(test, app, until=lambda doc: True, timeout=60):
    """The saved workspace document of `app`, once it satisfies `until`
    (saves come 250 ms after a change, later on a busy machine: the wait
    costs time only when it fails); fails `test` when it does not."""
    return saved_workspace_in(test, app.data_dir, until, timeout)


def saved_claude_id(test, home, sid, until=lambda got: True, timeout=60):
    """The Claude Code conversation that session `sid` continues, as the
    workspace saved in `home` holds it once `until` accepts it."""
    def of(doc):
        return next(s for s in doc["sessions"] if s["id"] == sid).get("claudeSessionId")
    doc = saved_workspace_in(test, os.path.join(home, ".local", "share", "com.ondrel.workspace"),
                             lambda d: until(of(d)), timeout)
    return of(doc)


def saved_workspace_in(test, data_dir, until, timeout):
    path = os.path.join(data_dir, "workspace.json")
    deadline = time.time() + timeout
    doc = None
    while time.time() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                doc = json.load(f)
            if until(doc):
                return doc
        time.sleep(0.1)
    test.fail(f"workspace.json did not reach the expected state: {doc!r}")


def stored_on_disk(app, key):
    """The page's local-storage value of `key` as the web process has
    written it to disk (it writes a change a moment later, in its own
    time), or None while it holds none."""
    import glob
    import sqlite3
    for path in glob.glob(os.path.join(app.data_home, "ondrel-workspace", "localstorage", "*.localstorage")):
        try:
            db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)
            try:
                row = db.execute("SELECT value FROM ItemTable WHERE key = ?", (key,)).fetchone()
            finally:
                db.close()
        except sqlite3.Error:
            continue
        if row:
            value = row[0]
            return value.decode("utf-16-le") if isinstance(value, bytes) else value
    return None


def wait_stored_on_disk(test, app, key, until, timeout=60):
    """Waits until the on-disk local-storage value of `key` satisfies
    `until` (given the text, or None); fails `test` when it does not."""
    deadline = time.time() + timeout
    value = None
    while time.time() < deadline:
        value = stored_on_disk(app, key)
        if until(value):
            return value
        time.sleep(0.2)
    test.fail(f"the page's stored {key!r} did not reach the expected state: {value!r}")


def watch_row(app, sid):
    """Notes every text the sidebar row of `sid` shows from now on (and the
    one it shows now); `row_texts` answers them in order."""
    app.execute(
        "const css = `#side-sessions [data-session='${arguments[0]}'] .ui-row-s`; window.__rowTexts = [];"
        "const note = () => { const t = document.querySelector(css)?.textContent ?? null;"
        " if (t !== null && window.__rowTexts.at(-1) !== t) window.__rowTexts.push(t); };"
        "new MutationObserver(note).observe(document.documentElement,"
        " {childList: true, subtree: true, characterData: true});"
        "note();", sid)


def row_texts(app):
    return app.execute("return window.__rowTexts ?? null;")


class BootedTestCase(AppTestCase):
    """Each test starts once the interface has finished its boot."""

    def setUp(self):
        self.app.wait_for("document.documentElement.dataset.booted === '1'")


ACP_AGENT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "acp", "agent.mjs"))


def compose_acp_session(app, folder, goal, agent="gemini"):
    """Starts an agent session of `agent` over ACP from the composer with
    `goal` and answers its session id once its pane shows."""
    if app.execute("return document.getElementById('view-compose').hidden;"):
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
    app.wait_for("!document.getElementById('view-compose').hidden")
    # The other agents are offered once the agents list is in.
    app.wait_for(f"document.querySelector(\"#compose-agent [data-id='acp:{agent}']\")", timeout=60)
    app.execute("document.getElementById('compose-folder').value = arguments[0];"
                "document.getElementById('compose-goal').value = arguments[1];", folder, goal)
    app.click(f"#compose-agent [data-id='acp:{agent}']")
    before = app.execute("return [...document.querySelectorAll('#side-sessions [data-session]')]"
                         ".map(r => r.dataset.session);")
    app.click("#compose-start")
    app.wait_for("!document.getElementById('agent-pane').hidden")
    return app.wait_for("[...document.querySelectorAll('#side-sessions [data-session]')]"
                        f".map(r => r.dataset.session).find(id => !{json.dumps(before)}.includes(id))")


def compose_claude_session(test, folder, goal):
    """Starts a Claude Code session in a terminal from the composer with
    `goal` and answers its session id once its question picker shows (the
    test's SessionTerminal reads the terminal)."""
    app = test.app
    app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
    app.execute("document.getElementById('compose-folder').value = arguments[0];"
                "document.getElementById('compose-goal').value = arguments[1];", folder, goal)
    app.click("#compose-agent [data-id='claude']")
    app.click("#compose-start")
    worker = app.wait_for("document.querySelector('#side-sessions [data-session]')?.dataset.session", timeout=30)
    test.wait_output(worker, "enter to select", timeout=120)
    return worker


def compose_shell(app, folder, host=None):
    """Opens the composer and starts a plain shell in `folder` (on `host`
    when given) with the pointer; the caller waits for what follows."""
    app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
    if host:
        app.wait_for(f"!!document.querySelector('#compose-host [data-id=\"{host}\"]')", timeout=30)
        app.pointer_click(f"#compose-host [data-id='{host}']")
    app.execute("document.getElementById('compose-folder').value = arguments[0];", folder)
    app.pointer_click("#compose-agent [data-id='shell']")
    app.pointer_click("#compose-start")


def acp_received(log, method):
    """The messages of `method` the ACP test agent logged as received."""
    out = []
    if not os.path.exists(log):
        return out
    with open(log) as f:
        for line in f:
            entry = json.loads(line)
            if entry.get("in", {}).get("method") == method:
                out.append(entry["in"])
    return out


def start_acp_world(cls, scenario, prefix, extra_programs=(), standin_scenario=None, listed=False, slow_start=0):
    """For a test class: a temporary home whose login PATH has "gemini" run
    the ACP test agent with `scenario` (its log in cls.log), `slow_start`
    seconds after it is started, and the given (name, path) programs, the
    companion stand-in's scenario when given, a project folder (cls.folder,
    in the workspace's projects when `listed`) and the application
    (cls.app), all cleaned up after the class."""
    cls.tmp = tempfile.mkdtemp(prefix=prefix)
    cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
    cls.scenario = os.path.join(cls.tmp, "scenario.json")
    cls.log = os.path.join(cls.tmp, "agent.log")
    with open(cls.scenario, "w") as f:
        json.dump(scenario, f)
    # The agents list asks for its version; anything else is the agent.
    gemini = (f"[ \"$1\" = --version ] && echo 0.1.0 && exit 0\n"
              + (f"sleep {slow_start}\n" if slow_start else "")
              + f"ACP_LOG='{cls.log}' exec node '{ACP_AGENT}' '{cls.scenario}'\n")
    start_agent_world(cls, {"gemini": gemini}, extra_programs=extra_programs, standin_scenario=standin_scenario,
                      listed=listed)


def start_agent_world(cls, wrappers, exports=None, extra_programs=(), standin_scenario=None, listed=False):
    """For a test class with its temporary folder cls.tmp: a home whose login
    shell puts a bin folder first on PATH, with a shell script for each
    (name, body) of `wrappers`, the (name, path) programs linked there, the
    `exports` set in ~/.bash_profile (the person's login environment), the
    companion stand-in's scenario when given, a project folder (cls.folder,
    in the workspace's projects as "project" when `listed`) and the
    application (cls.app), closed after the class."""
    cls.home = os.path.join(cls.tmp, "home")
    bin_dir = os.path.join(cls.tmp, "bin")
    os.makedirs(cls.home)
    os.makedirs(bin_dir)
    for name, body in wrappers.items():
        wrapper = os.path.join(bin_dir, name)
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(wrapper, 0o755)
    for name, path in extra_programs:
        os.symlink(path, os.path.join(bin_dir, name))
    # The application finds agent programs on the login shell's PATH.
    with open(os.path.join(cls.home, ".bash_profile"), "w") as f:
        f.write(f"export PATH='{bin_dir}':\"$PATH\"\n")
        for name, value in (exports or {}).items():
            f.write(f"export {name}='{value}'\n")
    if standin_scenario is not None:
        os.makedirs(os.path.join(cls.home, ".ondrel"))
        with open(os.path.join(cls.home, ".ondrel", "standin-scenario.json"), "w") as f:
            json.dump(standin_scenario, f)
    cls.folder = os.path.join(cls.home, "project")
    os.makedirs(cls.folder)
    if listed:
        app_data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(app_data, exist_ok=True)
        with open(os.path.join(app_data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "projects": [{"root": cls.folder, "name": "project"}]}, f)
    cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=cls.home)
    cls.addClassCleanup(cls.app.close)


def start_claude_world(cls, script, prefix):
    """For a test class: a temporary folder, the scripted model server with
    `script` and a Claude Code home that uses it (one retry at most), each
    cleaned up after the class in reverse order, also when a later step of
    the set-up fails."""
    import shutil
    import sys
    import tempfile

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
    import rig

    cls.tmp = tempfile.mkdtemp(prefix=prefix)
    cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
    cls.model = rig.start_model(script, cls.tmp)
    cls.addClassCleanup(cls.model.stop)
    cls.home = rig.ClaudeHome(cls.model, root=cls.tmp, exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
    cls.addClassCleanup(cls.home.close)


ASK_COMMAND = "echo made > made.txt"


def start_asking_world(cls, prefix):
    """For a test class: start_claude_world with a model whose first turn
    runs ASK_COMMAND with Bash and whose next says "Left it.", and the
    trusted project home/work/shop where Claude Code asks before Bash runs
    (cls.project)."""
    import json
    start_claude_world(cls, [{"tool_use": {"name": "Bash", "input": {"command": ASK_COMMAND,
                                                                     "description": "Make a file"}}},
                             {"text": "Left it."}], prefix)
    cls.project = os.path.join(cls.home.path, "work", "shop")
    os.makedirs(os.path.join(cls.project, ".claude"))
    with open(os.path.join(cls.project, ".claude", "settings.local.json"), "w") as f:
        json.dump({"permissions": {"allow": []}}, f)
    cls.home.trust(cls.project)


def plain(text):
    """Terminal output without escape sequences and spacing, for searching."""
    import re
    text = re.sub(r"\x1b\[[0-9;?<>=]*[ -/]*[@-~]", "", text)
    text = re.sub(r"\x1b\][^\x07\x1b]*(\x07|\x1b\\)", "", text)
    return re.sub(r"\s+", "", text)


class SessionTerminal:
    """For a test class whose `app` collects terminal output into
    window.__pty (test_claude_launch.LISTEN_OUTPUT): a session's output as
    its events brought it and, when the view streams it instead, as the
    view's rows show it now."""

    def output(self, sid):
        return self.app.execute(
            "return (window.__pty[arguments[0]] || '') + "
            "(document.querySelector(`.shell-term[data-id=\"${arguments[0]}\"] .xterm-rows`)?.textContent || '');", sid)

    def wait_output(self, sid, words, timeout=90):
        import time
        deadline = time.time() + timeout
        while time.time() < deadline:
            if plain(words) in plain(self.output(sid)):
                return
            time.sleep(0.2)
        self.fail(f"it shows:\n{self.output(sid)[-3000:]}\n{words!r} did not show in the terminal")

    def wait_prompt(self, sid, timeout=90):
        """Claude Code's banner and input prompt are drawn. Its "? for
        shortcuts" hint is not enough: a notice the application writes into
        the terminal while Claude Code draws can leave it off the screen."""
        self.wait_output(sid, "Claude Code v", timeout)
        self.wait_output(sid, "\u276f", timeout)


def claude_process(match):
    """The Claude Code process whose argument list and environment `match`
    takes (both as text): its pid, argument list and environment, else
    (None, None, None)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = [a.decode() for a in f.read().split(b"\0") if a]
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = dict(p.decode(errors="replace").split("=", 1) for p in f.read().split(b"\0") if b"=" in p)
        except OSError:
            continue
        if any(a.endswith("claude") or "cli.js" in a for a in argv[:2]) and match(argv, env):
            return int(pid), argv, env
    return None, None, None


def wait_claude_ended(test, sid, timeout=60):
    """Waits until no Claude Code process of the workspace session `sid`
    runs (a closed session's program ends a moment after the close, and it
    writes its transcript and its record until then); fails `test` when one
    still does."""
    mine = lambda argv, env: env.get("ONDREL_WS_SESSION") == sid  # noqa: E731
    deadline = time.time() + timeout
    while claude_process(mine)[0] and time.time() < deadline:
        time.sleep(0.2)
    test.assertIsNone(claude_process(mine)[0], f"Claude Code of {sid} did not end")


def standin_log(folder):
    """The entries the companion stand-in logged in its data folder."""
    try:
        with open(os.path.join(folder, "standin.log")) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def choose_option(app, select, label):
    """Chooses the option of a select (a menu button) by its label. A tab
    that redraws as a read lands can take the click: it clicks again while
    no menu shows."""
    app.click_until(select, "!!document.querySelector('.ui-menu')", timeout=5, attempts=4)
    app.execute("[...document.querySelectorAll('.ui-menu .ui-menu-i')]"
                ".find(b => b.querySelector('.ui-menu-l').firstChild.textContent === arguments[0]).click();", label)
