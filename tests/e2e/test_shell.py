import re

from base import AppTestCase


class ShellTest(AppTestCase):
    def test_page_loads_from_embedded_assets_and_window_shows(self):
        self.assertTrue(self.app.execute("return location.href;").startswith("ondrel://app/"))
        # The main module and style sheet were served with hashed names.
        scripts = self.app.execute(
            "return [...document.querySelectorAll('script[src],link[rel=stylesheet]')].map(e => e.src || e.href);")
        self.assertTrue(scripts)
        for src in scripts:
            self.assertRegex(src, r"^ondrel://app/assets/[\w.-]+-[\w-]{8}\.(js|css)$")
        self.app.wait_for("document.documentElement.dataset.booted === '1'")
        self.app.screenshot("shell-booted")
        # The terminal emulator is a chunk of its own, not in the page, which
        # the boot loads beside it.
        page = self.app.execute_async("const done = arguments[arguments.length - 1];"
                                      "fetch('/index.html').then(r => r.text()).then(done, e => done(String(e)));")
        self.assertIn("<script", page)
        self.assertNotIn("xterm", page)
        self.assertTrue(self.app.execute(
            "return [...document.querySelectorAll('link')].some(l => l.href.includes('/assets/xterm-'));"))

    def test_pages_are_served_with_no_policy_or_cache_headers(self):
        heads = self.app.execute_async(
            "const done = arguments[arguments.length - 1];"
            "fetch('/index.html').then(r => r.text().then(t => done({"
            "  csp: r.headers.get('content-security-policy'), cache: r.headers.get('cache-control'),"
            "  type: r.headers.get('content-type'),"
            "  theme: t.includes('ondrel.theme')})), e => done(String(e)));")
        self.assertEqual(heads, {"csp": None, "cache": None, "type": "text/html", "theme": True})
        # Any path, on any host of the scheme, is answered with the page.
        for url in ("/no/such/view", "ondrel://other/x"):
            got = self.app.execute_async(
                "const done = arguments[arguments.length - 1];"
                "fetch(arguments[0]).then(r => r.text().then(t => done(t.includes('ondrel.theme'))), e => done(String(e)));",
                url)
            self.assertIs(got, True, url)

    def test_unknown_command_is_refused_with_its_sentence(self):
        self.assertEqual(self.app.invoke("no_such_command"), {"err": "Command no_such_command not found"})
        self.assertEqual(self.app.invoke("Window_ground", {"light": True}),
                         {"err": "Command Window_ground not found"})

    def test_built_command_answers_and_checks_arguments(self):
        self.assertEqual(self.app.invoke("quick_look_close"), {"ok": None})
        self.assertEqual(self.app.invoke("window_ground", {"light": False}), {"ok": None})
        self.assertEqual(
            self.app.invoke("window_ground", {"light": "yes"}),
            {"err": "invalid args `light` for command `window_ground`: "
                    "invalid type: string \"yes\", expected a boolean"})

    def test_event_reaches_a_listener(self):
        got = self.app.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__ondrel_ipc.listen('menu-help', p => done(p)).then(() =>"
            "  window.__ondrel_ipc.invoke('plugin:event|emit', {event: 'menu-help', payload: {topic: 'x'}}));")
        self.assertEqual(got, {"topic": "x"})

    def test_plugin_calls_follow_the_capability(self):
        self.assertEqual(self.app.invoke("plugin:window|close"),
                         {"err": "Command plugin:window|close not allowed by ACL"})
        self.assertEqual(self.app.invoke("plugin:process|exit"),
                         {"err": "Command plugin:process|exit not allowed by ACL"})
        self.assertEqual(self.app.invoke("plugin:window|set_title", {"value": "Ondrel Code — test"}), {"ok": None})
        self.assertEqual(self.app.invoke("plugin:window|title"), {"ok": "Ondrel Code — test"})

    def test_bridge_refuses_frames_and_foreign_pages(self):
        # A frame gets no bridge, and a message without the page's token is refused.
        res = self.app.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.ondrel.postMessage(JSON.stringify({t: 'x', c: 'quick_look_close', a: {}}))"
            ".then(v => done('answered ' + v), e => done('refused'));")
        self.assertEqual(res, "refused")
        # Navigation away from the application is refused.
        self.app.execute("location.href = 'https://example.com/';")
        self.assertTrue(self.app.execute("return location.href;").startswith("ondrel://app/"))
        # WebRTC constructors are gone from the page.
        self.assertIsNone(self.app.execute("return window.RTCPeerConnection === undefined ? null : 'present';"))

    def test_notices_are_allowed_for_the_application_page(self):
        self.assertEqual(self.app.execute("return Notification.permission;"), "granted")

    def test_unpaired_surrogates_in_text_arguments_arrive_replaced(self):
        # A page's strings are UTF-16 and may hold half of a pair, which no
        # UTF-8 text can: the call goes through with U+FFFD in its place.
        answer = self.app.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const lone = String.fromCharCode(0xd800);"
            "window.__ondrel_ipc.invoke('project_root', {cwd: '/no/such/' + lone + '/folder'})"
            "  .then(v => done({ok: v === undefined ? null : v}), e => done({err: String(e)}));")
        # The answer for a path that is not a folder.
        self.assertEqual(answer, {"ok": "-"})
        got = self.app.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const lone = String.fromCharCode(0xdc00);"
            "window.__ondrel_ipc.listen('e2e-echo', p => done(p)).then(() =>"
            "  window.__ondrel_ipc.invoke('plugin:event|emit', {event: 'e2e-echo', payload: {topic: 'a' + lone + 'b'}}))"
            "  .catch(e => done({err: String(e)}));")
        self.assertEqual(got, {"topic": "a\ufffdb"})

    def test_page_scripts_that_replace_the_senders_never_see_the_token(self):
        # A page script (say, one a dependency brought in) replaces the
        # functions the bridge sends with; none of them is handed the token.
        res = self.app.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const handler = window.webkit.messageHandlers.ondrel;"
            "const proto = Object.getPrototypeOf(handler);"
            "const saved = {stringify: JSON.stringify, post: proto.postMessage, apply: Reflect.apply};"
            "const seen = [];"
            "const note = (v) => {"
            "  if (typeof v === 'string') seen.push(v);"
            "  else if (v && typeof v === 'object' && typeof v.t === 'string') seen.push('\"t\":\"' + v.t + '\"');"
            "};"
            "JSON.stringify = function (...a) { note(a[0]); return saved.apply(saved.stringify, JSON, a); };"
            "const spy = function (m) { note(m); return saved.apply(saved.post, this, [m]); };"
            "proto.postMessage = spy;"
            "handler.postMessage = spy;"
            "Object.defineProperty(Object.prototype, 'toJSON', {configurable: true, writable: true,"
            "  value: function () { note(this); return this; }});"
            "const restore = () => {"
            "  JSON.stringify = saved.stringify; proto.postMessage = saved.post;"
            "  delete handler.postMessage; delete Object.prototype.toJSON;"
            "};"
            "window.__ondrel_ipc.invoke('quick_look_close', {}).then("
            "  v => { restore(); done({answer: v === undefined ? null : v, seen}); },"
            "  e => { restore(); done({err: String(e), seen}); });")
        self.assertEqual(res.get("answer", res.get("err")), None)
        leaks = [s for s in res["seen"] if re.search(r'"t":"[0-9a-f]{32}"', s)]
        self.assertEqual(leaks, [])
