// The MCP bridge written into a host's run folder: MCP clients of sessions
// on the host start it with python3; it posts each line to the
// application's loopback server through the forwarded socket, proving its
// request by the abstract name of its own socket.
#include "features/host_hygiene/forwarding.hpp"

namespace ondrel::host_hygiene {

const std::string_view kBridgePy = R"PY(#!/usr/bin/env python3
import hashlib, http.client, json, os, secrets, socket, sys, threading

RUN = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) < 2 or sys.argv[1] not in ("mcp", "agent"):
    sys.exit(2)
KIND = sys.argv[1]
SESSION = os.environ.get("ONDREL_CLOUD_SESSION", "")
out_lock = threading.Lock()
reinit_lock = threading.Lock()
state = {"init": None, "sid": ""}


class Conn(http.client.HTTPConnection):
    def __init__(self, binding):
        super().__init__("localhost", timeout=900)
        self.binding = binding

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind("\0cloud-proof-" + self.binding)
        s.settimeout(900)
        s.connect(os.path.join(RUN, "app.sock"))
        self.sock = s


def is_init(line):
    try:
        v = json.loads(line)
    except Exception:
        return False
    return isinstance(v, dict) and v.get("method") == "initialize"


def post(line, init):
    with open(os.path.join(RUN, KIND + ".token")) as f:
        token = f.read().strip()
    secret = secrets.token_hex(32)
    body = line.encode("utf-8")
    binding = hashlib.sha256((secret + hashlib.sha256(body).hexdigest()).encode()).hexdigest()
    sid = state["sid"]
    headers = {"Content-Type": "application/json", "Accept": "application/json",
               "X-WS-Session": SESSION, "X-WS-Proof": secret}
    if sid and not init:
        headers["Mcp-Session-Id"] = sid
    c = Conn(binding)
    try:
        c.request("POST", "/" + KIND + "/" + token, body=body, headers=headers)
        r = c.getresponse()
        got = r.getheader("Mcp-Session-Id") or ""
        text = r.read().decode("utf-8", "replace")
        return r.status, got, text, sid
    finally:
        c.close()


def handle(line):
    try:
        init = is_init(line)
        if init:
            state["init"] = line
        status, got, text, used = post(line, init)
        if init:
            state["sid"] = got
        elif status == 404 and state["init"] is not None:
            with reinit_lock:
                if state["sid"] == used:
                    again = json.loads(state["init"])
                    again["id"] = "cloud-reinit"
                    _, sid2, _, _ = post(json.dumps(again), True)
                    state["sid"] = sid2
            status, got, text, used = post(line, False)
        text = text.strip()
        if status != 202 and text:
            with out_lock:
                sys.stdout.write(text + "\n")
                sys.stdout.flush()
    except Exception as e:
        try:
            v = json.loads(line)
        except Exception:
            return
        if isinstance(v, dict) and v.get("id") is not None:
            err = {"jsonrpc": "2.0", "id": v["id"],
                   "error": {"code": -32000, "message": "Ondrel is not reachable from this host (%s)." % e}}
            with out_lock:
                sys.stdout.write(json.dumps(err) + "\n")
                sys.stdout.flush()


for raw in sys.stdin:
    line = raw.strip()
    if line:
        threading.Thread(target=handle, args=(line,), daemon=True).start()
)PY";

}  // namespace ondrel::host_hygiene
