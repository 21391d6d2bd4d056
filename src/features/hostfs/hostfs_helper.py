# The host file service. The application sends this program to a host over
# its shared SSH connection and starts it with python3; it reads requests on
# standard input and answers on standard output, one header line of compact
# JSON followed by `len` raw body bytes each way. It serves files, git and
# nothing else of the account it runs in: every path must lie in the jail
# folders, programs run with fixed argument shapes and no shell, and every
# answer is bounded. Standard library only; it must run on Python 3.8.

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import stat as statmod
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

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

GIT_OFFERED = (
    "rev-parse", "ls-files", "status", "diff", "show", "log", "cat-file", "ls-tree", "config",
    "diff-tree", "merge-base", "for-each-ref", "add", "write-tree",
)
# No word may begin with one of these: options that write files, run
# programs, or lead git to another repository, work tree or the files
# beside the jail.
GIT_BANNED = (
    "--upload-pack", "--receive-pack", "--exec", "--ext-diff", "--output", "--textconv",
    "--open-files-in-pager", "--no-index", "--git-dir", "--work-tree",
)
# Git takes a long option by any beginning that names it alone ("--outp" is
# "--output"), so such a beginning is refused too; these options of their
# own begin like one.
GIT_WHOLE_OPTIONS = ("--text", "--exclude")
# Options whose value is a file git reads, by subcommand: the value, given
# after "=", joined to the letter or as the next word, must lie in the jail
# like a path.
GIT_FILE_OPTIONS = {
    "config": ("--file", "-f"),
    "ls-files": ("--exclude-from", "-X"),
    "add": ("--pathspec-from-file",),
    "rev-parse": ("--resolve-git-dir",),
    "diff": ("-O",),
    "show": ("-O",),
    "log": ("-O",),
    "diff-tree": ("-O",),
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
    """The request asks for something the service does not offer. `kind`
    names the refusals the app tells apart, and travels beside the sentence:
    "not_a_file" (the path holds something else), "outside" (beyond the
    jail), "no_forge" (the folder has no forge origin), "not_offered" (a
    program or forge call the service does not run), "no_login" (the forge
    tool has no login for the origin's host)."""

    def __init__(self, sentence, kind=None):
        super().__init__(sentence)
        self.kind = kind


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
    if path.startswith("~"):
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
        raise Refused("outside the jail: " + resolved, "outside")
    return resolved


def real_folder_of(path, roots):
    # The resolved folder of a path and the path's own last name, which is
    # never resolved: a link of that name is the thing acted on.
    folder, name = expand(path).rsplit("/", 1)
    return real(folder or "/", roots), name


def check_name(name):
    if name in ("", ".", ".."):
        raise Refused("invalid path")


def real_parent(path, roots):
    real_folder, name = real_folder_of(path, roots)
    check_name(name)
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
        raise Refused("not a file", "not_a_file")
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | flags)
    try:
        if not statmod.S_ISREG(os.fstat(fd).st_mode):
            raise Refused("not a file", "not_a_file")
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

ENDING_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def child_signals():
    # Runs in each new child before its program starts. The service keeps
    # its ending signals blocked in every thread, and a program started with
    # that mask would never hear a SIGTERM or SIGHUP sent to it.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING_SIGNALS)


def run(argv, cwd, env, limit, stdin=b"", timeout=RUN_TIME_LIMIT, group=False):
    started = time.monotonic()
    proc = subprocess.Popen(
        argv, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, start_new_session=group, close_fds=True, preexec_fn=child_signals)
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
        # What has come so far is kept at every chunk: a program that leaves a
        # child holding standard error outlives the wait for this thread.
        try:
            while True:
                chunk = os.read(proc.stderr.fileno(), 64 * 1024)
                if not chunk:
                    break
                state["err"] = (state["err"] + chunk)[-STDERR_KEEP:]
        except OSError:
            pass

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
            raise Refused("not a file", "not_a_file")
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
        raise Refused("not a file", "not_a_file")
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
    cut = False
    with os.scandir(resolved) as it:
        for n, entry in enumerate(it):
            if n >= LIST_MAX:
                cut = True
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
    return {"real": resolved, "entries": entries, "cut": cut}, b""


def op_write(req, body):
    folder, name = real_folder_of(req.get("path"), RW)
    outside_git_folder(folder.rstrip("/") + "/" + name)
    if req.get("mkdirs") is True:
        os.makedirs(folder, exist_ok=True)
        folder = real(folder, RW)
    check_name(name)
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
    # The path is resolved first: for a link it is the file the link points
    # to that goes, and that file lies in the jail like any other.
    target = outside_git_folder(real(req.get("path"), RW))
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
        st = os.fstat(src.fileno())
        write_through(tmp, target, os.O_EXCL, 0o600, fill)
    # The copy keeps the source's times: a copied git index must keep its
    # own time, or git takes files changed in the index's last second for
    # clean.
    os.utime(target, ns=(st.st_atime_ns, st.st_mtime_ns), follow_symlinks=False)
    return {}, b""


def freeze_folder():
    # The freeze file's folder with links resolved, or None when it is not
    # there (no landing host runs on this account).
    folder = os.path.dirname(FREEZE_FILE)
    if not os.path.isdir(folder):
        return None
    resolved = os.path.realpath(folder)
    if not inside(resolved, [HOME]):
        raise Refused("outside the jail: " + resolved, "outside")
    return resolved


def parse_freeze(body):
    if len(body) > FREEZE_MAX:
        return None
    try:
        doc = json.loads(body.decode("utf-8"))
    except (ValueError, RecursionError):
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
        raise Refused("not a file", "not_a_file")


def abbreviates(name, options):
    # Whether the long option `name` may be taken by git for one of `options`.
    return len(name) > 2 and name not in GIT_WHOLE_OPTIONS and any(o.startswith(name) for o in options)


def check_git_banned(words):
    paths_only = False
    for word in words:
        if word.startswith(GIT_BANNED):
            raise Refused("git option not offered")
        if paths_only or not word.startswith("--"):
            continue
        if word == "--":
            paths_only = True
        elif abbreviates(word.split("=", 1)[0], GIT_BANNED):
            raise Refused("git option not offered")


def git_file_value(first, word):
    # For an option naming a file: (True, the value joined to it or None when
    # the next word is the value); otherwise (False, None).
    options = GIT_FILE_OPTIONS.get(first, ())
    if word.startswith("--"):
        name, eq, value = word.partition("=")
        if abbreviates(name, [o for o in options if o.startswith("--")]):
            return True, value if eq else None
        return False, None
    letters = "".join(o[1] for o in options if not o.startswith("--"))
    for i, letter in enumerate(word[1:], 1):
        if letter in letters:
            return True, word[i + 1:] or None
    return False, None


def check_git_path(cwd, word):
    # A path word, resolved from the folder git runs in, must lie in the jail:
    # one outside the work tree turns `git diff` into a comparison of any two
    # files. Revisions resolve to names inside.
    resolved = os.path.realpath(os.path.join(cwd, word))
    if not inside(resolved, RW):
        raise Refused("outside the jail: " + resolved, "outside")
    plain_or_absent(resolved, folder_too=True)


# Their plain words name objects, and paths inside a tree: these
# subcommands read no file of the work tree.
GIT_TREE_ONLY = ("cat-file", "ls-tree")


def check_git_words(first, words, cwd):
    paths_only = False
    value_next = False
    for word in words[1:]:
        if value_next or paths_only or not word.startswith("-"):
            if value_next or first not in GIT_TREE_ONLY:
                check_git_path(cwd, word)
            value_next = False
        elif word == "--":
            paths_only = True
        else:
            names_file, value = git_file_value(first, word)
            if names_file and value is None:
                value_next = True
            elif names_file:
                check_git_path(cwd, value)


def op_git(req, body):
    cwd = real(req.get("cwd"), RW)
    args = req.get("args")
    words = [str(a) for a in args] if isinstance(args, list) else []
    first = words[0] if words else ""
    if first not in GIT_OFFERED:
        raise Refused("git " + first + " is not offered")
    check_git_banned(words)
    if first == "config" and (len(words) < 2 or words[1] not in ("--get", "--get-all")):
        raise Refused("git config only reads")
    check_git_words(first, words, cwd)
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


# ---------------------------------------------------------------- exec


def whole(pattern):
    return re.compile(pattern)


def fits(pattern, word):
    return isinstance(word, str) and pattern.fullmatch(word) is not None


SAFE_ID = whole(r"[A-Za-z0-9][A-Za-z0-9 _./:@#-]{0,399}")
SESSION_ID = whole(r"[A-Za-z0-9._:][A-Za-z0-9._:-]{0,127}")
# The editor's read of a file's earlier version ("HEAD~1", "@{1}"); a
# revision that begins with "-" would reach git as an option.
# A quote in the path comes closed, escaped and opened again ('\'').
REV_SHOW = whole(r"git show '(?!-)[A-Za-z0-9._/~^@{}-]+:(?:[^'\0\n]|'\\'')*'")
NUMBER = whole(r"[1-9][0-9]{0,8}")
DIGITS = whole(r"[0-9]+")
BUS_TO = whole(r"#[A-Za-z0-9][A-Za-z0-9_.-]{0,63}/[A-Za-z0-9][A-Za-z0-9_.-]{0,63}|[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}")
CATEGORY = whole(r"[a-z][a-z_-]{0,31}")
AGENT_ID = whole(r"[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}")
LABEL_LIST = whole(r"[a-z0-9][a-z0-9-]{0,31}(?:,[a-z0-9][a-z0-9-]{0,31}){0,15}")
SEGMENT = whole(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,99}")
HOST_LABEL = whole(r"[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?")
SHA40 = whole(r"[0-9a-f]{40}")
ID = r"[1-9][0-9]{0,15}"
NUMBER_F = whole(r"[1-9][0-9]{0,8}")
BRANCH = whole(r"(?!-)(?!.*\.\.)[A-Za-z0-9._/+-]{1,250}")
BRANCH_Q = r"(?:[A-Za-z0-9._~-]|%[0-9A-F]{2}){1,750}"
VERDICT = whole(r"Review verdict: (?:ACCEPT|REQUEST CHANGES) \(head [0-9a-f]{40}\)"
                r"(?:\n\nReason: [^\x00-\x1f\x7f]{1,1000})?")
TEA_LOGIN = whole(r"[A-Za-z0-9._][A-Za-z0-9._-]{0,63}")
TASK_TEXT = whole(r"[^\0\r\n]{1,500}")

GH_LIST_FIELDS = ("number,title,url,headRefName,headRefOid,baseRefName,isCrossRepository,isDraft,labels,"
                  "mergeable,statusCheckRollup,files,author,createdAt,updatedAt,body,reviewDecision")
GH_VIEW_FIELDS = ("number,title,body,url,author,createdAt,updatedAt,headRefName,headRefOid,baseRefName,"
                  "isCrossRepository,isDraft,labels,mergeable,reviewDecision,statusCheckRollup,files,comments")
GH_BRANCH_FIELDS = "number,title,url,headRefName,headRefOid,baseRefName,isCrossRepository,isDraft,author"

GITHUB_HOST = "github.com"
GITLAB_HOST = "gitlab.com"
GITEA_HOSTS = ("codeberg.org", "gitea.com")
NO_FORGE = "the folder has no forge origin (GitLab, GitHub, Gitea or Forgejo)"
FORGE_ENV_DROPPED = (
    "GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN", "GITLAB_URI", "GITLAB_API_HOST", "GITEA_SERVER_URL",
    "GITEA_SERVER_TOKEN",
)
GITLAB_TOKENS = ("GITLAB_TOKEN", "GITLAB_ACCESS_TOKEN", "OAUTH_TOKEN")
EXEC_ONDREL_MAX = 16 * 1024 * 1024
EXEC_FORGE_MAX = 8 * 1024 * 1024

# The language servers the editor may start on a host: server name to
# program and arguments.
LSP = {"typescript": ["typescript-language-server", "--stdio"], "rust": ["rust-analyzer"]}


def base_env(extra=None):
    env = dict(os.environ)
    env["PATH"] = PATH
    if extra:
        env.update(extra)
    return env


def in_jail(path, roots, base=None):
    # `path` joined to `base` when relative, then the jail check; True or a
    # refusal.
    if isinstance(path, str) and base is not None and path and not path.startswith(("/", "~")):
        path = base.rstrip("/") + "/" + path
    real(path, roots)
    return True


def is_number(word, top):
    return fits(NUMBER, word) and int(word) <= top


def flag_pairs(words, allowed, required):
    # Pairs of a flag and its value, each flag at most once; None when the
    # words do not fit.
    if len(words) % 2:
        return None
    pairs = {}
    for i in range(0, len(words), 2):
        flag, value = words[i], words[i + 1]
        if flag not in allowed or flag in pairs:
            return None
        if len(value) > 65536 or "\0" in value:
            return None
        pairs[flag] = value
    if any(flag not in pairs for flag in required):
        return None
    return pairs


def call_offered(w):
    # call <tool> --project-root <root> --json <json>
    if len(w) != 6 or w[1] not in ("ctx_read", "ctx_tree", "ctx_shell") or w[2] != "--project-root" or w[4] != "--json":
        return False
    root = real(w[3], RW)
    try:
        doc = json.loads(w[5])
    except (ValueError, RecursionError):
        doc = None
    if not isinstance(doc, dict):
        raise Refused("bad arguments")
    if w[1] == "ctx_shell":
        if not set(doc) <= {"command", "raw", "cwd"}:
            raise Refused("bad arguments")
        if not fits(REV_SHOW, doc.get("command")):
            raise Refused("ctx_shell only shows a file's earlier version")
        if "cwd" in doc:
            real(doc["cwd"], RW)
        return True
    if not set(doc) <= {"path", "raw", "fresh", "mode", "depth", "show_hidden"}:
        raise Refused("bad arguments")
    if "path" in doc:
        in_jail(doc["path"], RO, root)
    return True


def bus_post_offered(w):
    # bus post --json [--as <agent>] (--broadcast | --to <to> [--to <to>...]) <flag pairs>
    rest = w[3:]
    if rest[:1] == ["--as"]:
        if len(rest) < 2 or not fits(AGENT_ID, rest[1]):
            raise Refused("bad agent")
        rest = rest[2:]
    if rest[:1] == ["--broadcast"]:
        rest = rest[1:]
    elif rest[:1] == ["--to"] and len(rest) >= 2 and fits(BUS_TO, rest[1]):
        rest = rest[2:]
        while rest[:1] == ["--to"] and len(rest) >= 2 and fits(BUS_TO, rest[1]):
            rest = rest[2:]
    else:
        raise Refused("bus post needs --to or --broadcast")
    pairs = flag_pairs(rest, ("--message", "--thread", "--category", "--project-root"), ("--message", "--project-root"))
    if pairs is None:
        return False
    if "--category" in pairs and not fits(CATEGORY, pairs["--category"]):
        raise Refused("bad category")
    if "--thread" in pairs and not fits(SAFE_ID, pairs["--thread"]):
        raise Refused("bad thread")
    real(pairs["--project-root"], RW)
    return True


def tasks_offered(w):
    # The task actions; `w` begins with "tasks" (a leading "cloud" removed
    # where it is allowed).
    n = len(w)
    if n >= 3 and w[1] == "decide" and fits(NUMBER, w[2]):
        mid = w[3:-1]
        if w[-1] != "--json" or not mid or mid[0] not in ("--accept", "--decline"):
            return False
        return len(mid) == 1 or (len(mid) == 3 and mid[1] == "--reason" and fits(TASK_TEXT, mid[2]))
    if n >= 3 and w[1] == "verify" and fits(NUMBER, w[2]):
        mid = w[3:-1]
        if w[-1] != "--json" or len(mid) < 2 or mid[0] != "--verdict" or mid[1] not in ("accept", "reject"):
            return False
        return len(mid) == 2 or (len(mid) == 4 and mid[2] == "--findings" and fits(TASK_TEXT, mid[3]))
    if n == 6 and w[1] == "stop" and fits(NUMBER, w[2]):
        return w[3] == "--reason" and fits(TASK_TEXT, w[4]) and w[5] == "--json"
    return False


def priority_offered(w):
    # tasks priority <n> --priority high|normal [--labels <list> | --clear-labels] --json
    if len(w) < 6 or w[1] != "priority" or not fits(NUMBER, w[2]) or w[3] != "--priority":
        return False
    if w[4] not in ("high", "normal") or w[-1] != "--json":
        return False
    mid = w[5:-1]
    return not mid or mid == ["--clear-labels"] or (len(mid) == 2 and mid[0] == "--labels" and fits(LABEL_LIST, mid[1]))


EXACT_SHAPES = (
    ["client", "--help"],
    ["knowledge", "export", "--format", "json"],
    ["cloud", "docs", "list", "--json"],
    ["docs", "list", "--json"],
    ["cloud", "status", "--json"],
    ["cloud", "status", "--json", "--contract", "local-read/1"],
    ["cloud", "status"],
    ["cloud", "tasks", "list", "--json"],
    ["tasks", "list", "--json"],
    ["tasks", "list", "--json", "--local"],
    ["presence", "list", "--json", "--all", "--all-projects"],
    ["cloud", "presence", "--json"],
    ["agent", "list", "--json"],
)


def ondrel_shape_fits(w, cwd):
    # Whether the words after "ondrel" are one of the offered shapes; a
    # refusal of its own where a shape names it.
    if w in EXACT_SHAPES:
        return True
    n = len(w)
    head = w[:2]
    if w[:1] == ["call"]:
        return call_offered(w)
    if head == ["client", "fs-write"]:
        if n != 11 or w[2:4] != ["--json", "--session"] or w[5] != "--agent" or w[7] != "--project-root" or w[9] != "--path":
            return False
        root = real(w[8], RW)
        in_jail(w[10], RW, root)
        return True
    if head == ["client", "exec"]:
        if n != 14:
            return False
        fixed = ["client", "exec", "--json", "--session", "cloud-editor", "--agent", "cloud-lsp", "--project-root"]
        if w[:8] != fixed or w[9] != "--cwd" or w[11] != "--" or w[13] != "--version":
            return False
        if w[8] != w[10] or w[12] not in [argv[0] for argv in LSP.values()]:
            return False
        real(w[8], RW)
        return True
    if head == ["editor-signal", "--file"] and n == 3:
        in_jail(w[2], RO, cwd)
        return True
    if w[:1] == ["tasks"] and tasks_offered(w):
        return True
    if w[:1] == ["cloud"] and w[1:2] == ["tasks"] and w[2:3] in (["priority"], ["propose"]):
        w = w[1:]
        n = len(w)
    if w[:2] == ["tasks", "priority"]:
        return priority_offered(w)
    if w[:2] == ["tasks", "propose"]:
        return flag_pairs(w[2:], ("--title", "--goal", "--acceptance"), ("--title", "--acceptance")) is not None
    if head == ["knowledge", "list"] and n >= 5 and w[2:4] == ["--json", "--limit"] and is_number(w[4], 1000):
        return knowledge_filter_offered(w[5:])
    if head == ["knowledge", "related"] and n == 6:
        return knowledge_id_offered(w[2]) and w[3:5] == ["--json", "--depth"] and w[5] in ("1", "2", "3")
    if w[:3] == ["cloud", "docs", "show"] and n == 5:
        return fits(SAFE_ID, w[3]) and w[4] == "--json"
    if head == ["docs", "show"] and n == 4:
        return fits(SAFE_ID, w[2]) and w[3] == "--json"
    if head == ["bus", "list"]:
        if n == 6 and w[2:5] == ["--json", "--all", "--limit"]:
            return fits(DIGITS, w[5]) and 1 <= int(w[5]) <= 2000
        if n == 7 and w[2:4] == ["--json", "--limit"] and w[5] == "--project-root":
            if not is_number(w[4], 2000):
                return False
            real(w[6], RO)
            return True
        return False
    if w[:3] == ["cloud", "link", "--vault"] and n == 9:
        # Bringing the folder's open local tasks into its vault.
        if not vault_offered(w[3]) or w[4:8] != ["--bring-local", "--leave-unsettled-local", "--json", "--project-root"]:
            return False
        real(w[8], RW)
        return True
    if w[:3] == ["cloud", "tasks", "show"] and n == 5:
        return fits(NUMBER, w[3]) and w[4] == "--json"
    if head == ["activity", "list"] and n == 7 and w[2:4] == ["--json", "--session"] and w[5] == "--limit":
        return fits(SESSION_ID, w[4]) and is_number(w[6], 1000)
    if w[:3] == ["bus", "post", "--json"]:
        return bus_post_offered(w)
    return False


def vault_offered(word):
    # What the tool takes as a vault name is its own: a "/" in it, and no
    # leading "-" that would read as an option.
    return isinstance(word, str) and "/" in word and not word.startswith("-") and "\0" not in word


def knowledge_id_offered(word):
    # A knowledge entry's id as the app checks it: 1 to 300 bytes, no leading
    # "-" that would read as an option, no control character. It reaches the
    # tool as one word of its argument list, never through a shell, so quotes,
    # spaces and other letters need no narrower rule.
    if not isinstance(word, str) or word.startswith("-"):
        return False
    try:
        size = len(word.encode("utf-8"))
    except UnicodeEncodeError:
        return False
    return 1 <= size <= 300 and not any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in word)


def knowledge_filter_offered(rest):
    # Nothing, or --category C with an optional --query Q after it.
    if not rest:
        return True
    if len(rest) >= 2 and rest[0] == "--category" and fits(SAFE_ID, rest[1]):
        tail = rest[2:]
        return not tail or (len(tail) == 2 and tail[0] == "--query" and fits(SAFE_ID, tail[1]))
    return False


def check_ondrel(words, cwd):
    if not ondrel_shape_fits(words, cwd):
        raise Refused("ondrel " + " ".join(words[:2]) + " is not offered")


def ondrel_env(req):
    env = req.get("env")
    if env is None or env == {}:
        return {}
    if isinstance(env, dict) and list(env) == ["ONDREL_SESSION_ID"] and fits(SESSION_ID, env["ONDREL_SESSION_ID"]):
        return {"ONDREL_SESSION_ID": env["ONDREL_SESSION_ID"]}
    raise Refused("env not offered")


# ---- the folder's forge


def parse_remote(url):
    # (host, segments) of a remote URL, or None.
    if not url or any(c.isspace() or ord(c) < 32 or ord(c) == 127 for c in url):
        return None
    if "://" in url:
        scheme, rest = url.split("://", 1)
        if scheme.lower() not in ("https", "http", "ssh", "git") or "/" not in rest:
            return None
        authority, path = rest.split("/", 1)
        host = authority.rsplit("@", 1)[-1]
        if ":" in host:
            host, port = host.split(":", 1)
            if not port.isdigit() or not port.isascii():
                return None
    else:
        m = re.fullmatch(r"(?:([^@:/]+)@)?([^@:/]+):(.*)", url)
        if not m or (m.group(1) is not None and not fits(SEGMENT, m.group(1))):
            return None
        host, path = m.group(2), m.group(3)
    host = host.lower()
    if not 1 <= len(host) <= 253 or not all(fits(HOST_LABEL, label) for label in host.split(".")):
        return None
    path = path.strip("/")
    if path.endswith(".git"):
        path = path[:-4]
    segments = path.split("/")
    if not all(fits(SEGMENT, s) for s in segments) or "." in segments[0]:
        return None
    return host, segments


def config_lines(path):
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            text = f.read(1024 * 1024)
    except (OSError, ValueError):
        return []
    return [line.rstrip("\r\n") for line in text.split("\n")
            if line.strip() and not line.lstrip().startswith("#")]


def unquote(text):
    text = text.strip()
    if len(text) >= 2 and text[0] == text[-1] and text[0] in "'\"":
        return text[1:-1]
    return text


def config_folders(*folders):
    seen = []
    for folder in folders:
        if folder and folder not in seen:
            seen.append(folder)
    return seen


def xdg_config():
    return os.environ.get("XDG_CONFIG_HOME") or HOME + "/.config"


def tea_logins():
    # (name, host) of each tea login of the account, in file order.
    logins = []
    for folder in config_folders(xdg_config() + "/tea", HOME + "/Library/Application Support/tea",
                                 HOME + "/.config/tea"):
        lines = config_lines(folder + "/config.yml")
        items = []
        inside_list = False
        for line in lines:
            if not line[0].isspace() and not line.startswith("-"):
                inside_list = line.strip() == "logins:"
                continue
            if not inside_list:
                continue
            text = line.strip()
            if text.startswith("- "):
                items.append({})
                text = text[2:].strip()
            elif text == "-":
                items.append({})
                continue
            if items and ":" in text:
                key, value = text.split(":", 1)
                if key.strip() in ("name", "url") and key.strip() not in items[-1]:
                    items[-1][key.strip()] = unquote(value)
        for item in items:
            name, url = item.get("name", ""), item.get("url", "")
            if not fits(TEA_LOGIN, name) or name.startswith("-") or "://" not in url:
                continue
            host = url.split("://", 1)[1].split("/", 1)[0].rsplit("@", 1)[-1].split(":", 1)[0].lower()
            logins.append((name, host))
    return logins


def glab_hosts():
    hosts = set()
    for folder in config_folders(os.environ.get("GLAB_CONFIG_DIR"), xdg_config() + "/glab-cli",
                                 HOME + "/Library/Application Support/glab-cli", HOME + "/.config/glab-cli"):
        indent = None
        inside_hosts = False
        for line in config_lines(folder + "/config.yml"):
            if not line[0].isspace():
                inside_hosts = line.strip() == "hosts:"
                indent = None
                continue
            if not inside_hosts:
                continue
            here = len(line) - len(line.lstrip())
            if indent is None:
                indent = here
            if here == indent and ":" in line:
                hosts.add(unquote(line.strip().split(":", 1)[0]).lower())
    return hosts


def origin_of(cwd):
    env = dict(os.environ)
    for name in ("GIT_DIR", "GIT_WORK_TREE", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS"):
        env.pop(name, None)
    env.update({"PATH": PATH, "GIT_OPTIONAL_LOCKS": "0", "GIT_TERMINAL_PROMPT": "0"})
    try:
        head, out = run(["git", "-c", "core.fsmonitor=false", "config", "--get", "remote.origin.url"],
                        cwd, env, 64 * 1024, timeout=20)
    except OSError:
        raise Refused(NO_FORGE, "no_forge")
    parsed = parse_remote(out.decode("utf-8", "replace").strip()) if head["code"] == 0 else None
    if parsed is None:
        raise Refused(NO_FORGE, "no_forge")
    host, segments = parsed
    first = host.split(".", 1)[0]
    if host == GITHUB_HOST and len(segments) == 2:
        tool = "gh"
    elif (host == GITLAB_HOST or first == "gitlab" or first.startswith("gitlab-")) and 2 <= len(segments) <= 6:
        tool = "glab"
    elif len(segments) == 2 and (
            host in GITEA_HOSTS or first in ("gitea", "forgejo") or first.startswith(("gitea-", "forgejo-"))
            or host in [h for _, h in tea_logins()]):
        tool = "tea"
    else:
        raise Refused(NO_FORGE, "no_forge")
    return tool, host, "/".join(segments)


def match_words(words, shape):
    # A shape is a list of literal words and predicates, word for word.
    if len(words) != len(shape):
        return False
    for word, want in zip(words, shape):
        if callable(want):
            if not want(word):
                return False
        elif word != want:
            return False
    return True


def pattern_of(text):
    p = re.compile(text)
    return lambda word: p.fullmatch(word) is not None


def exact_json(want):
    def check(word):
        try:
            return want(json.loads(word)) is not None
        except (ValueError, RecursionError):
            return False
    return check


def tea_merge_body(doc):
    if not isinstance(doc, dict) or set(doc) != {"Do", "head_commit_id", "delete_branch_after_merge"}:
        return None
    if doc["Do"] != "merge" or not fits(SHA40, doc["head_commit_id"]) or doc["delete_branch_after_merge"] is not True:
        return None
    return doc


def tea_comment_body(doc):
    if isinstance(doc, dict) and set(doc) == {"body"} and fits(VERDICT, doc["body"]):
        return doc
    return None


def forge_shapes(tool, host, repo):
    n = lambda w: fits(NUMBER_F, w)
    sha = lambda w: fits(SHA40, w)
    verdict = lambda w: fits(VERDICT, w)
    r = re.escape(repo)
    if tool == "glab":
        enc = re.escape(repo.replace("/", "%2F"))
        api = pattern_of(
            "user|projects/{e}|projects/{e}/pipelines/{id}/jobs\\?per_page=100|projects/{e}/jobs/{id}/trace"
            "|projects/{e}/merge_requests/{id}/diffs\\?per_page=100&page={id}"
            "|projects/{e}/merge_requests/{id}/notes\\?per_page=100&sort=desc&order_by=created_at"
            "|projects/{e}/uploads/[0-9a-f]{{32}}/[A-Za-z0-9][A-Za-z0-9._-]{{0,119}}\\.png"
            "|projects/{e}/merge_requests\\?state=opened&source_branch={bq}&per_page=20".format(
                e=enc, id=ID, bq=BRANCH_Q))
        return [
            ["mr", "list", "-R", repo, "-F", "json", "-P", "50"],
            ["mr", "view", n, "-R", repo, "-F", "json"],
            ["mr", "merge", n, "-R", repo, "--sha", sha, "--remove-source-branch", "--auto-merge=false", "--yes"],
            ["mr", "note", n, "-R", repo, "-m", verdict],
            ["api", "--hostname", host, api],
        ]
    if tool == "gh":
        api = pattern_of("user|repos/{r}|repos/{r}/commits/[0-9a-f]{{40}}/check-runs\\?per_page=100"
                         "|repos/{r}/actions/jobs/{id}/logs".format(r=r, id=ID))
        return [
            ["api", "--hostname", GITHUB_HOST, api],
            ["pr", "list", "-R", repo, "--state", "open", "--limit", "50", "--json", GH_LIST_FIELDS],
            ["pr", "list", "-R", repo, "--head", lambda w: fits(BRANCH, w), "--state", "open", "--limit", "20",
             "--json", GH_BRANCH_FIELDS],
            ["pr", "merge", n, "-R", repo, "--merge", "--match-head-commit", sha, "--delete-branch"],
            ["pr", "view", n, "-R", repo, "--json", GH_VIEW_FIELDS],
            ["pr", "diff", n, "-R", repo, "--color", "never"],
            ["pr", "comment", n, "-R", repo, "--body", verdict],
        ]
    api = pattern_of(
        "user|repos/{r}|repos/{r}/pulls\\?state=open&sort=recentupdate&limit=50|repos/{r}/pulls/{id}"
        "|repos/{r}/pulls/{id}\\.diff|repos/{r}/pulls/{id}/files\\?limit=50&page={id}"
        "|repos/{r}/issues/{id}/comments\\?limit=50&page={id}|repos/{r}/commits/[0-9a-f]{{40}}/status".format(
            r=r, id=ID))
    return [
        ["api", "-i", api],
        ["api", "-i", "-X", "POST", "-d", exact_json(tea_merge_body),
         pattern_of("repos/{r}/pulls/{id}/merge".format(r=r, id=ID))],
        ["api", "-i", "-X", "POST", "-d", exact_json(tea_comment_body),
         pattern_of("repos/{r}/issues/{id}/comments".format(r=r, id=ID))],
    ]


def host_of_url(text):
    text = text.strip()
    if "://" in text:
        text = text.split("://", 1)[1]
    return text.split("/", 1)[0].rsplit("@", 1)[-1].split(":", 1)[0].lower()


def forge_exec(req, cwd, argv):
    tool, host, repo = origin_of(cwd)
    if argv[0] != tool:
        raise Refused(argv[0] + " does not match the folder's origin", "not_offered")
    if not any(match_words(argv[1:], shape) for shape in forge_shapes(tool, host, repo)):
        raise Refused(" ".join(argv[:3]) + " is not offered", "not_offered")
    if req.get("dry") is True:
        return {"offered": True}, b""
    if tool == "tea":
        login = next((name for name, h in tea_logins() if h == host), None)
        if login is None:
            raise Refused("tea has no login for " + host + " on the host (sign in with tea login add)", "no_login")
        argv = argv[:2] + ["--login", login] + argv[2:]
    env = base_env({"GH_PROMPT_DISABLED": "1", "GLAB_NO_PROMPT": "1", "NO_COLOR": "1"})
    for name in FORGE_ENV_DROPPED:
        env.pop(name, None)
    if tool == "glab":
        own = host_of_url(os.environ.get("GITLAB_HOST", "")) == host or host in glab_hosts()
        if not own:
            for name in GITLAB_TOKENS:
                env.pop(name, None)
        env["GITLAB_HOST"] = host
    elif tool == "gh":
        env["GH_HOST"] = GITHUB_HOST
    limit = max(min(int_arg(req.get("max"), EXEC_FORGE_MAX), MAX_BODY), 0)
    return run(argv, cwd, env, limit)


def op_exec(req, body):
    cwd = real(req.get("cwd"), RW)
    args = req.get("argv")
    argv = [str(a) for a in args] if isinstance(args, list) else []
    first = argv[0] if argv else ""
    if first in ("glab", "gh", "tea"):
        return forge_exec(req, cwd, argv)
    if first != "ondrel":
        raise Refused("not offered: " + first, "not_offered")
    check_ondrel(argv[1:], cwd)
    env = ondrel_env(req)
    if req.get("dry") is True:
        return {"offered": True}, b""
    limit = max(min(int_arg(req.get("max"), EXEC_ONDREL_MAX), MAX_BODY), 0)
    return run(argv, cwd, base_env(env), limit, body)


# ---------------------------------------------------------------- mr_update

MR_BRANCH = whole(r"[A-Za-z0-9][A-Za-z0-9._/-]{0,199}")
MR_IDENTITY = {"user.name": "Ondrel", "user.email": "upkeep@ondrel.invalid"}
MR_TRANSIENT = (
    "timed out", "did not answer", "could not resolve", "connection", "network", "temporarily",
    "unable to access", "index.lock", "cannot lock ref", "early eof", "remote end hung up",
)
MR_OUTPUT_MAX = 64 * 1024 * 1024
DERIVATIONS = "scripts/derivations.py"
PYTHON_CHECK = "import sys; sys.exit(0 if sys.version_info[0] == 3 else 1)"
PYTHON_CHECK_LIMIT = 30
MR_PYTHON = {}
MR_PYTHON_LOCK = threading.Lock()


def mr_branch_ok(name):
    return (fits(MR_BRANCH, name) and ".." not in name and "//" not in name and "/." not in name
            and not name.endswith(("/", ".", ".lock")))


def mr_env():
    env = dict(os.environ)
    for name in ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS"):
        env.pop(name, None)
    env.update({"PATH": PATH, "GIT_OPTIONAL_LOCKS": "0", "GIT_TERMINAL_PROMPT": "0", "GIT_EDITOR": "true",
                "GIT_MERGE_AUTOEDIT": "no", "LC_ALL": "C"})
    return env


class MrRan:
    def __init__(self, code, out, err):
        self.code, self.out, self.err = code, out, err


def mr_run(argv, cwd, limit_seconds, own_group=False):
    # A finished run, or an error text: the program could not be started,
    # did not end within its limit, or wrote more than is kept.
    program, args = argv[0], argv[1:]
    word = ""
    for arg in args:
        if program == "git" and (arg.startswith("-") or "=" in arg):
            continue
        word = arg
        break
    late = "%s %s did not answer in time" % (program, word)
    started = time.monotonic()
    try:
        proc = subprocess.Popen(
            argv, cwd=cwd, env=mr_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=own_group, close_fds=True, preexec_fn=child_signals)
    except OSError as failure:
        return program + ": " + (failure.strerror or str(failure))
    kept = {"out": [], "err": [], "size": 0, "cut": False}

    def read(name, pipe):
        try:
            while True:
                chunk = os.read(pipe.fileno(), CHUNK)
                if not chunk:
                    break
                kept["size"] += len(chunk)
                if kept["size"] > MR_OUTPUT_MAX:
                    kept["cut"] = True
                    break
                kept[name].append(chunk)
        except OSError:
            pass

    readers = [threading.Thread(target=read, args=(name, pipe), daemon=True)
               for name, pipe in (("out", proc.stdout), ("err", proc.stderr))]
    for reader in readers:
        reader.start()

    def stop():
        if own_group:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass
        try:
            proc.kill()
        except OSError:
            pass
        proc.wait()

    too_much = "%s %s wrote more than can be read" % (program, word)
    while proc.poll() is None:
        if kept["cut"]:
            stop()
            return too_much
        if int(time.monotonic() - started) >= limit_seconds:
            stop()
            return late
        time.sleep(0.03)
    # Something the program started may hold its outputs after it ended:
    # they are read to their ends, but never past the limit.
    for reader in readers:
        reader.join(max(limit_seconds - (time.monotonic() - started), 0))
    if any(reader.is_alive() for reader in readers):
        stop()
        return late
    if kept["cut"]:
        return too_much
    code = proc.returncode if proc.returncode >= 0 else -1
    return MrRan(code, b"".join(kept["out"]).decode("utf-8", "replace").strip(),
                 b"".join(kept["err"]).decode("utf-8", "replace").strip())


class MrGit:
    def __init__(self, cwd, opts=()):
        self.cwd = cwd
        self.opts = list(opts)

    def __call__(self, *args, opts=False):
        argv = ["git", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"]
        if opts:
            argv += self.opts
        return mr_run(argv + list(args), self.cwd, RUN_TIME_LIMIT)


def mr_python():
    # None when python3 runs as Python 3, else the reason there is none. The
    # answer is kept for the life of the service, except a check stopped at
    # its limit: that one says nothing about python3 and the next call looks
    # again.
    with MR_PYTHON_LOCK:
        if "found" not in MR_PYTHON:
            try:
                ran = subprocess.run(["python3", "-c", PYTHON_CHECK], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=mr_env(),
                                     timeout=PYTHON_CHECK_LIMIT)
                found = ran.returncode == 0
            except subprocess.TimeoutExpired:
                return "python3 did not finish its version check within %d s" % PYTHON_CHECK_LIMIT
            except (OSError, subprocess.SubprocessError):
                found = False
            MR_PYTHON["found"] = found
        return None if MR_PYTHON["found"] else "no Python 3 found (python3; on Windows py -3, python)"


def first_line(text):
    for line in text.split("\n"):
        if line.strip():
            return line.strip()[:300]
    return "failed"


def last_line(text):
    for line in reversed(text.split("\n")):
        if line.strip():
            return line.strip()[:300]
    return ""


def mr_outcome(text):
    low = text.lower()
    status = "retry" if any(word in low for word in MR_TRANSIENT) else "failed"
    return {"status": status, "reason": text}


ASCII_SPACE = " \t\n\r\f\v"


def line_ending(line):
    return "\r\n" if line.endswith("\r\n") else "\n" if line.endswith("\n") else ""


def test_line(line):
    # Indent, command and comma of a line `"test": "<command>",`; None for
    # any other line.
    ending = line_ending(line)
    body = line[:len(line) - len(ending)]
    rest = body.lstrip(" \t")
    indent = body[:len(body) - len(rest)]
    if not rest.startswith('"test":'):
        return None
    value = rest[len('"test":'):].lstrip(" ").rstrip(ASCII_SPACE)
    comma = ""
    if value.endswith(","):
        comma = ","
        value = value[:-1].rstrip(ASCII_SPACE)
    try:
        command = json.loads(value)
    except (ValueError, RecursionError):
        return None
    if not isinstance(command, str):
        return None
    return indent, command, comma


def union_commands(first, second):
    merged = first.split(" && ")
    at = 0
    for piece in second.split(" && "):
        if piece in merged:
            at = merged.index(piece) + 1
        else:
            merged.insert(at, piece)
            at += 1
    return " && ".join(merged)


def union_test_lines(text):
    # A package.json whose every conflict is one "test" line on each side,
    # resolved into one line that runs the steps of both; None otherwise.
    out = []
    state = 0
    sides = ([], [])
    closed = 0
    # Lines end at line feeds only: other breaks may sit inside a JSON string.
    # A file written with CRLF endings has its markers so too.
    for line in re.findall(r"[^\n]*\n|[^\n]+$", text):
        bare = line.rstrip("\r\n")
        if state == 0:
            if line.startswith("<<<<<<<"):
                state = 1
                sides = ([], [])
            elif line.startswith(("=======", ">>>>>>>", "|||||||")):
                return None
            else:
                out.append(line)
        elif state == 1:
            if bare == "=======":
                state = 2
            elif line.startswith(("|||||||", "<<<<<<<")):
                return None
            else:
                sides[0].append(line)
        else:
            if line.startswith(">>>>>>>"):
                if len(sides[0]) != 1 or len(sides[1]) != 1:
                    return None
                a, b = test_line(sides[0][0]), test_line(sides[1][0])
                if a is None or b is None or a[0] != b[0] or a[2] != b[2]:
                    return None
                out.append(a[0] + '"test": ' + json.dumps(union_commands(a[1], b[1]), ensure_ascii=False)
                           + a[2] + line_ending(sides[0][0]))
                closed += 1
                state = 0
            elif line.startswith(("<<<<<<<", "=======", "|||||||")):
                return None
            else:
                sides[1].append(line)
    if state != 0 or closed == 0:
        return None
    result = "".join(out)
    try:
        # JSON as this computer's reader takes it: a leading byte-order mark
        # skipped, no NaN or Infinity, and a text that can be written as
        # UTF-8 (no lone surrogate escapes).
        json.loads(result[1:] if result.startswith("\ufeff") else result, parse_constant=not_json_constant)
        result.encode("utf-8")
    except (ValueError, RecursionError):
        return None
    return result


def not_json_constant(name):
    raise ValueError(name + " is not JSON")


def op_mr_update(req, body):
    # Only the jail and forge checks refuse; anything else, a failure of
    # this host's own too, is an outcome.
    cwd = real(req.get("cwd"), RW)
    origin_of(cwd)
    try:
        return mr_update(req, cwd), b""
    except OSError as failure:
        return mr_outcome(str(failure)), b""


def mr_update(req, cwd):
    branch, target, sha = req.get("branch"), req.get("target"), req.get("sha")
    if not (isinstance(branch, str) and isinstance(target, str) and mr_branch_ok(branch) and mr_branch_ok(target)
            and branch != target):
        return {"status": "failed", "reason": "not a branch the app updates"}
    if not fits(SHA40, sha):
        return {"status": "failed", "reason": "no head commit"}
    git = MrGit(cwd)
    r = git("fetch", "--quiet", "--no-tags", "origin",
            "+refs/heads/%s:refs/remotes/origin/%s" % (branch, branch),
            "+refs/heads/%s:refs/remotes/origin/%s" % (target, target))
    if isinstance(r, str):
        return {"status": "retry", "reason": r}
    if r.code != 0:
        return {"status": "retry", "reason": "fetch: " + first_line(r.err)}
    r = git("rev-parse", "--verify", "--quiet", "refs/remotes/origin/%s^{commit}" % branch)
    if isinstance(r, str) or r.code != 0:
        return {"status": "retry", "reason": "the branch is not on origin"}
    if r.out != sha:
        return {"status": "retry", "reason": "the branch moved since the forge was read"}
    try:
        folder = tempfile.mkdtemp(prefix="cloud-mr-update-")
    except OSError:
        return mr_outcome("worktree: could not make a temporary folder")
    wt = folder + "/wt"
    try:
        r = git("worktree", "add", "--quiet", "--detach", wt, sha)
        if isinstance(r, str):
            return mr_outcome(r)
        if r.code != 0:
            return mr_outcome("worktree: " + first_line(r.err))
        step = mr_merge(wt, branch, target, sha)
        return mr_outcome(step) if isinstance(step, str) else step
    finally:
        git("worktree", "remove", "--force", wt)
        shutil.rmtree(folder, ignore_errors=True)
        git("worktree", "prune")


def mr_write_over(path, text):
    # Over the file itself, so that it keeps its mode; a link is not followed.
    # The system's words for a failure, or None.
    try:
        fd = os.open(path, os.O_WRONLY | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as failure:
        return failure.strerror or str(failure)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(text.encode("utf-8"))
    except OSError as failure:
        return failure.strerror or str(failure)
    return None


def mr_merge(wt, branch, target, sha):
    # An outcome, or a bare error text that the caller sorts.
    git = MrGit(wt)
    opts = []
    for key, value in MR_IDENTITY.items():
        r = git("config", "--get", key)
        if isinstance(r, str) or r.code != 0 or not r.out:
            opts += ["-c", key + "=" + value]
    opts += ["-c", "merge.conflictStyle=merge", "-c", "commit.gpgSign=false"]
    git.opts = opts
    message = "Merge origin/%s into %s (Ondrel: keep accepted work up to date)" % (target, branch)
    merge = git("merge", "--no-ff", "--no-edit", "-m", message, "refs/remotes/origin/" + target, opts=True)
    if isinstance(merge, str):
        return merge
    resolved = []
    if merge.code != 0:
        listed = git("diff", "--name-only", "--diff-filter=U", "-z")
        if isinstance(listed, str):
            return listed
        files = [name for name in listed.out.split("\0") if name]
        if listed.code != 0 or not files:
            git("merge", "--abort")
            return "merge: " + first_line(merge.err)
        texts = []
        for name in files:
            text = None
            if name == "package.json" or name.endswith("/package.json"):
                try:
                    with open(wt + "/" + name, "r", encoding="utf-8", newline="") as f:
                        text = union_test_lines(f.read())
                except (OSError, ValueError):
                    text = None
            if text is None:
                git("merge", "--abort")
                return {"status": "conflict", "files": files}
            texts.append(text)
        for name, text in zip(files, texts):
            failed = mr_write_over(wt + "/" + name, text)
            if failed is not None:
                return failed
            r = git("add", "--", name)
            if isinstance(r, str):
                return r
            if r.code != 0:
                return "add: " + first_line(r.err)
            resolved.append(name)
        r = git("commit", "--quiet", "--no-edit", "--no-verify", opts=True)
        if isinstance(r, str):
            return r
        if r.code != 0:
            return "commit: " + first_line(r.err)
    failed = mr_derive(git, wt, target, sha)
    if failed is not None:
        return failed
    # The head is what rev-parse prints; its exit code is not looked at.
    head = git("rev-parse", "HEAD")
    if isinstance(head, str):
        return head
    r = git("push", "--quiet", "--no-verify", "origin", "HEAD:refs/heads/" + branch)
    if isinstance(r, str):
        return r
    if r.code != 0:
        # Only the first line of git's answer decides.
        said = first_line(r.err)
        low = said.lower()
        moved = "rejected" in low and ("fetch first" in low or "non-fast-forward" in low)
        return {"status": "retry" if moved else "failed", "reason": "push: " + said}
    return {"status": "pushed", "head": head.out, "resolved": resolved}


def mr_derive(git, wt, target, sha):
    # None when the merge goes on; else an outcome or a bare error text.
    if not os.path.isfile(wt + "/" + DERIVATIONS):
        return None
    lead = DERIVATIONS + " regenerate failed"
    missing = mr_python()
    if missing:
        return {"status": "failed", "reason": lead + " after the merge, nothing pushed: " + missing}
    r = mr_run(["python3", DERIVATIONS, "regenerate", "--since", sha], wt, 420, own_group=True)
    if isinstance(r, str):
        return {"status": "failed", "reason": lead + " after the merge, nothing pushed: " + r}
    if r.code != 0:
        said = last_line(r.err) or last_line(r.out) or "no output"
        return {"status": "failed",
                "reason": "%s (exit %d) after the merge, nothing pushed: %s" % (lead, r.code, said)}
    r = git("add", "--update")
    if isinstance(r, str):
        return r
    if r.code != 0:
        return "add: " + first_line(r.err)
    same = git("diff", "--cached", "--quiet")
    if isinstance(same, str):
        return same
    if same.code == 0:
        return None
    message = "Regenerate derived files after merging origin/%s (Ondrel)" % target
    r = git("commit", "--quiet", "--no-verify", "-m", message, opts=True)
    if isinstance(r, str):
        return r
    if r.code != 0:
        return "commit: " + first_line(r.err)
    return None


# ---------------------------------------------------------------- the companion daemon

QUEEN_ID = whole(r"[A-Za-z0-9._:-]{8,128}")
QUEEN_ROUTES = {"add": "/v1/local/queens", "remove": "/v1/local/queens/remove"}
BUS_ROOTS = 16
BUS_FRESH = 60
BUS_PARALLEL = 8
BUS_CACHE_MAX = 256
HTTP_MAX = 4 * 1024 * 1024
BUS_LOCK = threading.Lock()
BUS = {"registry_id": None, "rows": None, "answers": {}, "route_at": None, "route": None}
SERVE_USAGE = {}
SERVE_USAGE_LOCK = threading.Lock()


def ondrel_data_folders():
    data = os.environ.get("ONDREL_DATA_DIR")
    if data:
        return [data]
    return [HOME + "/.ondrel",
            (os.environ.get("XDG_CONFIG_HOME") or HOME + "/.config") + "/ondrel",
            (os.environ.get("XDG_DATA_HOME") or HOME + "/.local/share") + "/ondrel"]


def socket_answers(path, limit=2):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(limit)
    try:
        s.connect(path)
        return True
    except (OSError, ValueError):
        return False
    finally:
        s.close()


def serve_offers_print_socket():
    # Older companion tools that do not know the flag would start a server
    # instead, so their usage is asked first, once per service life: a
    # finder that comes while it is asked waits for that answer.
    with SERVE_USAGE_LOCK:
        if "offers" not in SERVE_USAGE:
            env = base_env({"ONDREL_NO_UPDATE_CHECK": "1"})
            try:
                proc = subprocess.run(["ondrel", "serve", "--help"], cwd=HOME, env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=5,
                                      preexec_fn=child_signals)
                SERVE_USAGE["offers"] = b"--print-socket" in proc.stdout
            except (OSError, subprocess.SubprocessError):
                SERVE_USAGE["offers"] = False
        return SERVE_USAGE["offers"]


def daemon_socket():
    for folder in ondrel_data_folders():
        path = folder + "/daemon.sock"
        if os.path.exists(path) and socket_answers(path):
            return path
    if not serve_offers_print_socket():
        return None
    try:
        proc = subprocess.run(["ondrel", "serve", "--print-socket", "--json"], cwd=HOME,
                              env=base_env({"ONDREL_NO_UPDATE_CHECK": "1"}), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=5, preexec_fn=child_signals)
    except (OSError, subprocess.SubprocessError):
        return None
    lines = [line for line in proc.stdout.decode("utf-8", "replace").split("\n") if line.strip()]
    if not lines:
        return None
    try:
        doc = json.loads(lines[-1])
    except ValueError:
        return None
    if not isinstance(doc, dict) or doc.get("kind") != "service.socket":
        return None
    path = doc.get("socket")
    if isinstance(path, str) and path and socket_answers(path):
        return path
    return None


def dechunk(data):
    out = b""
    while True:
        line, sep, rest = data.partition(b"\r\n")
        if not sep:
            return out
        try:
            size = int(line.split(b";", 1)[0].strip(), 16)
        except ValueError:
            return out
        if size == 0:
            return out
        out += rest[:size]
        data = rest[size + 2:]


def http_request(path, method, target, doc=None, limit=10):
    # (status, body bytes) of one request to the daemon; OSError on failure.
    body = json.dumps(doc).encode("utf-8") if doc is not None else b""
    head = "%s %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: %d\r\n" % (
        method, target, len(body))
    if body:
        head += "Content-Type: application/json\r\n"
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(limit)
    try:
        s.connect(path)
        s.sendall(head.encode("ascii") + b"\r\n" + body)
        data = b""
        while len(data) <= HTTP_MAX:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    header, _, answer = data.partition(b"\r\n\r\n")
    lines = header.decode("latin-1").split("\r\n")
    words = lines[0].split()
    if len(words) < 2 or not words[1].isdigit():
        raise OSError("the daemon's answer has no status")
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            fields[name.strip().lower()] = value.strip()
    if "chunked" in fields.get("transfer-encoding", "").lower():
        answer = dechunk(answer)
    elif fields.get("content-length", "").isdigit():
        answer = answer[:int(fields["content-length"])]
    return int(words[1]), answer


def offered_route(path, kind, method, route_path, param=None, any_case=False):
    # Whether the daemon's capabilities list the route; `param` must be
    # among its `params`, and `any_case` lets the method be in any case.
    try:
        status, answer = http_request(path, "GET", "/v1/local/capabilities")
        doc = json.loads(answer.decode("utf-8", "replace"))
    except (OSError, ValueError):
        return False
    if status != 200 or not isinstance(doc, dict) or not isinstance(doc.get("routes"), list):
        return False
    for route in doc["routes"]:
        if not isinstance(route, dict) or route.get("kind") != kind or route.get("path") != route_path:
            continue
        listed = route.get("method")
        if not isinstance(listed, str) or (listed.upper() if any_case else listed) != method:
            continue
        if param is not None and not (isinstance(route.get("params"), list) and param in route["params"]):
            continue
        return True
    return False


def op_queens(req, body):
    action = req.get("action")
    if not isinstance(action, str) or action not in QUEEN_ROUTES:
        raise Refused("unknown queens action")
    sid = req.get("session_id")
    if not fits(QUEEN_ID, sid):
        raise Refused("invalid session id")
    doc = {"session_id": sid}
    name = req.get("name")
    name = name.strip()[:80] if isinstance(name, str) else ""
    if action == "add" and name:
        doc["name"] = name
    path = daemon_socket()
    if path is None:
        return {"absent": "no Ondrel service listens on the host"}, b""
    if not offered_route(path, "queens.list", "POST", QUEEN_ROUTES[action], any_case=True):
        return {"absent": "the host's Ondrel does not offer Orchestrator registration (3.12.3 or newer)"}, b""
    status, answer = http_request(path, "POST", QUEEN_ROUTES[action], doc)
    return {"status": status}, answer


def json_document(text):
    # The JSON object in a tool's output: from the first "{" to the end, else
    # the last line that is one.
    text = text.strip()
    candidates = []
    if "{" in text:
        candidates.append(text[text.index("{"):])
    candidates += [line for line in reversed(text.split("\n")) if line.lstrip().startswith("{")]
    for candidate in candidates:
        try:
            doc = json.loads(candidate)
        except (ValueError, RecursionError):
            continue
        if isinstance(doc, dict):
            return doc
    return None


WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008" \
    "\u2009\u200a\u2028\u2029\u202f\u205f\u3000"


def object_in_output(text):
    # The answer object a tool printed: from the first "{" to the end when
    # that is one JSON value; else the first line that begins with "{", and
    # no later one.
    text = text.strip(WHITE_SPACE)

    def one_object(candidate):
        try:
            doc = json.loads(candidate)
        except (ValueError, RecursionError):
            return None
        return doc if isinstance(doc, dict) else None

    if "{" in text:
        doc = one_object(text[text.index("{"):])
        if doc is not None:
            return doc
    for line in text.split("\n"):
        line = line.strip(WHITE_SPACE)
        if line.startswith("{"):
            return one_object(line)
    return None


def first_said_line(*texts):
    # The first line of the texts, in their order, that is not blank, trimmed.
    for text in texts:
        for line in text.split("\n"):
            line = line.strip(WHITE_SPACE)
            if line:
                return line
    return ""


def registry_rows():
    # The rows of the companion tool's agent registry, re-read only when the
    # file changed; None without a registry.
    for folder in ondrel_data_folders():
        path = folder + "/agents/registry.json"
        try:
            st = os.stat(path)
        except (OSError, ValueError):
            continue
        ident = (path, st.st_ino, st.st_mtime_ns, st.st_size)
        with BUS_LOCK:
            if BUS["registry_id"] == ident:
                return BUS["rows"]
        rows = None
        try:
            with open(path, "rb") as f:
                doc = json.loads(f.read(32 * 1024 * 1024).decode("utf-8", "replace"))
            entries = doc.get("scratchpad") if isinstance(doc, dict) else None
            if isinstance(entries, list):
                rows = []
                for entry in entries:
                    root = entry.get("project_root") if isinstance(entry, dict) else None
                    if isinstance(root, str) and root:
                        root = os.path.realpath(os.path.expanduser(root))
                    else:
                        root = None
                    digest = hashlib.blake2b(json.dumps(entry, sort_keys=True).encode("utf-8"),
                                             digest_size=16).hexdigest()
                    expires = entry.get("expires_at") if isinstance(entry, dict) else None
                    rows.append((root, digest, expires if isinstance(expires, str) else None))
        except (OSError, ValueError, RecursionError):
            rows = None
        with BUS_LOCK:
            BUS["registry_id"] = ident
            BUS["rows"] = rows
        return rows
    return None


def root_key(rows, folder):
    if rows is None:
        return None
    now = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime())
    h = hashlib.blake2b(digest_size=16)
    for root, digest, expires in rows:
        if root is None or root == folder or folder.startswith(root.rstrip("/") + "/") \
                or root.startswith(folder.rstrip("/") + "/"):
            gone = 1 if expires is not None and expires[:19] <= now else 0
            h.update(("%s %d\n" % (digest, gone)).encode("ascii"))
    return h.hexdigest()


def bus_route():
    with BUS_LOCK:
        if BUS["route_at"] is not None and time.monotonic() - BUS["route_at"] < BUS_FRESH:
            return BUS["route"]
    path = daemon_socket()
    if path is not None and not offered_route(path, "bus.list", "GET", "/v1/local/bus", "project_root"):
        path = None
    with BUS_LOCK:
        BUS["route_at"] = time.monotonic()
        BUS["route"] = path
    return path


def bus_read(folder, limit, path):
    # ({doc} or {err}, the road that served) for one folder: the daemon's
    # answer when it has a document, else the companion tool's.
    if path is not None:
        try:
            status, answer = http_request(path, "GET", "/v1/local/bus?project_root=%s&limit=%d" % (
                urllib.parse.quote(folder, safe=""), limit), limit=20)
            doc = json_document(answer.decode("utf-8", "replace"))
            if doc is not None:
                return {"doc": doc}, "socket"
        except OSError:
            with BUS_LOCK:
                BUS["route_at"] = None
                BUS["route"] = None
    words = ["bus", "list", "--json", "--limit", str(limit), "--project-root", folder]
    try:
        check_ondrel(words, folder)
    except Refused as refusal:
        return {"err": str(refusal)}, "cli"
    try:
        head, out = run(["ondrel"] + words, folder, base_env({"ONDREL_NO_UPDATE_CHECK": "1"}), EXEC_ONDREL_MAX)
    except OSError as failure:
        return {"err": "Ondrel does not run on the host: " + (failure.strerror or str(failure))}, "cli"
    if head.get("cut"):
        return {"err": "Ondrel wrote more than 16 MiB"}, "cli"
    text = out.decode("utf-8", "replace")
    doc = object_in_output(text)
    if doc is not None:
        return {"doc": doc}, "cli"
    said = first_said_line(head["stderr"], text) or "Ondrel on the host gave no answer."
    return {"err": said[:400]}, "cli"


def op_bus_lists(req, body):
    roots = req.get("roots")
    if not isinstance(roots, list) or not 1 <= len(roots) <= BUS_ROOTS or \
            not all(isinstance(r, str) and r for r in roots):
        raise Refused("roots must be 1 to 16 folders")
    limit = req.get("limit")
    if isinstance(limit, bool) or not isinstance(limit, int) or not 1 <= limit <= 2000:
        raise Refused("limit must be 1 to 2000")
    rows = registry_rows()
    items = [None] * len(roots)
    seen = set()
    todo = []
    keys = {}
    kept = 0
    for i, root in enumerate(roots):
        try:
            folder = real(root, RO)
        except Refused as refusal:
            items[i] = {"root": root, "err": str(refusal)}
            continue
        if folder in seen:
            items[i] = {"root": root, "same": True}
            continue
        seen.add(folder)
        key = root_key(rows, folder)
        keys[i] = (folder, key)
        if key is not None:
            with BUS_LOCK:
                hit = BUS["answers"].get((folder, limit))
            if hit and hit[0] == key and time.monotonic() - hit[2] < BUS_FRESH:
                items[i] = {"root": root, "doc": hit[1]}
                kept += 1
                continue
        todo.append(i)
    path = bus_route() if todo else None
    roads = set()

    def read_one(i):
        folder, key = keys[i]
        item = {"root": roots[i]}
        answer, road = bus_read(folder, limit, path)
        roads.add(road)
        item.update(answer)
        doc = item.get("doc")
        if key is not None and isinstance(doc, dict) and doc.get("kind") == "bus.list":
            with BUS_LOCK:
                if len(BUS["answers"]) > BUS_CACHE_MAX:
                    BUS["answers"].clear()
                BUS["answers"][(folder, limit)] = (key, doc, time.monotonic())
        items[i] = item

    for start in range(0, len(todo), BUS_PARALLEL):
        threads = [threading.Thread(target=read_one, args=(i,), daemon=True) for i in todo[start:start + BUS_PARALLEL]]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    via = "socket" if "socket" in roads else "cli"
    body = json.dumps(clean(items), separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return {"read": len(todo), "kept": kept, "via": via}, body


# ---------------------------------------------------------------- language servers

LSP_MAX = 8
LSP_QUEUE = 32 * 1024 * 1024
LSP_BATCH = 8 * 1024 * 1024
LSP_MESSAGE_MAX = 64 * 1024 * 1024
LSP_LOCK = threading.Lock()
LSP_SERVERS = {}
LSP_COUNTER = [0]


class LanguageServer:
    def __init__(self, proc):
        self.proc = proc
        self.cond = threading.Condition()
        self.queue = []
        self.size = 0
        self.exited = False
        self.write_lock = threading.Lock()
        self.end_lock = threading.Lock()
        self.ended = False

    def read_loop(self):
        out = self.proc.stdout
        try:
            while True:
                length = None
                while True:
                    line = out.readline(64 * 1024)
                    if not line:
                        return
                    text = line.decode("latin-1").strip()
                    if not text:
                        break
                    if ":" in text:
                        name, value = text.split(":", 1)
                        if name.strip().lower() == "content-length":
                            try:
                                length = int(value.strip())
                            except ValueError:
                                return
                if length is None or length < 0 or length > LSP_MESSAGE_MAX:
                    return
                data = out.read(length)
                if len(data) < length:
                    return
                with self.cond:
                    self.queue.append(data)
                    self.size += len(data)
                    while self.size > LSP_QUEUE and len(self.queue) > 1:
                        self.size -= len(self.queue.pop(0))
                    self.cond.notify_all()
        except (OSError, ValueError):
            pass
        finally:
            with self.cond:
                self.exited = True
                self.cond.notify_all()
            self.end(0)

    def end(self, grace):
        with self.end_lock:
            if self.ended:
                return
            self.ended = True
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except OSError:
            pass
        try:
            self.proc.wait(grace)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            pass


def lsp_admitted(root, program):
    # The host's companion tool has the last word on what runs: its answer
    # line of kind "client.exec" or "error" decides.
    words = ["client", "exec", "--json", "--session", "cloud-editor", "--agent", "cloud-lsp",
             "--project-root", root, "--cwd", root, "--", program, "--version"]
    check_ondrel(words, root)
    try:
        head, out = run(["ondrel"] + words, root, base_env(), 1024 * 1024)
    except OSError:
        raise Refused("no Ondrel on this host admits language servers")
    for line in reversed(out.decode("utf-8", "replace").split("\n")):
        try:
            doc = json.loads(line)
        except ValueError:
            continue
        if not isinstance(doc, dict) or doc.get("kind") not in ("client.exec", "error"):
            continue
        if doc["kind"] == "client.exec":
            if type(doc.get("exit_code")) is int and doc["exit_code"] == 0:
                return
            raise FileNotFoundError(program)
        error = doc.get("error")
        if isinstance(error, dict) and error.get("code") == "forbidden":
            message = error.get("message")
            raise Refused(message if isinstance(message, str) and message else "refused")
        raise FileNotFoundError(program)
    raise FileNotFoundError(program)


def op_lsp_start(req, body):
    root = real(req.get("root"), RW)
    if not os.path.isdir(root):
        raise Refused("not a folder")
    argv = LSP.get(req.get("server")) if isinstance(req.get("server"), str) else None
    if argv is None:
        raise Refused("language server not offered")
    if shutil.which(argv[0], path=PATH) is None:
        raise FileNotFoundError(argv[0])
    lsp_admitted(root, argv[0])
    with LSP_LOCK:
        for sid in [sid for sid, server in LSP_SERVERS.items() if server.exited]:
            del LSP_SERVERS[sid]
        if len(LSP_SERVERS) >= LSP_MAX:
            raise Refused("too many language servers")
        proc = subprocess.Popen(argv, cwd=root, env=base_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, start_new_session=True, close_fds=True,
                                preexec_fn=child_signals)
        LSP_COUNTER[0] += 1
        sid = str(LSP_COUNTER[0])
        server = LanguageServer(proc)
        LSP_SERVERS[sid] = server
    threading.Thread(target=server.read_loop, daemon=True).start()
    return {"sid": sid, "pid": proc.pid}, b""


def lsp_server(req):
    sid = req.get("sid")
    with LSP_LOCK:
        server = LSP_SERVERS.get(sid) if isinstance(sid, str) else None
    if server is None:
        raise Refused("no such language server")
    return server


def op_lsp_send(req, body):
    server = lsp_server(req)
    if server.exited:
        raise Refused("the language server ended")
    # A server that has just exited may not have been seen by its reader
    # yet: the write then meets a closed pipe, and the answer is the same.
    try:
        with server.write_lock:
            server.proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
            server.proc.stdin.flush()
    except (OSError, ValueError):
        raise Refused("the language server ended")
    return {}, b""


def op_lsp_recv(req, body):
    server = lsp_server(req)
    wait = req.get("wait", 20)
    if wait is None or isinstance(wait, bool) or not isinstance(wait, (int, float)):
        wait = 0 if wait is None else 20
    wait = min(max(wait, 0), 25)
    taken = []
    with server.cond:
        if not server.queue and not server.exited and wait > 0:
            server.cond.wait(wait)
        size = 0
        while server.queue and (not taken or size + len(server.queue[0]) <= LSP_BATCH):
            message = server.queue.pop(0)
            server.size -= len(message)
            size += len(message)
            taken.append(message)
        exited = server.exited and not server.queue
    out = b"[" + b",".join(taken) + b"]"
    return {"exited": exited, "n": len(taken)}, out


def op_lsp_stop(req, body):
    sid = req.get("sid")
    with LSP_LOCK:
        server = LSP_SERVERS.pop(sid, None) if isinstance(sid, str) else None
    if server is not None:
        server.end(2)
    return {}, b""


def end_language_servers():
    # No language server outlives the service: every one is ended side by
    # side, each given up to 10 s.
    with LSP_LOCK:
        servers = list(LSP_SERVERS.values())
        LSP_SERVERS.clear()
    threads = [threading.Thread(target=server.end, args=(10,), daemon=True) for server in servers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(16)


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
    "exec": op_exec,
    "mr_update": op_mr_update,
    "queens": op_queens,
    "bus_lists": op_bus_lists,
    "lsp_start": op_lsp_start,
    "lsp_send": op_lsp_send,
    "lsp_recv": op_lsp_recv,
    "lsp_stop": op_lsp_stop,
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


NOT_JSON = object()


def parse_head(line):
    # The JSON value of a header line, no deeper than any request is; else
    # NOT_JSON. A value that is not an object is still a request, one
    # without an op.
    try:
        req = json.loads(line.decode("utf-8"))
    except (ValueError, RecursionError):
        return NOT_JSON
    if too_deep(req):
        return NOT_JSON
    return req


def pass_over(stdin, size):
    while size > 0:
        chunk = stdin.read(min(size, CHUNK))
        if not chunk:
            return
        size -= len(chunk)


def handle(req, body):
    # `body` is None when the request's body was larger than MAX_BODY and
    # passed over unread.
    if not isinstance(req, dict):
        req = {}
    rid = req.get("id")
    try:
        op = OPS.get(req.get("op")) if isinstance(req.get("op"), str) else None
        if op is None:
            raise Refused("unknown op")
        if body is None:
            raise Refused("body too large")
        head, out = op(req, body)
    except Refused as refusal:
        head = {"id": rid, "ok": False, "refused": True, "err": str(refusal)}
        if refusal.kind:
            head["kind"] = refusal.kind
        reply(head)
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


def wait_for_ending():
    # The ending signals are blocked in every thread and taken here: a
    # Python handler runs only in the main thread, and a signal the kernel
    # handed to another thread would leave the main thread asleep in its
    # read, the service never ending. Exit handlers do not run on a signal:
    # the language servers are ended here before the process goes.
    signum = signal.sigwait(ENDING_SIGNALS)
    end_language_servers()
    os._exit(128 + signum)


def serve(req, body, held):
    try:
        handle(req, body)
    finally:
        GATE.leave(held)


def main():
    # A header line that is longer than HEAD_MAX, is not JSON or is nested
    # deeper than any request gets no reply; the reader goes on with the next
    # line. A body larger than MAX_BODY is passed over unread and its request
    # refused.
    signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    threading.Thread(target=wait_for_ending, daemon=True).start()
    stdin = sys.stdin.buffer
    while True:
        line = read_head(stdin)
        if line is None:
            continue
        if not line:
            break
        req = parse_head(line)
        if req is NOT_JSON:
            continue
        size = max(int_arg(req.get("len"), 0), 0) if isinstance(req, dict) else 0
        body = b""
        if size > MAX_BODY:
            pass_over(stdin, size)
            size, body = 0, None
        held = len(line) + size
        GATE.enter(held)
        if size > 0:
            body = stdin.read(size)
        try:
            threading.Thread(target=serve, args=(req, body, held), daemon=True).start()
        except RuntimeError:
            serve(req, body, held)
    end_language_servers()
    os._exit(0)


main()
