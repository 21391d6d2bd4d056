#!/usr/bin/python3
"""A scripted freedesktop Secret Service for tests.

Serves org.freedesktop.Secret.Service, Collection, Item, Session and Prompt
on the session bus under the bus name given with --name (clients are
pointed at it through SECRET_SERVICE_BUS_NAME), so it can run beside a real
keyring on the same private bus. Its keyring comes from the --state file:

    {"collections": [{"label": "Login", "alias": "default", "locked": false,
                      "items": [{"label": "...", "attributes": {"service": "...", "account": "..."},
                                 "secret": "...", "locked": false}]}],
     "prompt": "accept" | "dismiss" | "never",
     "refuse_store": "why", "plain_only": true}

No collections means no default collection. "prompt" says what an unlock
prompt does when it is shown: unlocks what was asked, is dismissed, or is
never answered (until the client dismisses it). "refuse_store" makes every
CreateItem fail with org.freedesktop.DBus.Error.AccessDenied; "plain_only"
refuses every session but "plain".

Sessions: "plain" and "dh-ietf1024-sha256-aes128-cbc-pkcs7" (the second
needs python3-cryptography). Every call is appended to the --log file as
one JSON line {"call": method, ...}, and a refused one adds {"refused":
method, "error": name}; after every change the whole keyring (secrets in
clear, attributes sorted by name) is written to the --dump file through a
temporary name. "ready" is printed
on standard output once the name is owned.
"""
import argparse
import json
import os
import sys

from gi.repository import Gio, GLib

try:  # loaded up front, so the first encrypted session answers at once
    from cryptography.hazmat.primitives import hashes, padding
    from cryptography.hazmat.primitives.asymmetric import dh
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
except ImportError:  # only plain sessions then
    dh = None

PREFIX = "/org/freedesktop/secrets"
DH_ALGORITHM = "dh-ietf1024-sha256-aes128-cbc-pkcs7"
# The 1024-bit MODP group of RFC 2409 (second Oakley group), generator 2.
OAKLEY2 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF", 16)

XML = """
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/><arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/><arg name="result" type="o" direction="out"/>
    </method>
    <method name="CreateCollection">
      <arg name="properties" type="a{sv}" direction="in"/><arg name="alias" type="s" direction="in"/>
      <arg name="collection" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="Lock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="locked" type="ao" direction="out"/><arg name="Prompt" type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg name="items" type="ao" direction="in"/><arg name="session" type="o" direction="in"/>
      <arg name="secrets" type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="out"/>
    </method>
    <method name="SetAlias">
      <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="in"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="Delete"><arg name="prompt" type="o" direction="out"/></method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/><arg name="results" type="ao" direction="out"/>
    </method>
    <method name="CreateItem">
      <arg name="properties" type="a{sv}" direction="in"/><arg name="secret" type="(oayays)" direction="in"/>
      <arg name="replace" type="b" direction="in"/>
      <arg name="item" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="Delete"><arg name="Prompt" type="o" direction="out"/></method>
    <method name="GetSecret">
      <arg name="session" type="o" direction="in"/><arg name="secret" type="(oayays)" direction="out"/>
    </method>
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg name="window-id" type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg name="dismissed" type="b"/><arg name="result" type="v"/></signal>
  </interface>
</node>
"""
DH_PARAMETERS = dh.DHParameterNumbers(OAKLEY2, 2).parameters() if dh else None
NODE = Gio.DBusNodeInfo.new_for_xml(XML)
IFACE = {i.name.rsplit(".", 1)[1]: i for i in NODE.interfaces}


class Failure(Exception):
    def __init__(self, name, message):
        super().__init__(message)
        self.name, self.message = name, message


class Keyring:
    def __init__(self, args):
        self.args = args
        with open(args.state) as f:
            state = json.load(f)
        self.prompt_mode = state.get("prompt", "accept")
        self.refuse_store = state.get("refuse_store")
        self.plain_only = bool(state.get("plain_only", False))
        self.collections = []  # dicts: path, label, alias, locked, items (dicts: path, ...)
        self.sessions = {}  # path -> AES key or None for plain
        self.prompts = {}  # path -> objects to unlock
        self.counter = 0
        self.conn = None
        self.alias_paths = set()
        for c in state.get("collections", []):
            col = self.add_collection(c.get("label", ""), c.get("alias", ""), bool(c.get("locked", False)))
            for i in c.get("items", []):
                self.add_item(col, i.get("label", ""), dict(i.get("attributes", {})),
                              i.get("secret", "").encode(), bool(i.get("locked", False)))

    # ---- the keyring

    def next_id(self):
        self.counter += 1
        return self.counter

    def add_collection(self, label, alias, locked=False):
        col = {"path": f"{PREFIX}/collection/c{self.next_id()}", "label": label, "alias": alias,
               "locked": locked, "items": []}
        self.collections.append(col)
        if self.conn:
            self.register_collection(col)
        return col

    def add_item(self, col, label, attributes, secret, locked=False):
        item = {"path": f"{col['path']}/i{self.next_id()}", "label": label, "attributes": attributes,
                "secret": secret, "locked": locked, "collection": col}
        col["items"].append(item)
        if self.conn:
            self.register(item["path"], "Item")
        return item

    def items(self):
        return [i for c in self.collections for i in c["items"]]

    def find(self, path):
        if path.startswith(PREFIX + "/aliases/"):
            alias = path[len(PREFIX + "/aliases/"):]
            return next((c for c in self.collections if c["alias"] == alias), None)
        for c in self.collections:
            if c["path"] == path:
                return c
            for i in c["items"]:
                if i["path"] == path:
                    return i
        return None

    def is_locked(self, obj):
        return obj["locked"] or ("collection" in obj and obj["collection"]["locked"])

    def dump(self):
        doc = {"collections": [{"label": c["label"], "alias": c["alias"], "locked": c["locked"],
                                "items": [{"label": i["label"], "attributes": dict(sorted(i["attributes"].items())),
                                           "secret": i["secret"].decode("utf-8", "replace"),
                                           "locked": i["locked"]} for i in c["items"]]}
                               for c in self.collections]}
        tmp = self.args.dump + ".tmp"
        with open(tmp, "w") as f:
            json.dump(doc, f)
        os.replace(tmp, self.args.dump)

    def log(self, **entry):
        with open(self.args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    # ---- secrets on the bus

    def encode(self, session, secret):
        key = self.sessions.get(session, "unknown")
        if key == "unknown":
            raise Failure("org.freedesktop.Secret.Error.NoSession", "no such session")
        if key is None:
            return (session, b"", secret, "text/plain")
        iv = os.urandom(16)
        padder = padding.PKCS7(128).padder()
        data = padder.update(secret) + padder.finalize()
        enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        return (session, iv, enc.update(data) + enc.finalize(), "text/plain")

    def decode(self, value):
        session, params, data, _content_type = value
        key = self.sessions.get(session, "unknown")
        if key == "unknown":
            raise Failure("org.freedesktop.Secret.Error.NoSession", "no such session")
        if key is None:
            return bytes(data), False
        dec = Cipher(algorithms.AES(key), modes.CBC(bytes(params))).decryptor()
        padded = dec.update(bytes(data)) + dec.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        return unpadder.update(padded) + unpadder.finalize(), True

    def open_session(self, algorithm, value):
        path = f"{PREFIX}/session/s{self.next_id()}"
        if algorithm == "plain":
            self.sessions[path] = None
            self.register(path, "Session")
            return GLib.Variant("s", ""), path
        if algorithm != DH_ALGORITHM or dh is None or self.plain_only:
            raise Failure("org.freedesktop.DBus.Error.NotSupported", "algorithm not supported")
        numbers = dh.DHParameterNumbers(OAKLEY2, 2)
        private = DH_PARAMETERS.generate_private_key()
        peer = dh.DHPublicNumbers(int.from_bytes(bytes(value), "big"), numbers).public_key()
        shared = private.exchange(peer)
        self.sessions[path] = HKDF(algorithm=hashes.SHA256(), length=16, salt=None, info=b"").derive(shared)
        self.register(path, "Session")
        mine = private.public_key().public_numbers().y.to_bytes(128, "big")
        return GLib.Variant("ay", mine), path

    # ---- prompts

    def new_prompt(self, objects):
        path = f"{PREFIX}/prompt/p{self.next_id()}"
        self.prompts[path] = objects
        self.register(path, "Prompt")
        return path

    def complete(self, path, dismissed):
        objects = self.prompts.pop(path, None)
        if objects is None:
            return False
        done = []
        if not dismissed:
            for p in objects:
                obj = self.find(p)
                if obj:
                    obj["locked"] = False
                    if "collection" in obj:
                        obj["collection"]["locked"] = False
                    done.append(p)
            self.dump()
        self.conn.emit_signal(None, path, "org.freedesktop.Secret.Prompt", "Completed",
                              GLib.Variant("(bv)", (dismissed, GLib.Variant("ao", done))))
        return False

    # ---- the bus

    def register_collection(self, col):
        self.register(col["path"], "Collection")
        # Clients may also reach a collection by its alias's path.
        alias = f"{PREFIX}/aliases/{col['alias']}"
        if col["alias"] and alias not in self.alias_paths:
            self.alias_paths.add(alias)
            self.register(alias, "Collection")

    def register(self, path, iface):
        self.conn.register_object(path, IFACE[iface], self.on_call, self.on_property, None)

    def on_property(self, conn, sender, path, iface, name):
        if path == PREFIX:
            return GLib.Variant("ao", [c["path"] for c in self.collections])
        obj = self.find(path)
        if obj is None:
            return None
        values = {"Label": GLib.Variant("s", obj["label"]), "Locked": GLib.Variant("b", self.is_locked(obj)),
                  "Created": GLib.Variant("t", 0), "Modified": GLib.Variant("t", 0)}
        if "items" in obj:
            values["Items"] = GLib.Variant("ao", [i["path"] for i in obj["items"]])
        else:
            values["Attributes"] = GLib.Variant("a{ss}", obj["attributes"])
        return values.get(name)

    def on_call(self, conn, sender, path, iface, method, params, invocation):
        try:
            out = self.answer(path, iface.rsplit(".", 1)[1], method, params.unpack())
            invocation.return_value(out)
        except Failure as e:
            self.log(refused=method, path=path, error=e.name)
            invocation.return_dbus_error(e.name, e.message)
        except Exception as e:  # a fault of the stand-in: answer, never leave the caller waiting
            self.log(refused=method, path=path, error="org.freedesktop.DBus.Error.Failed", fault=repr(e))
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", repr(e))

    def answer(self, path, iface, method, args):
        if iface == "Service":
            return self.service_call(method, args)
        if iface == "Prompt":
            self.log(call=method, path=path)
            if path not in self.prompts:
                raise Failure("org.freedesktop.Secret.Error.NoSuchObject", "no such prompt")
            if method == "Dismiss":
                GLib.idle_add(self.complete, path, True)
            elif self.prompt_mode in ("accept", "dismiss"):
                GLib.idle_add(self.complete, path, self.prompt_mode == "dismiss")
            return None
        if iface == "Session":
            self.sessions.pop(path, None)
            return None
        obj = self.find(path)
        if obj is None:
            raise Failure("org.freedesktop.Secret.Error.NoSuchObject", "no such object")
        if iface == "Collection":
            return self.collection_call(obj, method, args)
        return self.item_call(obj, method, args)

    def matching(self, attributes, items):
        return [i for i in items if all(i["attributes"].get(k) == v for k, v in attributes.items())]

    def service_call(self, method, args):
        if method == "OpenSession":
            self.log(call=method, algorithm=args[0])
            output, session = self.open_session(args[0], args[1])
            return GLib.Variant("(vo)", (output, session))
        if method == "SearchItems":
            found = self.matching(args[0], self.items())
            self.log(call=method, attributes=args[0], found=len(found))
            return GLib.Variant("(aoao)", ([i["path"] for i in found if not self.is_locked(i)],
                                           [i["path"] for i in found if self.is_locked(i)]))
        if method == "Unlock":
            self.log(call=method, objects=args[0])
            objs = [(p, self.find(p)) for p in args[0]]
            ready = [p for p, o in objs if o is not None and not self.is_locked(o)]
            locked = [p for p, o in objs if o is not None and self.is_locked(o)]
            prompt = self.new_prompt(locked) if locked else "/"
            return GLib.Variant("(aoo)", (ready, prompt))
        if method == "Lock":
            for p in args[0]:
                obj = self.find(p)
                if obj:
                    obj["locked"] = True
            self.dump()
            return GLib.Variant("(aoo)", (args[0], "/"))
        if method == "GetSecrets":
            self.log(call=method, items=args[0])
            out = {}
            for p in args[0]:
                obj = self.find(p)
                if obj and "secret" in obj and not self.is_locked(obj):
                    out[p] = self.encode(args[1], obj["secret"])
            return GLib.Variant("(a{o(oayays)})", (out,))
        if method == "ReadAlias":
            self.log(call=method, name=args[0])
            for c in self.collections:
                if c["alias"] == args[0]:
                    return GLib.Variant("(o)", (c["path"],))
            return GLib.Variant("(o)", ("/",))
        if method == "SetAlias":
            for c in self.collections:
                if c["alias"] == args[0]:
                    c["alias"] = ""
                if c["path"] == args[1]:
                    c["alias"] = args[0]
            self.dump()
            return None
        if method == "CreateCollection":
            label = args[0].get("org.freedesktop.Secret.Collection.Label", "")
            self.log(call=method, label=label, alias=args[1])
            col = self.add_collection(label, args[1])
            self.dump()
            return GLib.Variant("(oo)", (col["path"], "/"))
        raise Failure("org.freedesktop.DBus.Error.UnknownMethod", method)

    def collection_call(self, col, method, args):
        if method == "CreateItem":
            props, secret, replace = args
            label = props.get("org.freedesktop.Secret.Item.Label", "")
            attributes = dict(props.get("org.freedesktop.Secret.Item.Attributes", {}))
            value, encrypted = self.decode(secret)
            self.log(call=method, collection=col["label"], label=label, attributes=attributes,
                     replace=replace, encrypted=encrypted, content_type=secret[3])
            if self.refuse_store:
                raise Failure("org.freedesktop.DBus.Error.AccessDenied", self.refuse_store)
            if col["locked"]:
                raise Failure("org.freedesktop.Secret.Error.IsLocked", "the collection is locked")
            same = [i for i in col["items"] if i["attributes"] == attributes] if replace else []
            if same:
                item = same[0]
                item["label"], item["secret"] = label, value
            else:
                item = self.add_item(col, label, attributes, value)
            self.dump()
            return GLib.Variant("(oo)", (item["path"], "/"))
        if method == "SearchItems":
            return GLib.Variant("(ao)", ([i["path"] for i in self.matching(args[0], col["items"])],))
        if method == "Delete":
            self.collections.remove(col)
            self.dump()
            return GLib.Variant("(o)", ("/",))
        raise Failure("org.freedesktop.DBus.Error.UnknownMethod", method)

    def item_call(self, item, method, args):
        if method == "GetSecret":
            self.log(call=method, item=item["path"])
            if self.is_locked(item):
                raise Failure("org.freedesktop.Secret.Error.IsLocked", "the item is locked")
            return GLib.Variant("((oayays))", (self.encode(args[0], item["secret"]),))
        if method == "Delete":
            self.log(call=method, item=item["path"], label=item["label"])
            if self.is_locked(item):
                raise Failure("org.freedesktop.Secret.Error.IsLocked", "the item is locked")
            item["collection"]["items"].remove(item)
            self.dump()
            return GLib.Variant("(o)", ("/",))
        raise Failure("org.freedesktop.DBus.Error.UnknownMethod", method)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--dump", required=True)
    args = parser.parse_args()
    keyring = Keyring(args)
    keyring.conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    keyring.register(PREFIX, "Service")
    for c in keyring.collections:
        keyring.register_collection(c)
        for i in c["items"]:
            keyring.register(i["path"], "Item")
    keyring.dump()
    loop = GLib.MainLoop()

    def acquired(*_):
        print("ready", flush=True)

    def lost(*_):
        print("the bus name is taken", file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(keyring.conn, args.name, Gio.BusNameOwnerFlags.NONE, acquired, lost)
    loop.run()
    return 1


if __name__ == "__main__":
    sys.exit(main())
