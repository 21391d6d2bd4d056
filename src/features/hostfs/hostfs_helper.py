# The host file service. The application sends this program to a host over
# its shared SSH connection and starts it with python3; it reads requests on
# standard input and answers on standard output, one header line of compact
# JSON followed by `len` raw body bytes each way. It serves files, git and
# nothing else of the account it runs in: every path must lie in the jail
# folders, programs run with fixed argument shapes and no shell, and every
# answer is bounded. Standard library only; it must run on Python 3.8.

import json
import os
import signal
import stat as statmod
import subprocess
import sys
import threading
import time

VERSION = 1
MAX_BODY = 160 * 1024 * 1024
FREEZE_MAX = 4096
STAT_MAX = 5000
LIST_MAX = 20000
GIT_MAX_DEFAULT = 32 * 1024 * 1024
RUN_TIME_LIMIT = 120
STDERR_KEEP = 64 * 1024
STDERR_SEND = 4000
CHUNK = 1024 * 1024

HOME = os.path.realpath(os.path.expanduser("~"))
RW = [HOME + "/src", HOME + "/ondrel-orchestrator", HOME + "/rovu-zavoz"]
RO = RW + [
    HOME + "/.claude/projects",
    HOME + "/riduzarador-ivuvur/state/needs-you.json",
    HOME + "/.local/state/ondrel-host/status.json",
]
FREEZE_FILE = HOME + "/.local/state/ondrel-host/freeze.json"
PATH = HOME + "/.local/bin:" + HOME + "/.cargo/bin:" + os.environ.get("PATH", "/usr/bin:/bin")

GIT_OFFERED = (
    "rev-parse", "ls-files", "status", "diff", "show", "log", "cat-file", "ls-tree",
    "config", "diff-tree", "merge-base", "for-each-ref", "add", "write-tree",
)
GIT_OPTIONS_REFUSED = (
    "--upload-pack", "--receive-pack", "--exec", "--ext-diff", "--output", "--textconv",
    "--open-files-in-pager", "--no-index", "--git-dir", "--work-tree",
)
GIT_ENV_DROPPED = (
    "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS",
    "GIT_EXTERNAL_DIFF",
)

REPLY_LOCK = threading.Lock()


class Refused(Exception):
    """The request asks for something the service does not offer."""


# ---------------------------------------------------------------- replies


def clean_text(s):
    # Names read from the disk may hold bytes that are not UTF-8; they travel
    # with replacement characters so every header stays valid JSON.
    try:
        s.encode("utf-8")
        return s
    except UnicodeEncodeError:
        try:
            raw = s.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            raw = s.encode("utf-8", "replace")
        return raw.decode("utf-8", "replace")


def clean(value):
    if isinstance(value, str):
        return clean_text(value)
    if isinstance(value, dict):
        return {clean_text(str(k)): clean(v) for k, v in value.items()}
    if isinstance(value, list):
        return [clean(v) for v in value]
    return value


def write_all(data):
    view = memoryview(data)
    while len(view):
        n = os.write(1, view)
        view = view[n:]


def reply(head, body=b""):
    head["len"] = len(body)
    line = json.dumps(clean(head), separators=(",", ":"), ensure_ascii=True).encode("ascii") + b"\n"
    with REPLY_LOCK:
        try:
            write_all(line)
            if body:
                write_all(body)
        except OSError:
            pass


# ---------------------------------------------------------------- the jail


def check_text_path(path):
    if not isinstance(path, str) or not path or len(path) > 4096 or "\0" in path:
        raise Refused("invalid path")


def expand(path):
    check_text_path(path)
    if path == "~" or path.startswith("~/"):
        path = HOME + path[1:]
    if not path.startswith("/"):
        raise Refused("not an absolute path")
    return path


def inside(resolved, roots):
    for root in roots:
        if resolved == root or resolved.startswith(root + "/"):
            return True
    return False


def real(path, roots):
    resolved = os.path.realpath(expand(path))
    if not inside(resolved, roots):
        raise Refused("outside the jail: " + resolved)
    return resolved


def real_parent(path, roots):
    # The resolved folder of a path and the path's own last name, which is
    # never resolved: a link of that name is the thing acted on.
    full = expand(path)
    folder, name = full.rsplit("/", 1)
    real_folder = real(folder or "/", roots)
    if name in ("", ".", ".."):
        raise Refused("invalid path")
    return real_folder, name


def mtime_ms(st):
    return st.st_mtime_ns // 1000000


def int_arg(value, default):
    if isinstance(value, bool) or not isinstance(value, int):
        return default
    return value


# ---------------------------------------------------------------- the runner


def run(argv, cwd, env, limit, stdin=b"", timeout=RUN_TIME_LIMIT, group=False):
    started = time.monotonic()
    proc = subprocess.Popen(
        argv, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, start_new_session=group, close_fds=True)
    state = {"timeout": False, "err": b""}

    def feed():
        try:
            if stdin:
                proc.stdin.write(stdin)
        except OSError:
            pass
        try:
            proc.stdin.close()
        except OSError:
            pass

    def drain():
        kept = b""
        try:
            while True:
                chunk = os.read(proc.stderr.fileno(), 64 * 1024)
                if not chunk:
                    break
                kept = (kept + chunk)[-STDERR_KEEP:]
        except OSError:
            pass
        state["err"] = kept

    def kill(whole_group):
        try:
            if whole_group:
                os.killpg(proc.pid, signal.SIGKILL)
            else:
                proc.kill()
        except OSError:
            pass

    def expire():
        state["timeout"] = True
        kill(group)

    feeder = threading.Thread(target=feed, daemon=True)
    drainer = threading.Thread(target=drain, daemon=True)
    feeder.start()
    drainer.start()
    timer = threading.Timer(timeout, expire)
    timer.daemon = True
    timer.start()

    out = []
    total = 0
    cut = False
    fd = proc.stdout.fileno()
    try:
        while True:
            chunk = os.read(fd, min(CHUNK, limit + 1 - total))
            if not chunk:
                break
            out.append(chunk)
            total += len(chunk)
            if total > limit:
                cut = True
                kill(False)
                break
    except OSError:
        pass
    proc.wait()
    timer.cancel()
    proc.stdout.close()
    feeder.join(1)
    drainer.join(1)
    data = b"".join(out)[:limit]
    head = {
        "code": proc.returncode,
        "stderr": state["err"][-STDERR_SEND:].decode("utf-8", "replace"),
        "cut": cut,
        "timeout": state["timeout"],
        "ms": int((time.monotonic() - started) * 1000),
    }
    return head, data


# ---------------------------------------------------------------- operations


def write_through(tmp, target, flags, mode, fill, bits=None, sync=False):
    # Fills the temporary file `tmp` (never through a link) and renames it
    # over `target`; the temporary file does not outlive a failure.
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC | flags, mode)
    try:
        with os.fdopen(fd, "wb") as f:
            fill(f)
            if sync:
                f.flush()
                os.fsync(f.fileno())
        if bits is not None:
            os.chmod(tmp, bits)
        os.rename(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def op_hello(req, body):
    return {"home": HOME, "version": VERSION, "pid": os.getpid()}, b""


def stat_item(path):
    try:
        resolved = real(path, RO)
    except Refused as refusal:
        return {"path": path, "exists": False, "refused": str(refusal)}
    try:
        st = os.stat(resolved)
    except (OSError, ValueError):
        return {"path": path, "real": resolved, "exists": False}
    return {
        "path": path, "real": resolved, "exists": True,
        "dir": statmod.S_ISDIR(st.st_mode), "file": statmod.S_ISREG(st.st_mode),
        "size": st.st_size, "mtime_ms": mtime_ms(st), "mode": st.st_mode & 0o7777,
    }


def op_stat(req, body):
    paths = req.get("paths")
    if not isinstance(paths, list):
        paths = []
    return {"items": [stat_item(p) for p in paths[:STAT_MAX]]}, b""


def op_read(req, body):
    resolved = real(req.get("path"), RO)
    st = os.stat(resolved)
    if not statmod.S_ISREG(st.st_mode):
        raise Refused("not a file")
    head = {"real": resolved, "size": st.st_size, "mtime_ms": mtime_ms(st)}
    if int_arg(req.get("if_size"), None) == st.st_size and int_arg(req.get("if_mtime"), None) == head["mtime_ms"]:
        head["unchanged"] = True
        return head, b""
    off = max(int_arg(req.get("off"), 0), 0)
    cap = max(min(int_arg(req.get("max"), MAX_BODY), MAX_BODY), 0)
    if req.get("tail") is True:
        off = max(st.st_size - cap, 0)
    elif st.st_size - off > cap and req.get("partial") is not True:
        head["too_large"] = True
        return head, b""
    fd = os.open(resolved, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as f:
        f.seek(off)
        data = f.read(cap)
    head["off"] = off
    return head, data


def op_list(req, body):
    resolved = real(req.get("path"), RO)
    entries = []
    with os.scandir(resolved) as it:
        for n, entry in enumerate(it):
            if n >= LIST_MAX:
                break
            full = resolved.rstrip("/") + "/" + entry.name
            try:
                own = os.lstat(full)
            except OSError:
                continue
            is_link = statmod.S_ISLNK(own.st_mode)
            kind = own.st_mode
            if is_link:
                try:
                    kind = os.stat(full).st_mode
                except OSError:
                    kind = 0
            entries.append({
                "name": entry.name, "dir": statmod.S_ISDIR(kind), "file": statmod.S_ISREG(kind),
                "link": is_link, "size": own.st_size, "mtime_ms": mtime_ms(own),
            })
    return {"real": resolved, "entries": entries}, b""


def op_write(req, body):
    folder, name = real_parent(req.get("path"), RW)
    if req.get("mkdirs") is True:
        os.makedirs(folder, exist_ok=True)
        folder = real(folder, RW)
    target = folder.rstrip("/") + "/" + name
    bits = None
    mode_from = req.get("mode_from")
    if mode_from is not None:
        try:
            bits = os.stat(real(mode_from, RW)).st_mode & 0o7777
        except (Refused, OSError, ValueError):
            bits = None
    tmp = target + ".cloud-tmp-" + str(threading.get_ident())
    write_through(tmp, target, os.O_TRUNC, 0o666, lambda f: f.write(body), bits=bits)
    st = os.stat(target)
    return {"real": target, "size": st.st_size, "mtime_ms": mtime_ms(st)}, b""


def op_remove(req, body):
    # The name itself goes: a link is removed, never the file it points to.
    folder, name = real_parent(req.get("path"), RW)
    target = folder.rstrip("/") + "/" + name
    st = os.lstat(target)
    if statmod.S_ISDIR(st.st_mode):
        raise Refused("a folder")
    os.unlink(target)
    return {}, b""


def op_copy(req, body):
    source = real(req.get("from"), RW)
    folder, name = real_parent(req.get("to"), RW)
    target = folder.rstrip("/") + "/" + name
    tmp = folder.rstrip("/") + "/.cloud-copy-%d-%d" % (os.getpid(), threading.get_ident())
    def fill(dst):
        while True:
            chunk = src.read(CHUNK)
            if not chunk:
                break
            dst.write(chunk)

    with open(source, "rb") as src:
        write_through(tmp, target, os.O_EXCL, 0o600, fill)
    return {}, b""


def freeze_folder():
    # The freeze file's folder with links resolved, or None when it is not
    # there (no landing host runs on this account).
    folder = os.path.dirname(FREEZE_FILE)
    if not os.path.isdir(folder):
        return None
    resolved = os.path.realpath(folder)
    if not inside(resolved, [HOME]):
        raise Refused("outside the jail: " + resolved)
    return resolved


def parse_freeze(body):
    if len(body) > FREEZE_MAX:
        return None
    try:
        doc = json.loads(body.decode("utf-8"))
    except ValueError:
        return None
    if not isinstance(doc, dict):
        return None
    v = doc.get("v")
    if isinstance(v, bool) or not isinstance(v, int) or v != 1:
        return None
    reason = doc.get("reason")
    if doc.get("source") != "local" or not isinstance(reason, str) or not reason:
        return None
    return doc


def op_freeze(req, body):
    doc = parse_freeze(body)
    if doc is None:
        raise Refused("not a freeze")
    folder = freeze_folder()
    if folder is None:
        return {"frozen": None, "absent": True}, b""
    target = folder + "/" + os.path.basename(FREEZE_FILE)
    try:
        with open(target, "rb") as f:
            old = json.loads(f.read(FREEZE_MAX).decode("utf-8"))
        since = old.get("since") if isinstance(old, dict) else None
        if isinstance(since, str) and since:
            return {"frozen": old, "kept": True}, b""
    except (OSError, ValueError):
        pass
    tmp = "%s.cloud-tmp-%d-%d-%s" % (target, os.getpid(), threading.get_ident(), os.urandom(8).hex())
    write_through(tmp, target, os.O_EXCL, 0o600, lambda f: f.write(body), sync=True)
    return {"frozen": doc, "kept": False}, b""


def op_thaw(req, body):
    folder = freeze_folder()
    if folder is None:
        return {}, b""
    target = folder + "/" + os.path.basename(FREEZE_FILE)
    try:
        st = os.lstat(target)
    except FileNotFoundError:
        return {}, b""
    if statmod.S_ISDIR(st.st_mode):
        raise Refused("a folder")
    try:
        os.unlink(target)
    except FileNotFoundError:
        pass
    return {}, b""


def git_env(index_file):
    env = dict(os.environ)
    for name in GIT_ENV_DROPPED:
        env.pop(name, None)
    env.update({
        "PATH": PATH, "GIT_OPTIONAL_LOCKS": "0", "GIT_TERMINAL_PROMPT": "0",
        "GIT_PAGER": "cat", "PAGER": "cat",
    })
    if index_file is not None:
        env["GIT_INDEX_FILE"] = index_file
    return env


def op_git(req, body):
    cwd = real(req.get("cwd"), RW)
    args = req.get("args")
    words = [str(a) for a in args] if isinstance(args, list) else []
    first = words[0] if words else ""
    if first not in GIT_OFFERED:
        raise Refused("git " + first + " is not offered")
    for word in words:
        if word.startswith(GIT_OPTIONS_REFUSED):
            raise Refused("git option not offered")
    if first == "config" and (len(words) < 2 or words[1] not in ("--get", "--get-all")):
        raise Refused("git config only reads")
    index_file = None
    env = req.get("env")
    wanted = env.get("GIT_INDEX_FILE") if isinstance(env, dict) else None
    if wanted is not None:
        if not isinstance(wanted, str) or ".cloud-" not in wanted.rsplit("/", 1)[-1]:
            raise Refused("only the app's temporary index")
        folder, name = real_parent(wanted, RW)
        index_file = folder.rstrip("/") + "/" + name
    elif first in ("add", "write-tree"):
        raise Refused("git " + first + " only into the app's temporary index")
    limit = max(min(int_arg(req.get("max"), GIT_MAX_DEFAULT), MAX_BODY), 0)
    argv = ["git", "-c", "core.fsmonitor=false", "-c", "diff.external=", "-c", "core.pager=cat"] + words
    return run(argv, cwd, git_env(index_file), limit, body)


OPS = {
    "hello": op_hello,
    "stat": op_stat,
    "read": op_read,
    "list": op_list,
    "write": op_write,
    "remove": op_remove,
    "copy": op_copy,
    "freeze": op_freeze,
    "thaw": op_thaw,
    "git": op_git,
}


# ---------------------------------------------------------------- the loop


def handle(req, body):
    rid = req.get("id")
    try:
        op = OPS.get(req.get("op")) if isinstance(req.get("op"), str) else None
        if op is None:
            raise Refused("unknown op")
        head, out = op(req, body)
    except Refused as refusal:
        reply({"id": rid, "ok": False, "refused": True, "err": str(refusal)})
        return
    except FileNotFoundError:
        reply({"id": rid, "ok": False, "missing": True, "err": "missing"})
        return
    except Exception as failure:
        reply({"id": rid, "ok": False, "err": type(failure).__name__ + ": " + str(failure)})
        return
    head["id"] = rid
    head["ok"] = True
    reply(head, out)


def on_signal(signum, frame):
    os._exit(128 + signum)


def main():
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    stdin = sys.stdin.buffer
    while True:
        line = stdin.readline()
        if not line:
            break
        try:
            req = json.loads(line.decode("utf-8"))
        except ValueError:
            continue
        if not isinstance(req, dict):
            continue
        size = int_arg(req.get("len"), 0)
        body = stdin.read(size) if size > 0 else b""
        threading.Thread(target=handle, args=(req, body), daemon=True).start()
    os._exit(0)


main()
