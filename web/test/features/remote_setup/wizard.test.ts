import { spawnSync } from "node:child_process";
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readlinkSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterEach, describe, expect, it } from "vitest";

import {
  copyIdLine,
  folderMoveScript,
  mappedFolder,
  memoryRow,
  newJourney,
  processorRow,
  readRegistry,
  removeHostKeyLine,
  separateUserCommands,
  serverKeyLine,
  startJob,
  tildePath,
  withHost,
  withoutHost,
  type ConnectResult,
  type Journey,
} from "../../../src/features/remote_setup/logic";
import { webLinks } from "../../../src/features/terminals/logic";
import { sheet } from "../../../src/features/remote_setup/view";

const GIB = 1024 ** 3;
const ctx = { projects: [], defaultHost: "local", label: "box", now: 0, home: "/home/ana", aliases: [] };

function connected(kind: string, o: Partial<ConnectResult["diagnosis"]> = {}, port: number | null = null): Journey {
  const j = newJourney("ana@box", 0);
  j.connect = {
    target: { dest: "ana@box", host: "box", user: "ana", port },
    resolved: { hostname: "box.lan", port: port ?? 22, user: "ana" },
    diagnosis: { kind, say: "It said no.", offered: ["/home/ana/.ssh/id_ed25519"], methods: [], ...o },
    keys: ["/home/ana/.ssh/id_ed25519"],
    agent_keys: 0,
    ms: 12,
  };
  return j;
}

describe("the key lines", () => {
  it.each([
    [
      "/home/ana/.ssh/id_ed25519",
      null,
      "ana@box",
      "ssh-copy-id -o ForwardAgent=no -o ForwardX11=no -i '/home/ana/.ssh/id_ed25519.pub' 'ana@box'",
    ],
    [
      "/home/ana/.ssh/id_ed25519",
      22,
      "ana@box",
      "ssh-copy-id -o ForwardAgent=no -o ForwardX11=no -i '/home/ana/.ssh/id_ed25519.pub' 'ana@box'",
    ],
    [
      "/home/ana/it's/k",
      2222,
      "ana@box",
      "ssh-copy-id -o ForwardAgent=no -o ForwardX11=no -i '/home/ana/it'\\''s/k.pub' -p '2222' 'ana@box'",
    ],
  ])("copies %s with port %s", (path, port, dest, line) => {
    expect(copyIdLine(path, port, dest)).toBe(line);
  });

  it("quotes the public key for the server and the host for a forgotten key", () => {
    expect(serverKeyLine("ssh-ed25519 AAAA ana@x'y\n")).toBe(
      "mkdir -p ~/.ssh && chmod 700 ~/.ssh && echo 'ssh-ed25519 AAAA ana@x'\\''y' >> ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys",
    );
    expect(removeHostKeyLine("box.lan", 22)).toBe("ssh-keygen -R box.lan");
    expect(removeHostKeyLine("box.lan", 2222)).toBe("ssh-keygen -R '[box.lan]:2222'");
    expect(tildePath("/home/ana/.ssh/k", "/home/ana")).toBe("~/.ssh/k");
    expect(tildePath("/home/anabel/k", "/home/ana")).toBe("/home/anabel/k");
  });

  it("finds web links in terminal lines without trailing punctuation", () => {
    expect(webLinks("Open https://claude.ai/oauth?code=1&x=2. Then paste")).toEqual([
      { url: "https://claude.ai/oauth?code=1&x=2", start: 5, end: 39 },
    ]);
    expect(webLinks("no link here")).toEqual([]);
  });
});

describe("the connect step's key view", () => {
  it("offers the password way through the terminal only when the server takes passwords", () => {
    const j = connected("password_only");
    let html = sheet(j, ctx);
    expect(html).toContain('data-act="key-show"');
    j.shownKey = { path: "/home/ana/.ssh/id_ed25519", public: "ssh-ed25519 AAAA ana", fingerprint: "SHA256:x", made: true };
    html = sheet(j, ctx);
    expect(html).toContain("A new key was made: ~/.ssh/id_ed25519 (SHA256:x). It stays on this computer.");
    expect(html).toContain("With the server's password, once");
    expect(html).toContain('id="rs-term-slot"');
    expect(html).toContain("Or on the server");
    expect(html).not.toMatch(/rs-primary" data-act="connect">I added it/);

    const refused = connected("key_refused");
    refused.shownKey = j.shownKey;
    html = sheet(refused, ctx);
    expect(html).not.toContain("rs-term-slot");
    expect(html).toContain("<h4>On the server</h4>");
    expect(html).toMatch(/rs-primary" data-act="connect">I added it — connect again/);
  });

  it.each([
    ["no_key", { offered: [] }, "Create a key on this computer"],
    ["two_factor", {}, "    AuthenticationMethods publickey"],
    ["hostkey_changed", {}, "ssh-keygen -R &#39;[box.lan]:2222&#39;"],
    ["timeout", {}, "Try again"],
  ])("answers %s", (kind, o, text) => {
    const j = connected(kind, o, 2222);
    if (kind === "no_key") j.connect!.keys = [];
    expect(sheet(j, ctx)).toContain(text);
  });

  it.each([
    ["no_key", [], ["/home/ana/.ssh/id_ed25519_ondrel"], 'data-act="key-create"'],
    ["no_key", [], [], 'data-act="key-create"'],
    ["key_refused", ["/home/ana/.ssh/a"], ["/home/ana/.ssh/b"], 'data-act="key-show" data-path="/home/ana/.ssh/a"'],
  ])("for %s with offered %j and key files %j shows %s", (kind, offered, keys, button) => {
    const j = connected(kind, { offered });
    j.connect!.keys = keys;
    expect(sheet(j, ctx)).toContain(button);
  });

  it("shows the facts of a target that read as ssh resolved them, and none for one that did not", () => {
    const j = connected("ok", {}, 2222);
    j.connect!.target = { dest: "build-01", host: "build-01", user: null, port: null };
    j.connect!.resolved = { hostname: "10.0.0.7", port: 2222, user: "ci" } as never;
    expect(sheet(j, ctx)).toContain('<p class="rs-facts">ci@10.0.0.7 · port 2222 · 1 key file · 12 ms</p>');
    j.connect!.target = null;
    expect(sheet(j, ctx)).not.toContain("rs-facts");
  });

  it.each([
    [22, true],
    [null, false],
  ])("proposes an alias for a target without a user naming port %s: %s", (port, alias) => {
    const j = connected("ok", {}, port);
    j.connect!.target = { dest: "box", host: "box", user: null, port };
    const html = sheet(j, ctx);
    expect(html.includes("An alias in ~/.ssh/config")).toBe(alias);
    expect(html.includes("Skip — use box")).toBe(alias);
    expect(html.includes("Add box and continue")).toBe(!alias);
  });

  it("offers this computer's aliases, at most eight as buttons", () => {
    const j = newJourney("", 0);
    const aliases = Array.from({ length: 10 }, (_, i) => `box${i}`);
    const html = sheet(j, { ...ctx, aliases });
    expect(html.match(/data-act="use-alias"/g)).toHaveLength(8);
    expect(html.match(/<option value=/g)).toHaveLength(10);
  });
});

describe("the machine step's admin lines", () => {
  it.each([
    ["apt", 16 * GIB, 4, 'sudo adduser --disabled-password --gecos "" ondrel', "MemoryMax=12G CPUQuota=300%"],
    ["dnf", null, null, "sudo useradd -m -s /bin/bash ondrel", "MemoryMax=8G CPUQuota=400%"],
    [null, 1 * GIB, 1, "sudo useradd -m -s /bin/bash ondrel", "MemoryMax=2G CPUQuota=100%"],
  ])("for %s with %s bytes and %s cores", (pkg, mem, cpus, first, limits) => {
    const lines = separateUserCommands(pkg, mem, cpus).split("\n");
    expect(lines[0]).toBe(first);
    expect(lines[3]).toBe(`sudo systemctl set-property user-$(id -u ondrel).slice ${limits}`);
    expect(lines).toHaveLength(5);
  });

  it("words memory and processors", () => {
    expect(memoryRow({ reachable: true, mem_total: 8 * GIB, mem_available: GIB })).toEqual({ text: "1.0 GB free of 8.0 GB", low: true });
    expect(memoryRow({ reachable: true })).toEqual({ text: "– free of –", low: false });
    expect(processorRow({ reachable: true })).toBe("– of – cores free");
    expect(processorRow({ reachable: true, cpus: 4, load: 5.2 })).toBe("0 of 4 cores free");
    expect(processorRow({ reachable: true, cpus: 8, load: 1.4 })).toBe("7 of 8 cores free");
  });

  it("reads out the rows that are working while the computer is read", () => {
    const j = newJourney("box", 0);
    j.alias = "box";
    j.step = "machine";
    const live = (html: string) => /<div class="rs-live[^>]*>([^<]*)<\/div>/.exec(html)?.[1];
    expect(live(sheet(j, ctx))).toContain("System: Checking. Disk: Checking.");
    j.status = { reachable: true };
    j.facts = { src: true } as Journey["facts"];
    expect(live(sheet(j, ctx))).toBe("");
  });

  it("shows the separate user for an admin and the move for the earlier layout", () => {
    const j = newJourney("box", 0);
    j.alias = "box";
    j.resolvedHost = "box.lan";
    j.status = { reachable: true, tmux: "tmux 3.3", git: "git version 2.4", mem_total: 4 * GIB, cpus: 2 };
    j.facts = {
      user: "root",
      uid: 0,
      admin: true,
      kernel: "6.1",
      libc: "gnu",
      disk_free: 50 * GIB,
      disk_total: 100 * GIB,
      node: null,
      nvm: false,
      python3: "Python 3.11",
      curl: true,
      pkg: "apt",
      linger: null,
      limits: null,
      hostname: "box",
      src: true,
      orch: "rovu-zavoz",
    };
    j.step = "machine";
    const html = sheet(j, { ...ctx, label: "Build box" });
    // The computer is named by its label, as every other step names it.
    expect(html).toContain("<h3>Check the computer</h3><p>Build box · 6.1</p>");
    expect(html).toContain("Recommended: a user of its own");
    expect(html).toContain("MemoryMax=3G CPUQuota=100%");
    expect(html).toContain('data-target="ondrel@box.lan"');
    expect(html).toContain("Earlier folder layout");
    expect(html).toContain("~/src · the Orchestrator&#39;s folder (earlier layout)");
  });
});

describe("the earlier folder layout's move", () => {
  const run = (home: string) =>
    spawnSync("bash", ["-c", folderMoveScript()], { env: { PATH: process.env.PATH, HOME: home }, encoding: "utf8" });
  const homes: string[] = [];
  const scratchHome = () => {
    const home = realpathSync(mkdtempSync(join(tmpdir(), "rs-move-")));
    homes.push(home);
    return home;
  };
  afterEach(() => {
    for (const home of homes.splice(0)) rmSync(home, { recursive: true, force: true });
  });

  it("moves the folder and its transcripts once, leaving links, and stops on a clash", () => {
    const home = scratchHome();
    const p = home.replace(/[^A-Za-z0-9]/g, "-");
    mkdirSync(join(home, "rovu-zavoz", "notes"), { recursive: true });
    mkdirSync(join(home, ".claude", "projects", `${p}-rovu-zavoz`), { recursive: true });
    mkdirSync(join(home, ".claude", "projects", `${p}-rovu-zavoz-work`), { recursive: true });
    const first = run(home);
    expect(first.status).toBe(0);
    expect(first.stdout.trim()).toBe(`done: folder ${home}/ondrel-orchestrator`);
    expect(existsSync(join(home, "ondrel-orchestrator", "notes"))).toBe(true);
    expect(lstatSync(join(home, "ondrel-orchestrator")).mode & 0o777).toBe(0o700);
    expect(readlinkSync(join(home, "rovu-zavoz"))).toBe("ondrel-orchestrator");
    for (const suffix of ["", "-work"]) {
      expect(lstatSync(join(home, ".claude", "projects", `${p}-ondrel-orchestrator${suffix}`)).isDirectory()).toBe(true);
      expect(readlinkSync(join(home, ".claude", "projects", `${p}-rovu-zavoz${suffix}`))).toBe(`${p}-ondrel-orchestrator${suffix}`);
    }
    const again = run(home);
    expect(again.status).toBe(0);
    expect(readlinkSync(join(home, "rovu-zavoz"))).toBe("ondrel-orchestrator");

    const clash = scratchHome();
    mkdirSync(join(clash, "rovu-zavoz"));
    mkdirSync(join(clash, "ondrel-orchestrator"));
    const stopped = run(clash);
    expect(stopped.status).not.toBe(0);
    expect(stopped.stdout).toContain(`${clash}/ondrel-orchestrator exists already; merge ${clash}/rovu-zavoz into it by hand.`);
    expect(lstatSync(join(clash, "rovu-zavoz")).isDirectory()).toBe(true);
  });
});

describe("install and sign-in", () => {
  it("lets the running onboarding be cancelled and offers the rest", () => {
    const j = newJourney("box", 0);
    j.alias = "box";
    j.step = "install";
    j.status = { reachable: true, tmux: "tmux", git: "git", ondrel: "ondrel 3.12.17", claude: null };
    let html = sheet(j, ctx);
    expect(html).toContain("Install all missing");
    expect(html).not.toContain('aria-label="Run Connect Ondrel"');
    j.status.claude = "2.1.3 (Claude Code)";
    j.jobs["onboard"] = { ...startJob(0), step: "ondrel doctor" };
    html = sheet(j, ctx);
    expect(html).toContain('data-act="cancel" data-job="onboard"');
    expect(html).toContain("ondrel doctor");
    expect(html).not.toContain("Install all missing");
  });

  it("shows the login's states", () => {
    const j = newJourney("box", 0);
    j.alias = "box";
    j.step = "signin";
    j.status = { reachable: true, tmux: "tmux", git: "git", claude: "2.1", signed_in: "signed_out" };
    expect(sheet(j, ctx)).toContain("Start the login");
    j.login = "running";
    const html = sheet(j, ctx);
    expect(html).toContain("Waiting");
    expect(html).toContain('data-act="login-stop"');
    expect(html).toContain('id="rs-term-slot"');
    j.login = "ended";
    expect(sheet(j, ctx)).toContain("The login ended without a sign-in. Start it again.");
    j.status.signed_in = "signed_in";
    j.status.auth_method = "claude.ai";
    expect(sheet(j, ctx)).toContain("Claude Code on box uses your subscription.");
    j.status.claude = null;
    j.status.signed_in = "signed_out";
    expect(sheet(j, ctx)).toContain("Install it first");
  });

  it("offers each not-signed-in case only its own buttons", () => {
    const j = newJourney("box", 0);
    j.alias = "box";
    j.step = "signin";
    const facts = { src: false } as Journey["facts"];
    const out = { reachable: true, tmux: "tmux", git: "git", claude: "2.1", signed_in: "signed_out" } as const;
    const states: Array<[Journey["status"], Journey["facts"], string[]]> = [
      [{ ...out, claude: null, signed_in: "unknown" }, undefined, ["goto"]],
      [{ ...out, tmux: null }, undefined, ["check"]],
      [out, facts, ["folders"]],
      [out, undefined, ["login-start", "probe"]],
      [undefined, undefined, ["login-start", "probe"]],
    ];
    for (const [status, f, acts] of states) {
      j.status = status;
      j.facts = f;
      const step = /id="rs-step-signin">([\s\S]*?)<\/section>/.exec(sheet(j, ctx))![1]!;
      expect([...step.matchAll(/data-act="([^"]+)"/g)].map((m) => m[1])).toEqual(acts);
    }
  });

  it("puts ~/ in front of a mapped folder unless it has it", () => {
    expect(mappedFolder(" web ")).toBe("~/web");
    expect(mappedFolder("~/src/web")).toBe("~/src/web");
    expect(mappedFolder("/srv/web")).toBe("/srv/web");
  });
});

describe("projects, default and done", () => {
  const projects = [
    { root: "/w/app", name: "app" },
    { root: "/w/lib", name: "lib" },
    { root: "/w/doc", name: "doc" },
    { root: "/w/set", name: "set", runsOn: "box", remoteRoot: "/home/u/src/set" },
  ];
  const base = () => {
    const j = newJourney("box", 0);
    j.alias = "box";
    j.status = { reachable: true, tmux: "t", git: "g", claude: "c", ondrel: "o 1", signed_in: "signed_in", ready: true };
    j.origins = { "/w/app": "git@x:app.git", "/w/lib": "git@x:lib.git", "/w/doc": null, "/w/set": "git@x:set.git" };
    j.originsLooked = true;
    j.gitChecks = Object.fromEntries(
      ["git@x:app.git", "git@x:lib.git", "git@x:set.git"].map((u) => [u, { url: u, state: "ok", say: "", host: "x", detail: "" }]),
    );
    return j;
  };

  it("offers each project's way to a folder and Clone all only for more than one", () => {
    const j = base();
    j.step = "projects";
    let html = sheet(j, { ...ctx, projects });
    expect(html).toContain("→ ~/src/app");
    expect(html).toContain("no origin — map an existing folder");
    expect(html).toContain("/home/u/src/set");
    expect(html).toContain("Clone all 2");
    j.found["/w/lib"] = "/home/u/src/lib";
    html = sheet(j, { ...ctx, projects });
    expect(html).toContain("/home/u/src/lib is already there");
    expect(html).toContain('data-act="use-folder"');
    expect(html).not.toContain("Clone all");
  });

  it("counts the open steps, then reads the computer as ready", () => {
    const j = base();
    j.step = "done";
    const one = [projects[3]!];
    expect(sheet(j, { ...ctx, projects: one })).toContain("1 step still open on box.");
    j.readyAt = 95_000;
    const html = sheet(j, { ...ctx, projects: one, defaultHost: "box" });
    expect(html).toContain("box is ready");
    expect(html).toContain("From “Add computer” to ready: 1 min 35 s.");
  });

  it("lets the Orchestrator follow only while the computer is the default", () => {
    const j = base();
    j.step = "default";
    expect(sheet(j, ctx)).toMatch(/id="rs-queen-remote" disabled/);
    expect(sheet(j, { ...ctx, defaultHost: "box", queenRemote: true })).toMatch(/id="rs-queen-remote" checked>/);
  });
});

describe("the sign-in's kind", () => {
  it("counts only Claude Code's subscription value as the subscription", () => {
    const j = newJourney("box", 0);
    j.alias = "box";
    j.step = "signin";
    j.status = { reachable: true, tmux: "t", git: "g", claude: "2.1", signed_in: "signed_in", auth_method: "api_key_provided" };
    expect(sheet(j, ctx)).toContain("Claude Code on box uses its own sign-in.");
  });
});

describe("removing a computer", () => {
  const loaded = readRegistry({
    hosts: [{ alias: "gpu", label: "GPU" }, { alias: "box" }],
    default: "gpu",
    queen_remote: true,
    mac_agents: { on: true, slots: 2, folders: [] },
  })!;
  it.each([
    ["the default: this computer takes its place, the Orchestrator's choice kept", "gpu", ["box"], "local", true],
    ["another one: the default stays", "box", ["gpu"], "gpu", true],
    ["one not in the list", "nope", ["gpu", "box"], "gpu", true],
  ])("%s", (_, alias, left, def, queen) => {
    const next = withoutHost(loaded, alias);
    expect([next.hosts.map((h) => h.alias), next.default, next.queen_remote]).toEqual([left, def, queen]);
    expect(next.mac_agents).toEqual(loaded.mac_agents);
  });
});

describe("adding the computer", () => {
  it("sends a host the core reads, keeping what the view does not know", () => {
    const loaded = readRegistry({
      hosts: [{ alias: "gpu", label: "GPU", no_proxy: "refuse" }, { alias: "old" }, { label: "no alias" }],
      default: "gpu",
      queen_remote: true,
      mac_agents: { on: true, slots: 2, folders: [] },
    })!;
    const sent = withHost(loaded, "box");
    expect(sent).toEqual({
      hosts: [
        { alias: "gpu", label: "GPU", no_proxy: "refuse" },
        { alias: "old", label: "" },
        { alias: "box", label: "" },
      ],
      default: "gpu",
      queen_remote: true,
      mac_agents: { on: true, slots: 2, folders: [] },
    });
    // The registry as loaded is not changed: a failed save leaves it as it was.
    expect(loaded.hosts.map((h) => h.alias)).toEqual(["gpu", "old"]);
    expect(withHost(sent, "box").hosts).toHaveLength(3);
    // Adding a computer never changes the default, the first one included.
    const first = withHost(readRegistry({ hosts: [], default: "local" })!, "box1");
    expect(first.default).toBe("local");
    expect(withHost(first, "box2").default).toBe("local");
    expect(readRegistry(null)).toBeNull();
    expect(readRegistry({ hosts: "x" })).toBeNull();
  });

  it("shows why the computer was not added and holds the buttons while it is added", () => {
    const j = connected("ok");
    j.connect!.target = { dest: "box", host: "box", user: null, port: null };
    j.addError = "box was not added.";
    let html = sheet(j, ctx);
    expect(html).toContain('<p class="rs-error">box was not added.</p>');
    expect(html).toContain('data-act="add-dest">Add box and continue</button>');
    j.adding = true;
    html = sheet(j, ctx);
    expect(html).toContain('data-act="add-dest" disabled>Add box and continue</button>');
  });
});

describe("the git access step", () => {
  const projects = [
    { root: "/w/app", name: "app" },
    { root: "/w/web", name: "web" },
    { root: "/w/lib", name: "lib" },
  ];
  const journey = () => {
    const j = newJourney("box", 0);
    j.alias = "box";
    j.step = "git";
    j.originsLooked = true;
    return j;
  };
  const text = (html: string) =>
    html
      .replace(/<[^>]+>/g, "\n")
      .replace(/&#39;/g, "'")
      .replace(/&quot;/g, '"')
      .replace(/&amp;/g, "&")
      .split("\n")
      .map((l) => l.trim())
      .filter(Boolean);

  it("offers the key first, then each origin titled by its projects", () => {
    const j = journey();
    j.origins = { "/w/app": "git@github.com:me/app.git", "/w/web": "git@github.com:me/app.git", "/w/lib": "https://gitlab.com/me/lib" };
    j.gitChecks = {
      "git@github.com:me/app.git": {
        url: "git@github.com:me/app.git",
        state: "auth",
        say: "the key is not allowed",
        host: "github.com",
        detail: "Permission denied (publickey).",
      },
    };
    let lines = text(sheet(j, { ...ctx, projects }));
    expect(lines.slice(lines.indexOf("Git access"), lines.indexOf("Git access") + 3)).toEqual([
      "Git access",
      "The remote computer clones and pushes with a key of its own. This computer's keys never leave it.",
      "Make or show the computer's key",
    ]);
    expect(lines).toContain("Each project's origin, from the computer");
    expect(lines).toContain("app, web");
    expect(lines).toContain("git@github.com:me/app.git — the key is not allowed");
    expect(lines).toContain("lib");
    expect(lines).toContain("Test again");
    expect(lines).not.toContain("Deploy key");

    j.gitKey = {
      ok: true,
      say: "",
      detail: "",
      marks: { made: "yes", path: "/home/ana/.ssh/ondrel_git", fp: "SHA256:abc", pub: "ssh-ed25519 AAAA ondrel@box", needs_config: "yes" },
    } as Journey["gitKey"];
    j.keyBlock = "Host github.com\n  IdentityFile ~/.ssh/ondrel_git";
    const html = sheet(j, { ...ctx, projects });
    lines = text(html);
    expect(lines).toContain("The computer's key (new)");
    expect(lines).toContain("~/.ssh/ondrel_git · SHA256:abc");
    expect(lines).toContain("Add it once as your user key, or per repository as a deploy key.");
    expect(lines).toContain("One block for the computer's ~/.ssh/config");
    expect(lines).toContain(
      "The computer's usual key has a passphrase, so git would stop at a prompt. These lines make git use the new key for your git servers only; the file is backed up first.",
    );
    expect(lines).toContain("Add to my GitHub account");
    expect(lines).toContain("Add to my GitLab account");
    expect(lines).toContain("Deploy key");
    expect(html).toContain('data-url="https://gitlab.com/me/lib"');

    // A key run that failed after it printed the mark is no key.
    j.gitKey = { ...j.gitKey!, ok: false };
    lines = text(sheet(j, { ...ctx, projects }));
    expect(lines).not.toContain("One block for the computer's ~/.ssh/config");
    expect(lines).toContain("Make or show the computer's key");
  });

  const ed = (known_as: string | null) => ({ kind: "ED25519", fingerprint: "SHA256:edkeyedkeyedkeyedkey", known_as });
  const rsa = (known_as: string | null) => ({ kind: "RSA", fingerprint: "SHA256:rsakeyrsakeyrsakey", known_as });
  it.each([
    ["the forge's own proposed key", [rsa(null), ed("GitHub")], "Trust SHA256:edkeyedkeye… (GitHub)", "SHA256:edkeyedkeyedkeyedkey"],
    ["a proposed key no forge published", [ed(null), rsa("GitHub")], "Trust SHA256:edkeyedkeye…", "SHA256:edkeyedkeyedkeyedkey"],
    ["no ED25519 key", [rsa(null)], "Trust SHA256:rsakeyrsake…", "SHA256:rsakeyrsakeyrsakey"],
  ])("names the forge on the trust button only for %s", (_, scan, label, fp) => {
    const j = journey();
    const url = "git@github.com:me/app.git";
    j.origins = { "/w/app": url };
    j.gitChecks = { [url]: { url, state: "hostkey", say: "unknown host key", host: "github.com", detail: "" } };
    j.gitScans = { [url]: scan };
    const html = sheet(j, { ...ctx, projects: projects.slice(0, 1) });
    expect(text(html)).toContain(label);
    expect(html).toContain(`data-fp="${fp}"`);
  });

  it.each([
    ["projects without origins", projects, "None of your projects has a git origin."],
    ["no projects", [], "No projects in the app yet. Add one, or continue."],
  ])("says so with %s, without Test again", (_, list, said) => {
    const j = journey();
    j.origins = Object.fromEntries(list.map((p) => [p.root, null]));
    const lines = text(sheet(j, { ...ctx, projects: list }));
    expect(lines).toContain(said);
    expect(lines).not.toContain("Test again");
    expect(lines).toContain("Continue");
  });
});
