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
HEAD_MAX = 16 * 1024 * 1024
HEAD_DEPTH = 32
WORKERS = 64
HELD_MAX = 256 * 1024 * 1024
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

# The git subcommands offered and the options each takes, by name: "--format"
# stands for "--format=%s" too, "-U" for "-U3". A word is matched whole and
# never by its beginning, since git takes long options abbreviated. Options
# that name files, settings, programs or other repositories are not here.
GIT_DIFF_OPTIONS = (
    "-p", "-u", "--patch", "-s", "--no-patch", "--raw", "--stat", "--numstat", "--shortstat",
    "--summary", "--name-only", "--name-status", "-z", "--full-index", "--binary", "--abbrev",
    "-U", "--unified", "-M", "--find-renames", "--no-renames", "-R", "-a", "--text",
    "-w", "--ignore-all-space", "-b", "--ignore-space-change", "--ignore-space-at-eol",
    "--ignore-cr-at-eol", "--ignore-blank-lines", "--ignore-submodules", "--diff-filter",
    "--diff-algorithm", "--minimal", "--patience", "--histogram", "--no-color", "--color",
    "--word-diff", "--src-prefix", "--dst-prefix", "--no-prefix", "--no-ext-diff",
    "--no-textconv", "--exit-code", "--quiet", "--check",
)
GIT_LOG_OPTIONS = GIT_DIFF_OPTIONS + (
    "--format", "--pretty", "--oneline", "-n", "--max-count", "--skip", "--since", "--after",
    "--until", "--before", "--author", "--committer", "--grep", "--all", "--branches", "--tags",
    "--remotes", "--first-parent", "--merges", "--no-merges", "--reverse", "--topo-order",
    "--date-order", "--date", "--follow", "--decorate", "--no-decorate", "--parents",
    "--left-right", "--cherry-pick", "--boundary", "--abbrev-commit", "--no-walk", "--stdin",
    "--full-history", "--ancestry-path", "-m", "--cc", "--root",
)
GIT_OFFERED = {
    "rev-parse": (
        "--show-toplevel", "--show-prefix", "--show-cdup", "--git-dir", "--git-common-dir",
        "--absolute-git-dir", "--git-path", "--is-inside-work-tree", "--is-bare-repository",
        "--is-shallow-repository", "--abbrev-ref", "--symbolic-full-name", "--verify", "-q",
        "--quiet", "--short",
    ),
    "ls-files": (
        "-z", "--cached", "-d", "--deleted", "-m", "--modified", "-o", "--others", "-i",
        "--ignored", "--exclude-standard", "-s", "--stage", "-u", "--unmerged", "-t", "-v",
        "--directory", "--no-empty-directory", "--full-name", "--error-unmatch", "--eol",
        "--deduplicate",
    ),
    "status": (
        "-z", "--porcelain", "-s", "--short", "--long", "-b", "--branch", "--untracked-files",
        "--ignored", "--ignore-submodules", "--renames", "--no-renames", "--ahead-behind",
        "--no-ahead-behind", "--show-stash",
    ),
    "diff": GIT_DIFF_OPTIONS + ("--cached", "--staged", "--merge-base"),
    "show": GIT_LOG_OPTIONS,
    "log": GIT_LOG_OPTIONS,
    "cat-file": ("-t", "-s", "-e", "-p", "--batch", "--batch-check", "--batch-all-objects", "--buffer"),
    "ls-tree": (
        "-r", "-t", "-d", "-l", "--long", "-z", "--name-only", "--name-status", "--full-name",
        "--full-tree", "--abbrev",
    ),
    "config": ("--get", "--get-all", "-z", "--null", "--local", "--bool", "--int", "--type", "--default"),
    "diff-tree": GIT_DIFF_OPTIONS + (
        "-r", "-t", "--root", "--no-commit-id", "--stdin", "-m", "--cc", "--always", "--format",
        "--pretty",
    ),
    "merge-base": ("--is-ancestor", "--all", "--octopus", "--independent", "--fork-point"),
    "for-each-ref": (
        "--format", "--sort", "--count", "--points-at", "--merged", "--no-merged", "--contains",
        "--no-contains", "--ignore-case",
    ),
    "add": (
        "-A", "--all", "--no-all", "-u", "--update", "-N", "--intent-to-add", "--ignore-removal",
        "--refresh", "--ignore-errors", "-v", "--verbose", "--dry-run",
    ),
    "write-tree": ("--missing-ok", "--prefix"),
}
# The subcommands that show changes, and with them an external diff program
# if the settings or the environment name one.
GIT_SHOWS_CHANGES = ("diff", "show", "log", "diff-tree")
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


def outside_git_folder(target):
    # Git takes its settings (programs to run among them) and the way to its
    # objects from a repository's git folder and from a file named `.git`: a
    # request that wrote there could lead git out of the jail. The app's own
    # temporary files there (".cloud-" names) are the exception.
    parts = target.lower().split("/")
    if parts[-1] == ".git" or (".git" in parts[:-1] and ".cloud-" not in parts[-1]):
        raise Refused("the git folder is not offered")
    return target


def open_file(path, flags=0):
    # A regular file opened for reading without waiting: opening a FIFO would
    # hold the request until some writer came. What is there is checked
    # again once open, since the name may have changed in between.
    if not statmod.S_ISREG(os.stat(path).st_mode):
        raise Refused("not a file")
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | flags)
    try:
        if not statmod.S_ISREG(os.fstat(fd).st_mode):
            raise Refused("not a file")
    except BaseException:
        os.close(fd)
        raise
    return fd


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
    # Fills the temporary file `tmp` (never through a link, never waiting on
    # a FIFO left under its name) and renames it over `target`; the
    # temporary file does not outlive a failure.
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | flags, mode)
    try:
        if not statmod.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            raise Refused("not a file")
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
    with os.fdopen(open_file(resolved, os.O_NOFOLLOW), "rb") as f:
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
    outside_git_folder(folder.rstrip("/") + "/" + name)
    if req.get("mkdirs") is True:
        os.makedirs(folder, exist_ok=True)
        folder = real(folder, RW)
    target = outside_git_folder(folder.rstrip("/") + "/" + name)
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
    target = outside_git_folder(folder.rstrip("/") + "/" + name)
    st = os.lstat(target)
    if statmod.S_ISDIR(st.st_mode):
        raise Refused("a folder")
    os.unlink(target)
    return {}, b""


def op_copy(req, body):
    source = real(req.get("from"), RW)
    folder, name = real_parent(req.get("to"), RW)
    target = outside_git_folder(folder.rstrip("/") + "/" + name)
    tmp = folder.rstrip("/") + "/.cloud-copy-%d-%d" % (os.getpid(), threading.get_ident())
    def fill(dst):
        while True:
            chunk = src.read(CHUNK)
            if not chunk:
                break
            dst.write(chunk)

    with os.fdopen(open_file(source), "rb") as src:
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
        with os.fdopen(open_file(target), "rb") as f:
            old = json.loads(f.read(FREEZE_MAX).decode("utf-8"))
        since = old.get("since") if isinstance(old, dict) else None
        if isinstance(since, str) and since:
            return {"frozen": old, "kept": True}, b""
    except (OSError, ValueError, RecursionError, Refused):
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
        # Git looks for its repository in the folders above the one it runs
        # in; it stops below the folders that hold the jail, so a repository
        # of the whole home is never taken.
        "GIT_CEILING_DIRECTORIES": ":".join(sorted(set(os.path.dirname(root) for root in RW))),
    })
    if index_file is not None:
        env["GIT_INDEX_FILE"] = index_file
    return env


def plain_or_absent(path, folder_too=False):
    # Git would wait on a FIFO, or read a device, named to it.
    try:
        mode = os.lstat(path).st_mode
    except (OSError, ValueError):
        return
    if not (statmod.S_ISREG(mode) or (folder_too and statmod.S_ISDIR(mode))):
        raise Refused("not a file")


def git_option_name(word):
    # "--format=%s" names "--format"; "-U3" and "-M50%" name "-U" and "-M".
    if word.startswith("--"):
        return word.split("=", 1)[0]
    if len(word) > 2 and word[2:].rstrip("%").isdigit():
        return word[:2]
    return word


def check_git_words(first, words, cwd):
    # A word that is not an option is a revision or a path, and git reads a
    # path from the folder it runs in: one outside the work tree turns `git
    # diff` into a comparison of any two files. So every such word, resolved
    # from there, must lie in the jail; revisions resolve to names inside.
    options = GIT_OFFERED[first]
    paths_only = False
    for word in words[1:]:
        if paths_only or not word.startswith("-"):
            resolved = os.path.realpath(os.path.join(cwd, word))
            if not inside(resolved, RW):
                raise Refused("outside the jail: " + resolved)
            plain_or_absent(resolved, folder_too=True)
        elif word == "--":
            paths_only = True
        elif git_option_name(word) not in options:
            raise Refused("git option not offered")


def op_git(req, body):
    cwd = real(req.get("cwd"), RW)
    args = req.get("args")
    words = [str(a) for a in args] if isinstance(args, list) else []
    first = words[0] if words else ""
    if first not in GIT_OFFERED:
        raise Refused("git " + first + " is not offered")
    check_git_words(first, words, cwd)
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
        plain_or_absent(index_file)
    elif first in ("add", "write-tree"):
        raise Refused("git " + first + " only into the app's temporary index")
    limit = max(min(int_arg(req.get("max"), GIT_MAX_DEFAULT), MAX_BODY), 0)
    # A bare repository is taken only when named, never found: a request can
    # lay out a folder that looks like one, settings and all.
    argv = ["git", "-c", "core.fsmonitor=false", "-c", "core.pager=cat", "-c", "safe.bareRepository=explicit", first]
    if first in GIT_SHOWS_CHANGES:
        argv.append("--no-ext-diff")
    return run(argv + words[1:], cwd, git_env(index_file), limit, body)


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


class Gate:
    """Bounds the requests in progress and the request bytes they hold. The
    reader waits here, so a flood stays in the pipe and not in memory."""

    def __init__(self, count, size):
        self.cond = threading.Condition()
        self.count = count
        self.size = size
        self.busy = 0
        self.held = 0

    def enter(self, size):
        with self.cond:
            # A lone request gets in however large it is.
            while self.busy >= self.count or (self.busy and self.held + size > self.size):
                self.cond.wait()
            self.busy += 1
            self.held += size

    def leave(self, size):
        with self.cond:
            self.busy -= 1
            self.held -= size
            self.cond.notify_all()


GATE = Gate(WORKERS, HELD_MAX)


def read_head(stdin):
    # The next header line; None for one longer than HEAD_MAX, which is read
    # to its end in pieces and dropped; b"" at the end of the input.
    line = stdin.readline(HEAD_MAX + 1)
    if len(line) <= HEAD_MAX or line.endswith(b"\n"):
        return line
    while not line.endswith(b"\n"):
        line = stdin.readline(CHUNK)
        if not line:
            return b""
    return None


def too_deep(value):
    stack = [(value, 1)]
    while stack:
        item, level = stack.pop()
        if level > HEAD_DEPTH:
            return True
        if isinstance(item, dict):
            stack.extend((v, level + 1) for v in item.values())
        elif isinstance(item, list):
            stack.extend((v, level + 1) for v in item)
    return False


def parse_head(line):
    # A request: a JSON object no deeper than any request is; else None.
    try:
        req = json.loads(line.decode("utf-8"))
    except (ValueError, RecursionError):
        return None
    if not isinstance(req, dict) or too_deep(req):
        return None
    return req


def pass_over(stdin, size):
    while size > 0:
        chunk = stdin.read(min(size, CHUNK))
        if not chunk:
            return
        size -= len(chunk)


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


def serve(req, body, held):
    try:
        handle(req, body)
    finally:
        GATE.leave(held)


def main():
    # A bad frame (a header that is not a request, too long or too deep, or
    # a body larger than MAX_BODY) gets no reply; the reader goes on with the
    # next frame.
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    stdin = sys.stdin.buffer
    while True:
        line = read_head(stdin)
        if line is None:
            continue
        if not line:
            break
        req = parse_head(line)
        if req is None:
            continue
        size = max(int_arg(req.get("len"), 0), 0)
        if size > MAX_BODY:
            pass_over(stdin, size)
            continue
        held = len(line) + size
        GATE.enter(held)
        body = stdin.read(size) if size > 0 else b""
        try:
            threading.Thread(target=serve, args=(req, body, held), daemon=True).start()
        except RuntimeError:
            serve(req, body, held)
    os._exit(0)


main()
