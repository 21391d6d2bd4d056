#!/usr/bin/env python3
"""plugins_read on a large HOME: a 20 MB ~/.claude.json with 500 projects,
50 servers, 10 plugins and 600 skills. Median and p95 of 40 reads through the
page's bridge (target: under 150 ms), and the application's peak resident
memory before and after."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
os.environ["ONDREL_APP"] = os.path.abspath(sys.argv[1])
import harness  # noqa: E402


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def fill_home(home):
    servers = {f"s{i}": {"command": "npx", "args": ["-y", f"pkg{i}"], "env": {"TOKEN": "${T}"}} for i in range(50)}
    history = [{"display": "x" * 200, "pastedContents": {}} for _ in range(190)]
    projects = {f"/home/u/p{i}": {"mcpServers": {}, "history": history} for i in range(500)}
    write(os.path.join(home, ".claude.json"), json.dumps({"mcpServers": servers, "projects": projects}, indent=2))
    plugins = {}
    for i in range(10):
        root = os.path.join(home, "plugins", f"p{i}")
        write(os.path.join(root, ".mcp.json"), json.dumps({"mcpServers": {"srv": {"command": "x"}}}))
        plugins[f"p{i}@m"] = [{"installPath": root}]
    write(os.path.join(home, ".claude", "plugins", "installed_plugins.json"), json.dumps({"plugins": plugins}))
    for i in range(600):
        write(os.path.join(home, ".claude", "skills", f"skill{i:03}", "SKILL.md"),
              f"---\nname: skill{i}\ndescription: does {i}\n---\nbody\n")
    return os.path.getsize(os.path.join(home, ".claude.json"))


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    display = harness.Display()
    app = harness.App(display)
    try:
        app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        size = fill_home(app.home)
        pid = app.app_pid()
        before = peak_kib(pid)
        times = []
        for _ in range(40):
            t = time.perf_counter()
            r = app.invoke("plugins_read", {"cwd": None})
            times.append((time.perf_counter() - t) * 1000)
            assert "ok" in r, r
        times.sort()
        print(f".claude.json: {size / 1e6:.1f} MB; servers {len(r['ok']['servers'])}, skills {len(r['ok']['skills'])}")
        print(f"plugins_read: median {times[len(times) // 2]:.1f} ms, p95 {times[int(len(times) * 0.95)]:.1f} ms")
        print(f"peak resident memory: {before / 1024:.0f} MiB before, {peak_kib(pid) / 1024:.0f} MiB after")
    finally:
        app.close()
        display.close()


if __name__ == "__main__":
    main()
