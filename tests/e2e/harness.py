"""End-to-end harness: drives the real executable in its real web view
through WebKitWebDriver under a private Xvfb display.

The application allows automation only when started with --automation.
Each test gets a fresh HOME and data folder. The page's bridge is reachable
from scripts as window.__ondrel_ipc with invoke and listen.
"""
import base64
import contextlib
import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

APP = os.environ.get("ONDREL_APP", "")
ARTIFACTS = os.environ.get("ONDREL_E2E_ARTIFACTS", "")


def toast_shown(words):
    """A page expression true while any toast on screen says words (another
    toast, e.g. the companion's, may be shown above it)."""
    return f"[...document.querySelectorAll('.ui-toast')].some(t => t.textContent.includes({json.dumps(words)}))"


def alive(pid):
    """True while the process runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def app_launch():
    """Held while WebKitWebDriver starts the application and opens its
    session. The driver asks the system for a free port, lets it go and
    hands it to the application for its inspector server; two drivers
    starting side by side can be handed the same port, and the second
    application then cannot serve it while its driver reaches the first
    application, whose session then starts for neither (both wait out their
    limit). One at a time, the port is in use before the next driver asks."""
    with open(os.path.join(tempfile.gettempdir(), "ondrel-e2e-launch.lock"), "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def account_tool(argv):
    """Runs useradd or userdel. Tests side by side add and remove accounts
    too, and these tools give up at once on a held /etc/passwd lock ("cannot
    lock ...; try again later") rather than wait for it: wait here."""
    deadline = time.time() + 30
    while True:
        r = subprocess.run(argv, capture_output=True, text=True)
        if r.returncode == 0 or "cannot lock" not in r.stderr or time.time() > deadline:
            return r
        time.sleep(0.1)


class Display:
    """A private Xvfb server for the whole run."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             # A key held longer than the repeat delay on a busy machine
             # would type itself again.
             "-ardelay", "60000"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.name = ":" + f.readline().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class WebDriverError(Exception):
    pass


class App:
    """One running copy of the application under WebDriver."""

    # The driver that started the application, once another took over (a
    # subclass that starts its own driver has none until then).
    launcher = None

    def __init__(self, display, env=None, home=None, binary=None, start_without_ondrel=True):
        self.start_without_ondrel = start_without_ondrel
        self.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-")
        self.binary = binary or APP
        self.home = home or os.path.join(self.tmp, "home")
        os.makedirs(self.home, exist_ok=True)
        self.data_home = os.path.join(self.home, ".local", "share")
        self.data_dir = os.path.join(self.data_home, "com.ondrel.workspace")
        # The companion tool's data folder, as a tool that has run once leaves
        # it: the application writes its launch key only into one that is there.
        os.makedirs(os.path.join(self.data_home, "ondrel"), exist_ok=True)
        e = dict(os.environ)
        e.update({
            "DISPLAY": display.name,
            "HOME": self.home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.tmp, "run"),
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        })
        os.makedirs(e["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        e.pop("WAYLAND_DISPLAY", None)
        if os.geteuid() == 0:
            # WebKit's process sandbox cannot start as root inside containers.
            e.setdefault("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1")
        e.update(env or {})
        self.env = e
        self.log_path = os.path.join(self.tmp, "webdriver.log")
        self.log = open(self.log_path, "wb")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.binary, "args": ["--automation"]},
            # Commands run in the page's bridge may take a while on a loaded machine.
            "timeouts": {"script": 90000}}}}
        with app_launch():
            self._start_driver(lambda port: ["WebKitWebDriver", f"--port={port}"], env=e)
            r = self._req("POST", "/session", caps, timeout=60)
        self.session = r["value"]["sessionId"]
        self.wait_for("document.readyState === 'complete' && !!window.__ondrel_ipc")
        self.note_page_errors()
        self.answer_ondrel_question()

    # The test computers have no Ondrel, so the first new agent session of a
    # page asks whether to install it first; a person who does not want it
    # chooses "Start without Ondrel" once, which holds until the page
    # reloads. Every script the harness runs first makes sure the page
    # answers so (a reload drops the watcher). Tests of that question itself
    # pass start_without_ondrel=False.
    WITHOUT_ONDREL = (
        "if (!window.__startsWithoutOndrel) { window.__startsWithoutOndrel = true;"
        " const answer = () => {"
        "  const b = document.querySelector('.ui-dialog [data-action=\"without\"]');"
        "  if (b && !b.disabled) b.click();"
        " };"
        " new MutationObserver(answer).observe(document.documentElement, { childList: true, subtree: true });"
        " answer(); }\n")

    def answer_ondrel_question(self):
        self.execute("")

    def _script(self, script):
        return (self.WITHOUT_ONDREL + script) if getattr(self, "start_without_ondrel", True) else script

    def _start_driver(self, argv, env=None):
        """Starts WebKitWebDriver (`argv(port)`) on a free port. Modules run
        side by side, so another one may take the port between our probe and
        the driver's bind: the driver then ends at once and gets another."""
        for _ in range(5):
            self.port = free_port()
            self.driver = subprocess.Popen(argv(self.port), env=env, stdout=self.log,
                                           stderr=subprocess.STDOUT, start_new_session=True)
            self.base = f"http://127.0.0.1:{self.port}"
            if self._wait_driver():
                return
        raise WebDriverError("WebKitWebDriver did not start")

    def reconnect(self):
        """A new WebDriver session on the running application. WebDriver ends
        its session when the page's process ends; the application goes on
        and is reached again through its inspector server."""
        pid = self.app_pid()
        with open(f"/proc/{pid}/environ", "rb") as f:
            env = dict(kv.split(b"=", 1) for kv in f.read().split(b"\0") if b"=" in kv)
        target = env[b"WEBKIT_INSPECTOR_SERVER"].decode()
        if self.launcher is None:
            self.launcher = self.driver
        else:
            os.killpg(self.driver.pid, signal.SIGKILL)
            self.driver.wait(10)
        self._start_driver(lambda port: ["WebKitWebDriver", f"--port={port}", f"--target={target}"], env=self.env)
        r = self._req("POST", "/session", {"capabilities": {"alwaysMatch": {"timeouts": {"script": 90000}}}})
        self.session = r["value"]["sessionId"]
        self.answer_ondrel_question()

    def _wait_driver(self):
        """True once the driver answers; False when it ended first."""
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                urllib.request.urlopen(self.base + "/status", timeout=1).read()
                return True
            except Exception:
                if self.driver.poll() is not None:
                    return False
                time.sleep(0.05)
        raise WebDriverError("WebKitWebDriver did not start")

    def _req(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            detail = e.read().decode(errors="replace")
            raise WebDriverError(f"{method} {path}: {e.code} {detail}") from None

    def _s(self, path):
        return f"/session/{self.session}{path}"

    def app_pid(self):
        """The process id of the application that WebDriver started (its
        child, or its grandchild when the driver was started through
        runuser)."""
        driver = (self.launcher or self.driver).pid
        level = [str(driver)]
        for _ in range(2):
            below = []
            for pid in level:
                try:
                    below += open(f"/proc/{pid}/task/{pid}/children").read().split()
                except OSError:
                    pass
            for line in below:
                try:
                    if os.path.basename(os.readlink(f"/proc/{line}/exe")) == "ondrel-workspace":
                        return int(line)
                except OSError:
                    pass
            level = below
        return None

    def window_id(self):
        # A title being set may briefly not match: look again for a while.
        # The window of this copy of the application, by its process, first:
        # an earlier copy on the same display may still be closing its own
        # (a copy that another program started is found by its title alone).
        pid = self.app_pid()
        deadline = time.time() + 10
        while True:
            for by_pid in (["--all", "--pid", str(pid)] if pid else [], []):
                r = subprocess.run(["xdotool", "search", *by_pid, "--name", "^Ondrel Code"], env=self.env,
                                   capture_output=True, text=True)
                ids = r.stdout.split()
                if ids:
                    return ids[0]
            if time.time() > deadline:
                return None
            time.sleep(0.2)

    def shown_path(self, path):
        """`path` as the window writes a folder of this computer: from "~"
        when it lies in the app's home folder."""
        home = self.home.rstrip("/")
        return "~" + path[len(home):] if path == home or path.startswith(home + "/") else path

    def key(self, keys):
        """Sends a key press to the main window through the X server."""
        wid = self.window_id()
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=self.env, check=False)
        subprocess.run(["xdotool", "key", "--window", wid, "--clearmodifiers", keys], env=self.env, check=True)

    # -- scripts
    def execute(self, script, *args):
        return self._req("POST", self._s("/execute/sync"), {"script": self._script(script), "args": list(args)})["value"]

    def execute_async(self, script, *args, timeout=120):
        return self._req("POST", self._s("/execute/async"), {"script": self._script(script), "args": list(args)},
                         timeout=timeout)["value"]

    def reload(self, script="", *args, timeout=60):
        """Runs `script` (with `args`), reloads the page and waits for the new
        page's boot. The old page is marked as not booted first: a reload
        that starts late must not let the wait find the old page booted."""
        self.execute("document.documentElement.dataset.booted = '';" + script + "location.reload();", *args)
        self.wait_for("document.documentElement.dataset.booted === '1'", timeout=timeout)

    def invoke(self, cmd, args=None):
        """Calls a command through the page's bridge: {"ok": value} or {"err": text}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__ondrel_ipc.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: v === undefined ? null : v}), e => done({err: String(e)}));",
            cmd, {} if args is None else args)

    # A wait a test does not bound itself leaves room for a slow start on a
    # busy two-processor machine: it costs time only when it fails.
    def wait_for(self, expr, timeout=60):
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            try:
                last = self.execute(f"return ({expr});")
                if last:
                    return last
            except WebDriverError as e:
                last = e
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {expr!r} (last: {last!r}){self._what_shows()}")

    def note_page_errors(self):
        """Keeps the page's uncaught errors and console errors from now on,
        for the line a wait that runs out prints."""
        self.execute(
            "if (!window.__pageErrors) { const e = window.__pageErrors = []; const u = window.__pageThrew = [];"
            " const keep = (t) => { if (e.length < 20) e.push(String(t).slice(0, 600)); };"
            " const threw = (t) => { keep(t); if (u.length < 5) u.push(String(t).slice(0, 600)); };"
            " const text = (x) => x instanceof Error ? `${x.message} @ ${(x.stack || '').split('\\n')[0]}` : String(x);"
            " addEventListener('error', (ev) => threw(ev.error ? text(ev.error) : ev.message));"
            " addEventListener('unhandledrejection', (ev) => threw(text(ev.reason)));"
            " const err = console.error.bind(console);"
            " console.error = (...a) => { keep(a.map(text).join(' ')); err(...a); }; }")

    def _what_shows(self):
        """A line on what the window showed when a wait ran out: the view, the
        toasts and the start of the dialog or view on top."""
        try:
            seen = self.execute(
                "const top = [...document.querySelectorAll('.ui-dialog')].pop()"
                " || document.querySelector('#app [id^=view-]:not([hidden])');"
                "return {view: document.getElementById('app')?.dataset.view ?? null,"
                " toasts: [...document.querySelectorAll('.ui-toast')].map(t => t.textContent),"
                " top: (top?.innerText ?? '').replace(/\\s+/g, ' ').slice(0, 400),"
                " errors: window.__pageErrors ?? []};")
        except Exception:
            return ""
        return f"; the window showed {seen}"

    # -- elements
    def find(self, css):
        r = self._req("POST", self._s("/element"), {"using": "css selector", "value": css})["value"]
        return next(iter(r.values()))

    def _on_element(self, css, method, action, body=None):
        # A view may draw itself again between finding an element and using
        # it; the element is then found afresh. One still coming in (a toast
        # or a view in its transition, on a busy computer) is used once it
        # can be, as a person would.
        # The wait for one still coming is as long as any other wait here:
        # a busy computer can take seconds to lay out a view.
        deadline = time.monotonic() + 20
        stale_seen = 0
        while True:
            try:
                return self._req(method, self._s(f"/element/{self.find(css)}/{action}"), body)
            except WebDriverError as e:
                stale = "stale element reference" in str(e) and stale_seen < 4
                stale_seen += "stale element reference" in str(e)
                coming = "element not interactable" in str(e) and time.monotonic() < deadline
                if not (stale or coming):
                    raise
                time.sleep(0.1)

    def click(self, css):
        self._on_element(css, "POST", "click", {})

    def send_keys(self, css, text):
        self._on_element(css, "POST", "value", {"text": text})

    def pointer_click(self, css, clicks=1):
        """Moves the pointer to the middle of `css` and presses the primary
        button `clicks` times (2: a double click), as WebDriver actions: the
        events a person's mouse gives, through the window's own input."""
        press = [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}] * clicks
        self._pointer(css, 0, press)
        self._req("DELETE", self._s("/actions"))

    def pointer_rest(self, css):
        """Moves the pointer to the middle of `css` and leaves it there, as
        a person resting the mouse on something."""
        self._pointer(css, 100, [])

    def _pointer(self, css, duration, then):
        deadline = time.monotonic() + 20
        while True:
            try:
                move = {"type": "pointerMove", "duration": duration, "x": 0, "y": 0,
                        "origin": {"element-6066-11e4-a52e-4f735466cecf": self.find(css)}}
                self._req("POST", self._s("/actions"), {"actions": [
                    {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                     "actions": [move, *then]}]})
                return
            except WebDriverError as e:
                # Redrawn between finding and moving: found afresh.
                if not ("stale element reference" in str(e) or "no such element" in str(e)
                        or "out of bounds" in str(e)) or time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def text(self, css):
        return self._on_element(css, "GET", "text")["value"]

    def text_content(self, css):
        """The element's whole text, hidden parts included; "" when it is absent."""
        return self.execute(f"return document.querySelector('{css}')?.textContent ?? '';")

    def click_until(self, css, expr, timeout=15, attempts=3, ready=None, in_page=False):
        """Clicks `css` and waits up to `timeout` seconds for `expr`; clicks
        again while it does not hold, `attempts` clicks at most (a view that
        redraws as a read lands can replace the element between press and
        release, and that click is lost). With `ready`, waits up to 60 s for
        that before each click; with `in_page`, clicks through the page's
        script, which does nothing when the element has gone meanwhile.
        Answers what `expr` gave."""
        for attempt in range(attempts):
            if ready:
                self.wait_for(ready, timeout=60)
            if in_page:
                self.execute(f"document.querySelector({json.dumps(css)})?.click();")
            elif attempt == 0:
                self.click(css)
            else:
                # A click before this one may have taken after all, late on a
                # busy machine: what it opened then covers the element, or
                # it has gone.
                try:
                    self.click(css)
                except WebDriverError as e:
                    if "intercepted" not in str(e) and "no such element" not in str(e):
                        raise
            try:
                return self.wait_for(expr, timeout=timeout)
            except AssertionError:
                if attempt == attempts - 1:
                    raise

    def double_click_until(self, css, expr, timeout=15, attempts=3):
        """Double-clicks `css` and waits up to `timeout` seconds for `expr`;
        double-clicks again while it does not hold and `css` still shows (on
        a busy machine the page can read the two presses as two clicks).
        Answers what `expr` gave."""
        for attempt in range(attempts):
            self.pointer_click(css, clicks=2)
            try:
                return self.wait_for(expr, timeout=timeout)
            except AssertionError:
                shown = self.execute("return !!document.querySelector(arguments[0]);", css)
                if attempt == attempts - 1 or not shown:
                    raise

    def key_until(self, keys, expr, timeout=10, attempts=3, before=None):
        """As click_until, for a key press: presses `keys` (running the
        script `before` first, each time) and waits for `expr`, again while
        it does not hold (a terminal that takes the focus as it finishes
        drawing takes the key too)."""
        for attempt in range(attempts):
            if before:
                self.execute(before)
            self.key(keys)
            try:
                return self.wait_for(expr, timeout=timeout)
            except AssertionError:
                if attempt == attempts - 1:
                    raise

    def open_session(self, sid, inspector=True, row="#side-sessions [data-session"):
        """Opens a session from its row in the sidebar and, with `inspector`,
        shows the inspector beside it. `row` is the row's selector up to the
        value of its id attribute (the Orchestrator's rows are
        "#side-queen [data-queen-session")."""
        sel = json.dumps(f'{row}="{sid}"]')
        self.wait_for(f"!!document.querySelector({sel})", timeout=30)
        self.execute(f"document.querySelector({sel}).click();")
        self.wait_for("document.getElementById('app').dataset.view === 'session'")
        if inspector:
            self.show_inspector()

    def show_project_tab(self, tab, timeout=40):
        """Picks the tab `tab` in the shown project page's tab strip, again
        until it is the one on."""
        sel = json.dumps(f'#view-project [data-project-tab="{tab}"]')
        self.wait_for(f"(() => {{ const t = [...document.querySelectorAll({sel})].find(e => e.offsetParent); if (!t) return false;"
                      " if (t.classList.contains('is-on')) return true; t.click(); return false; })()", timeout=timeout)

    def click_project_file(self, rel):
        """Finds `rel` with the first project's file filter and clicks its row."""
        if not self.execute("return !!document.querySelector('#view-project:not([hidden]) .code-filter');"):
            self.execute("document.querySelector('#side-projects [data-project]').click();")
            self.show_project_tab("files")
            self.wait_for("!!document.querySelector('#view-project:not([hidden]) .code-filter')", timeout=40)
        self.send_keys(".code-filter", rel)
        row = json.dumps(f'.code-tree [data-file="{rel}"]')
        self.wait_for(f"!!document.querySelector({row})", timeout=40)
        self.execute(f"document.querySelector({row}).click();")

    def open_project_file(self, path):
        """Opens a file of the first project in its Files tab, as a person
        does: the file filter, a click on the file, and for a ":line:col"
        suffix the editor's Go to line (whose columns count from 0)."""
        rel, _, place = path.partition(":")
        self.click_project_file(rel)
        name = json.dumps(rel.split("/")[-1])
        in_text = "!!document.activeElement?.closest('.code-area .cm-content')"
        self.wait_for(f"document.querySelector('.code-tab.is-on')?.textContent.includes({name}) && {in_text}", timeout=40)
        # The filter is emptied again (Ctrl+A, Backspace); Escape there goes
        # back to the text.
        self.send_keys(".code-filter", "\ue009a\ue000\ue003\ue00c")
        self.wait_for(f"document.querySelector('.code-filter').value === '' && {in_text}")
        if place:
            line, _, col = place.partition(":")
            self.key("ctrl+alt+g")
            self.wait_for("!!document.activeElement?.closest('.cm-goto-line')")
            self.key("ctrl+a")
            subprocess.run(["xdotool", "type", "--window", self.window_id(), f"{line}:{int(col or 1) - 1}"], env=self.env, check=True)
            self.wait_for(f"document.querySelector('.cm-goto-line input')?.value === '{line}:{int(col or 1) - 1}'")
            self.key("Return")
            self.wait_for("!document.querySelector('.cm-goto-line')")

    def show_inspector(self):
        """Shows the inspector beside the open view if it is hidden."""
        if not self.execute("return document.getElementById('app').classList.contains('is-insp');"):
            self.click("#tb-insp")

    def open_settings_tab(self, tab):
        """Opens Settings from the sidebar's own row and shows one tab."""
        self.click("#me-row")
        self.wait_for("document.getElementById('view-settings')?.hidden === false"
                      f" && !!document.querySelector('#set-index .ui-tab[data-id=\"{tab}\"]')")
        self.show_settings_tab(tab)

    def show_settings_tab(self, tab):
        """Shows one tab of the open Settings. A redraw of the view (a read
        landing) can replace the tab between press and release and lose the
        click: it is clicked until its panel shows."""
        self.wait_for(f"(() => {{ const el = document.getElementById('set-{tab}'); if (el && !el.hidden) return true;"
                      f" document.querySelector('#set-index .ui-tab[data-id=\"{tab}\"]')?.click(); return false; }})()")

    def screenshot(self, name):
        """Saves a PNG of the page once it has painted its last change (under
        Xvfb the page paints only when it renders a frame); answers its path."""
        self.execute_async("const done = arguments[arguments.length - 1];"
                           "requestAnimationFrame(() => requestAnimationFrame(() => done(1)));")
        # WebDriver answers once the page paints again, and a page painted
        # without compositing (no graphics card) paints only what changed:
        # an idle one may not paint for a minute. An outline nobody sees,
        # flipped every frame while the shot is taken, makes it paint.
        self.execute("const el = document.documentElement, from = performance.now();"
                     "const flip = () => { el.style.outline = el.style.outline ? '' : '1px solid transparent';"
                     "  if (performance.now() - from < 30000) window.__ondrelShotFlip = requestAnimationFrame(flip);"
                     "  else el.style.outline = ''; };"
                     "window.__ondrelShotFlip = requestAnimationFrame(flip);")
        try:
            png = base64.b64decode(self._req("GET", self._s("/screenshot"))["value"])
        finally:
            self.execute("cancelAnimationFrame(window.__ondrelShotFlip); document.documentElement.style.outline = '';")
        folder = ARTIFACTS or self.tmp
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".png")
        with open(path, "wb") as f:
            f.write(png)
        return path

    def kept_sessions(self):
        """The meta records of the keepers in this application's data folder."""
        data_dir = getattr(self, "data_dir", None)
        if not data_dir:
            return []
        kept = os.path.join(data_dir, "kept")
        out = []
        for name in sorted(os.listdir(kept)) if os.path.isdir(kept) else []:
            if name.endswith(".json"):
                try:
                    with open(os.path.join(kept, name)) as f:
                        out.append(json.load(f))
                except (OSError, ValueError):
                    pass
        return out

    def end_kept_sessions(self):
        """Ends the keepers this application left, and their programs."""
        for meta in self.kept_sessions():
            for pid, group in ((meta.get("child", 0), True), (meta.get("keeper", 0), False)):
                if isinstance(pid, int) and pid > 1:
                    try:
                        (os.killpg if group else os.kill)(pid, signal.SIGKILL)
                    except OSError:
                        pass

    def end_own_daemon(self):
        """Stops the companion daemon this application started, as its exit
        does: WebDriver's end of the session ends the application at once,
        without its exit."""
        data_dir = getattr(self, "data_dir", None)
        if data_dir and os.path.exists(os.path.join(data_dir, "ondrel-own-daemon.json")):
            subprocess.run([self.binary, "stop-own-daemon", data_dir], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30, check=False)

    def close(self, keep_sessions=False):
        """Ends the application; its kept sessions and its own companion daemon
        too unless asked to keep them."""
        # What the page threw and nothing caught fails the test that ran it
        # (console errors are only shown where a wait runs out).
        try:
            thrown = self.execute("return window.__pageThrew ?? [];")
        except Exception:
            thrown = []
        try:
            app = self.app_pid()
        except OSError:
            app = None
        try:
            self._req("DELETE", self._s(""), timeout=20)
        except Exception:
            pass
        try:
            os.killpg(self.driver.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.driver.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.driver.pid, signal.SIGKILL)
        # An application that hangs (a native dialog left open by a failed
        # test) outlives its driver: given a minute to end, then ended, so it
        # does not take the processor from the tests after it.
        if app:
            deadline = time.time() + 60
            while alive(app) and time.time() < deadline:
                time.sleep(0.2)
            if alive(app):
                try:
                    os.kill(app, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if self.launcher:
            try:
                os.killpg(self.launcher.pid, signal.SIGTERM)
                self.launcher.wait(10)
            except ProcessLookupError:
                pass
            except subprocess.TimeoutExpired:
                os.killpg(self.launcher.pid, signal.SIGKILL)
        if not keep_sessions:
            self.end_kept_sessions()
            self.end_own_daemon()
        self.log.close()
        # A page process that ended under a test is told, with the lines
        # around it, before the log goes: the page reloads by itself and a
        # test may only see that as a view that never showed.
        try:
            with open(self.log.name, "rb") as f:
                lines = f.read().decode("utf-8", "replace").splitlines()
            for i, line in enumerate(lines):
                if "the page's process ended" in line:
                    sys.stderr.write("app log: " + "\n app log: ".join(lines[max(0, i - 20):i + 3]) + "\n")
        except OSError:
            pass
        shutil.rmtree(self.tmp, ignore_errors=True)
        if thrown:
            raise AssertionError("the page threw and nothing caught it: " + "; ".join(thrown))
