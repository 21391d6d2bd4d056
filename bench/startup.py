#!/usr/bin/env python3
"""Start to window shown, and memory at idle (PSS of the process and its
WebKit children, and the anonymous part of it: the processes' own memory,
which does not swing with other copies of the program files running), for
the application and for a minimal WebKitGTK window
measured in the same run. Prints the figures and the ratios.

The minimal window runs twice a round: as WebKit paints by default, and
without accelerated compositing (WEBKIT_DISABLE_COMPOSITING_MODE=1), the
way the application paints where no graphics card draws (its choice is
printed); the memory target is against the floor that paints like it.

    startup.py APP MINIMAL_WEBKIT [APP_BEFORE]

With APP_BEFORE (another build of the application) each round starts the
minimal window, APP and APP_BEFORE, and both builds get their figures and
ratios against the same minimal windows.

Rounds are ordered so that no side gains from its place: round i starts
the sides in the order rotated by i (floor, app, before; then app, before,
floor; ...), so with a number of rounds that is a multiple of the sides
each side is first, second and last equally often (BENCH_RUNS is rounded
up to such a multiple, 9 rounds by default, about 12 s each). Every start
is reported, round by round; a start that shows no window within 30 s is
reported as failed and left out of the medians, never dropped unsaid.
Memory is read BENCH_IDLE_S seconds (3 unless told) after the window shows.
The figures are medians over the rounds: of each side's times, and of the
ratios of the sides started in the same round."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = int(os.environ.get("BENCH_RUNS", "9"))
# Seconds from the window shown to the memory's reading: the idle program
# maps again, from the page cache, what its idle work runs of the code it
# let go after the start, so a later reading shows where it settles.
IDLE_S = float(os.environ.get("BENCH_IDLE_S", "3"))


def descendants(pid):
    out, todo = [pid], [pid]
    while todo:
        p = todo.pop()
        try:
            kids = open(f"/proc/{p}/task/{p}/children").read().split()
        except OSError:
            kids = []
        for k in kids:
            out.append(int(k))
            todo.append(int(k))
    return out


def pss_kib(pid):
    return pss_of(descendants(pid))


def rollup_kib(pids, fields):
    """The sum of the given smaps_rollup fields (e.g. "Pss:") over the
    processes; a process that has ended counts nothing."""
    total = 0
    for p in pids:
        try:
            for line in open(f"/proc/{p}/smaps_rollup"):
                if line.startswith(fields):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def pss_of(pids):
    return rollup_kib(pids, "Pss:")


def page_private_kib(pid):
    """Private memory of the web process (the page's own heap), which
    does not swing with how many other processes share its libraries."""
    def is_web(p):
        try:
            return open(f"/proc/{p}/comm").read().strip() == "WebKitWebProces"
        except OSError:
            return False

    return rollup_kib([p for p in descendants(pid) if is_web(p)], ("Private_Dirty:", "Private_Clean:"))


def paints_without_gpu():
    """The application's own choice (app/entry.cpp): without compositing
    unless it is asked for, where software GL is forced or no render node
    is there."""
    if os.environ.get("WEBKIT_DISABLE_COMPOSITING_MODE") is not None:
        return False
    soft = os.environ.get("LIBGL_ALWAYS_SOFTWARE", "").strip()
    if soft and soft != "0" and soft.lower() != "false":
        return True
    try:
        return not any(n.startswith("renderD") for n in os.listdir("/dev/dri"))
    except OSError:
        return True


def measure(argv, title, env):
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title],
                           env=env, capture_output=True)
        if r.returncode == 0 and r.stdout.strip():
            break
        if time.monotonic() - t0 > 30:
            proc.kill()
            proc.wait()
            return None
        time.sleep(0.005)
    shown = time.monotonic() - t0
    time.sleep(IDLE_S)
    mem = pss_kib(proc.pid)
    page = page_private_kib(proc.pid)
    own = rollup_kib(descendants(proc.pid), "Pss_Anon:")
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
    return shown, mem, page, own


def main():
    sides = [("floor", sys.argv[2], "Minimal WebKit"), ("floor-nc", sys.argv[2], "Minimal WebKit"),
             ("app", sys.argv[1], "Ondrel Code")]
    if len(sys.argv) > 3:
        sides.append(("before", sys.argv[3], "Ondrel Code"))
    side_env = {"floor-nc": {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}}
    runs = -(-RUNS // len(sides)) * len(sides)
    results = {name: [] for name, _, _ in sides}
    for i in range(runs):
        order = sides[i % len(sides):] + sides[:i % len(sides)]
        for name, program, title in order:
            home = tempfile.mkdtemp(prefix="ondrel-bench-")
            env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), **side_env.get(name, {}))
            results[name].append(measure([program], title, env))
            shutil.rmtree(home, ignore_errors=True)
        print(f"round {i + 1} ({', '.join(n for n, _, _ in order)}): "
              + ", ".join(f"{n} " + (f"{results[n][-1][0]*1000:.0f} ms {results[n][-1][1]/1024:.1f} MiB"
                                     if results[n][-1] else "no window after 30 s") for n, _, _ in sides),
              flush=True)

    def med(name, k):
        got = [r[k] for r in results[name] if r]
        return statistics.median(got) if got else float("nan")

    def ratios(name, k, other="floor"):
        return [a[k] / b[k] for a, b in zip(results[name], results[other]) if a and b and b[k]]

    failed = {n: sum(1 for r in results[n] if not r) for n in results}
    if any(failed.values()):
        print("failed starts (left out): " + ", ".join(f"{n} {c}" for n, c in failed.items() if c))
    floor_t, floor_m = med("floor", 0), med("floor", 1)
    nc_m, nc_p = med("floor-nc", 1), med("floor-nc", 2)
    for name, label in (("app", "app"), ("before", "the build before")):
        if name not in results:
            continue
        app_t, app_m = med(name, 0), med(name, 1)
        rt, rm, rn = ratios(name, 0), ratios(name, 1), ratios(name, 1, "floor-nc")
        rp = ratios(name, 2, "floor-nc")
        print(f"start to window shown: {label} {app_t*1000:.0f} ms, minimal WebKitGTK {floor_t*1000:.0f} ms, "
              f"ratio {app_t/floor_t:.2f}, median of the rounds' ratios {statistics.median(rt):.2f} (target <= 1.1)")
        print(f"memory at idle (PSS): {label} {app_m/1024:.1f} MiB; minimal WebKitGTK without compositing "
              f"{nc_m/1024:.1f} MiB, median of the rounds' ratios {statistics.median(rn):.2f} (target <= 1.3); "
              f"composited {floor_m/1024:.1f} MiB, median of the rounds' ratios {statistics.median(rm):.2f}")
        ro = ratios(name, 3, "floor-nc")
        print(f"  own memory (anonymous PSS, all processes): {label} {med(name, 3)/1024:.1f} MiB, minimal WebKitGTK "
              f"without compositing {med('floor-nc', 3)/1024:.1f} MiB (median of the rounds' ratios {statistics.median(ro):.2f})")
        print(f"  web process private memory: {label} {med(name, 2)/1024:.1f} MiB, minimal WebKitGTK without "
              f"compositing {nc_p/1024:.1f} MiB (median of the rounds' ratios {statistics.median(rp):.2f})")
        print(f"  each round, start: {' '.join(f'{r:.2f}' for r in rt)}; memory against the floor without "
              f"compositing: {' '.join(f'{r:.2f}' for r in rn)}")
    if "before" in results:
        rb = ratios("app", 0, "before")
        print(f"start to window shown: app against the build before, median of the rounds' ratios "
              f"{statistics.median(rb):.2f} (each round: {' '.join(f'{r:.2f}' for r in rb)})")
        app_p, before_p = med("app", 2), med("before", 2)
        print(f"web process private memory: app {app_p/1024:.1f} MiB, the build before {before_p/1024:.1f} MiB, "
              f"ratio {app_p/before_p:.2f}")
    print(f"load average {os.getloadavg()[0]:.1f}, {runs} rounds, memory read {IDLE_S:g} s after the window showed; the application paints "
          + ("without compositing" if paints_without_gpu() else "with WebKit's compositing"))


if __name__ == "__main__":
    main()
