#!/usr/bin/env python3
"""Hook posts: time from a post to its 204 and to its "agent-event" reaching
the page (p50 and p95 over 1,000 posts, one at a time and 8 at once), and the
application's thread count before and after 10,000 posts."""
import http.client
import json
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
os.environ["ONDREL_APP"] = os.path.abspath(sys.argv[1])
import harness  # noqa: E402


def hook_url(app):
    with open(os.path.join(app.data_dir, "hook-post.curl")) as f:
        m = re.search(r'url = "http://127.0.0.1:(\d+)(/hook/[0-9a-f]+)"', f.read())
    return int(m.group(1)), m.group(2)


def post(port, path, seq):
    body = json.dumps({"hook_event_name": "Notification", "notification_type": "bench", "message": str(seq)})
    sent = time.time() * 1000
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("POST", path, body, {"Content-Type": "application/json", "X-WS-Session": "bench"})
    status = c.getresponse().status
    c.close()
    return seq, sent, time.time() * 1000, status


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def run(app, port, path, first, count, parallel, offset=0.0):
    results = []
    lock = threading.Lock()

    def worker(seqs):
        for s in seqs:
            r = post(port, path, s)
            with lock:
                results.append(r)

    seqs = list(range(first, first + count))
    threads = [threading.Thread(target=worker, args=(seqs[i::parallel],)) for i in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    app.wait_for(f"Object.keys(window.__arrived).length >= {first + count}", timeout=120)
    arrived = app.execute("return window.__arrived;")
    to_204 = [done - sent for _, sent, done, _ in results]
    to_page = [arrived[str(s)] - offset - sent for s, sent, _, _ in results]
    bad = sum(1 for *_, status in results if status != 204)
    return to_204, to_page, bad


def page_clock_offset(app):
    """The page's clock minus ours, from the quickest of 30 round trips; the
    page times are corrected by it (to within half that round trip)."""
    best = None
    for _ in range(30):
        t0 = time.time() * 1000
        page = app.execute("return performance.timeOrigin + performance.now();")
        t1 = time.time() * 1000
        if best is None or t1 - t0 < best[0]:
            best = (t1 - t0, page - (t0 + t1) / 2)
    return best


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def main():
    display = harness.Display()
    app = harness.App(display)
    try:
        app.wait_for("document.documentElement.dataset.booted === '1'")
        app.execute_async(
            "const done = arguments[arguments.length - 1]; window.__arrived = {};"
            "window.__ondrel_ipc.listen('agent-event', p => {"
            "  if (p.event.kind === 'bench') window.__arrived[p.event.message] = performance.timeOrigin + performance.now();"
            "}).then(() => done(1));")
        port, path = hook_url(app)
        rtt, offset = page_clock_offset(app)
        print(f"page clock offset {offset:.2f} ms, known to within {rtt / 2:.2f} ms")
        pid = app.app_pid()
        time.sleep(1)
        threads_before = threads_of(pid)
        for name, first, parallel in [("one at a time", 0, 1), ("8 at once", 1000, 8)]:
            to_204, to_page, bad = run(app, port, path, first, 1000, parallel, offset)
            print(f"hook post, {name}: to 204 p50 {percentile(to_204, .5):.2f} ms, p95 {percentile(to_204, .95):.2f} ms; "
                  f"to the page p50 {percentile(to_page, .5):.2f} ms, p95 {percentile(to_page, .95):.2f} ms; "
                  f"{bad} not answered 204")
        start = time.time()
        run(app, port, path, 2000, 10000, 8)
        took = time.time() - start
        time.sleep(1)
        print(f"10,000 posts (8 at once) in {took:.1f} s; threads before {threads_before}, after {threads_of(pid)}")
    finally:
        app.close()
        display.close()


if __name__ == "__main__":
    main()
