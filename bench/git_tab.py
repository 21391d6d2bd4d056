#!/usr/bin/env python3
"""The Git tab left open on a repository of 20,000 tracked files with 20
changed: the CPU the application (with its web processes) uses over 30 s of
idle, during which the tab reads the folder every 4 s, and how many DOM
changes those unchanged reads made in the tab (target: none)."""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
os.environ["ONDREL_APP"] = os.path.abspath(sys.argv[1])
import harness  # noqa: E402

IDLE_S = 30


def tree_pids(root):
    kids = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(p))
            except OSError:
                pass
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def main():
    root = tempfile.mkdtemp(prefix="ondrel-bench-git-")
    home = os.path.join(root, "home")
    project = os.path.join(home, "proj")
    for i in range(20000):
        d = os.path.join(project, f"d{i // 500}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i}.txt"), "w") as f:
            f.write(f"{i}\n")
    env = dict(os.environ, HOME=home, GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@x", GIT_COMMITTER_NAME="b",
               GIT_COMMITTER_EMAIL="b@x")
    subprocess.run("git init -q && git add -A && git commit -qm all", shell=True, cwd=project, env=env, check=True)
    for i in range(20):
        with open(os.path.join(project, f"d{i}", f"f{i * 500}.txt"), "a") as f:
            f.write("changed\n")
    data = os.path.join(home, ".local", "share", "com.ondrel.workspace")
    os.makedirs(data)
    with open(os.path.join(data, "workspace.json"), "w") as f:
        json.dump({"version": 1, "onboarded": True, "projects": [{"root": project, "name": "proj"}]}, f)
    display = harness.Display()
    app = harness.App(display, env={"SHELL": "/bin/bash"}, home=home)
    try:
        app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        app.key("ctrl+k")
        app.wait_for("!!document.querySelector('#pal-q')")
        app.send_keys("#pal-q", "proj")
        app.wait_for("(() => { const o = [...document.querySelectorAll('#pal-list [role=option]')]"
                     ".find(e => e.textContent.includes('proj')); if (o) o.click(); return !!o; })()")
        app.wait_for("(() => { const t = document.querySelector('[data-project-tab=\"git\"]'); if (t) t.click();"
                     " return !!document.querySelector('.gt-file'); })()", timeout=120)
        app.wait_for("!!document.querySelector('.gd, .gt-diff .gt-none')", timeout=60)
        app.execute("window.__gitMutations = 0; new MutationObserver((l) => { window.__gitMutations += l.length; })"
                    ".observe(document.querySelector('.gt-host'), {childList: true, subtree: true, characterData: true});")
        pids = tree_pids(app.app_pid())
        hz = os.sysconf("SC_CLK_TCK")
        t0, c0 = time.time(), cpu_ticks(pids)
        time.sleep(IDLE_S)
        t1, c1 = time.time(), cpu_ticks(pids)
        mutations = app.execute("return window.__gitMutations;")
        print(f"git tab idle, 20,000 files, 20 changed: CPU {100 * (c1 - c0) / hz / (t1 - t0):.1f}% of one core "
              f"over {t1 - t0:.0f} s; DOM changes from unchanged refreshes: {mutations} (target 0)")
    finally:
        app.close()
        display.close()
        subprocess.run(["rm", "-rf", root])


if __name__ == "__main__":
    main()
