import { describe, expect, it } from "vitest";

import {
  applySetupEvent,
  firstOpenStep,
  fmtDuration,
  fmtGb,
  gitServerOf,
  guessFolder,
  installLine,
  newJourney,
  progressText,
  startJob,
  stepDone,
  moveEverythingText,
  suggestionList,
  suggestionNotes,
  openCount,
  poolFolderEntry,
  poolOf,
  probeSummary,
  readiness,
  readRegistry,
  signInBadge,
  withPool,
  type HostStatus,
  type Suggestions,
} from "../../../src/features/remote_setup/logic";
import { getStartedSection, suggestionsSection } from "../../../src/features/remote_setup/computers_markup";
import { jobPanel, sheet } from "../../../src/features/remote_setup/view";

describe("set-up journeys", () => {
  it("lands a reachable host without Claude Code on install, and decides git from the origins", () => {
    const j = newJourney("build", 0);
    j.alias = "build";
    j.status = { reachable: true, tmux: "3.3a", git: "git version 2.39", claude: null, ondrel: "x 3.12.17" };
    expect(firstOpenStep(j, [], "local")).toBe("install");
    expect(stepDone("git", j, [], "local")).toBeNull();
    j.originsLooked = true;
    expect(stepDone("git", j, [], "local")).toBe(true);
    j.origins = { "/p": "git@h:a.git", "/q": "git@h:a.git" };
    j.gitChecks = { "git@h:a.git": { url: "git@h:a.git", state: "ok", say: "", host: "h", detail: "" } };
    expect(stepDone("git", j, [], "local")).toBe(true);
    expect(stepDone("projects", j, [{ root: "/p", name: "p" }], "local")).toBe(false);
    expect(stepDone("projects", j, [{ root: "/p", name: "p", runsOn: "build", remoteRoot: "/home/a/src/p" }], "local")).toBe(true);
  });

  it("follows job events and keeps the last 200 lines", () => {
    const job = startJob(0);
    for (let i = 0; i < 210; i++) applySetupEvent(job, { job: "x", kind: "line", text: String(i), done: 0, total: 0 });
    expect(job.lines.length).toBe(200);
    expect(job.lines[0]).toBe("10");
    applySetupEvent(job, { job: "x", kind: "progress", text: "", done: 5, total: 500 });
    expect(progressText(job, 0)).toEqual({ pct: 1, text: "1%" });
    applySetupEvent(job, { job: "x", kind: "progress", text: "", done: 1048576, total: 2097152 });
    expect(progressText(job, 0).text).toBe("1.0 MB of 2.0 MB");
    applySetupEvent(job, { job: "x", kind: "step", text: "Installing", done: 0, total: 0 });
    expect(job.step).toBe("Installing");
    expect(progressText(job, 75_000).text).toBe("1 min 15 s");
    applySetupEvent(job, { job: "x", kind: "progress", text: "", done: 10, total: 0 });
    expect(progressText(job, 9_000)).toEqual({ pct: null, text: "9 s" });
  });

  it("formats, install lines, folders and git servers", () => {
    expect(fmtDuration(59)).toBe("59 s");
    expect(fmtDuration(605)).toBe("10 min 05 s");
    expect(fmtGb(5 * 1024 ** 3)).toBe("5.0 GB");
    expect(fmtGb(120 * 1024 ** 3)).toBe("120 GB");
    expect(fmtGb(null)).toBe("–");
    expect(installLine("apt", ["tmux", "git"])).toBe("sudo apt-get install -y tmux git");
    expect(installLine("brew", ["tmux"])).toBe("brew install tmux");
    expect(installLine(null, ["tmux"])).toBe("# install with the system's package manager: tmux");
    expect(guessFolder("/home/a/Documents/Privat/Projects/x/app")).toBe("~/src/x/app");
    expect(guessFolder("/home/a/code/app")).toBe("~/src/app");
    expect(gitServerOf("git@github.com:a/b.git")).toBe("github.com");
    expect(gitServerOf("ssh://git@ssh.github.com:443/a/b.git")).toBe("ssh.github.com");
    expect(gitServerOf("https://gitlab.com/a/b")).toBe("gitlab.com");
  });

  it("shows text from hosts and jobs escaped", () => {
    const j = newJourney("", 0);
    j.connect = {
      target: null,
      resolved: null,
      diagnosis: { kind: "other", say: '<img src=x onerror="1">' },
      keys: [],
      agent_keys: 0,
      ms: 0,
    };
    const html = sheet(j, { projects: [], defaultHost: "local", label: "x", now: 0 });
    expect(html).not.toContain("<img");
    expect(html).toContain("&lt;img");
    const job = startJob(0);
    job.running = false;
    job.result = { ok: false, say: "<b>no</b>", version: null, marks: {}, detail: "d" };
    expect(jobPanel(job, 0)).toContain("&lt;b&gt;no&lt;/b&gt;");
    // A step the person stopped says so, not as a failure.
    const stopped = { ...startJob(0), running: false, error: "Cancelled. Nothing half-done was left in place." };
    expect(jobPanel(stopped, 0)).toContain("rs-error");
    expect(jobPanel({ ...stopped, cancelled: true }, 0)).not.toContain("rs-error");
  });
});

describe("rows and disclosures without content", () => {
  it("keeps the machine step's rows with – and the job's disclosures when empty", () => {
    const j = newJourney("box", 0);
    j.alias = "box";
    j.step = "machine";
    j.status = { reachable: true, signed_in: "unknown", ms: 1, ready: false };
    j.factsError = "facts failed";
    const html = sheet(j, { projects: [], defaultHost: "local", label: "box", now: 0 });
    for (const [title, text] of [
      ["Disk", "– free of –"],
      ["Memory", "– free of –"],
      ["Processor", "– of – cores free"],
      ["App folders", "–"],
      ["Python 3", "–"],
      ["Node", "–"],
    ])
      expect(html).toContain(`<span class="rs-row-title">${title}</span></div><div class="rs-row-text">${text}</div>`);
    expect(jobPanel(startJob(0), 0)).toContain("<summary>Output</summary>");
    expect(jobPanel({ ...startJob(0), running: false, error: "It failed." }, 0)).toContain("<summary>Details</summary>");
  });
});

describe("machine suggestions", () => {
  const answer: Suggestions = {
    ssh: { hosts: [{ alias: "work", hostname: "10.0.0.5" }, { alias: "box" }], skipped: ["/x (unreadable)"] },
    tailscale: {
      state: "ok",
      peers: [
        { name: "laptop", dns: "laptop.net-a", online: true },
        { name: "other", ip: "10.0.0.5", online: true },
        { name: "w2", dns: "work.net-a", online: true },
        { name: "pi", ip: "100.64.0.9", online: false },
      ],
    },
  };
  it("lists SSH hosts, then peers no SSH host covers", () => {
    const list = suggestionList(answer, ["Work"]);
    expect(list.map((s) => [s.id, s.ready, s.offline])).toEqual([
      ["ssh:work", true, false],
      ["ssh:box", false, false],
      ["ts:laptop.net-a", false, false],
      ["ts:100.64.0.9", false, true],
    ]);
    expect(suggestionNotes(answer)).toEqual(["Not read from your SSH config: /x (unreadable)."]);
    expect(suggestionNotes({ ...answer, ssh: { hosts: [], skipped: [] }, tailscale: { state: "stopped", peers: [] } })).toEqual([
      "Tailscale is not running, so its machines are not listed.",
    ]);
  });
  it("Get started lists this computer, then at most six others with their state, and the rest in a line", () => {
    const desk = '<span class="rs-row-title">desk</span><span class="rs-row-text">This computer</span>';
    for (const alone of [
      getStartedSection(null, null, "desk"),
      getStartedSection([], { ssh: { hosts: [], skipped: [] }, tailscale: { state: "ok", peers: [] } }, "desk"),
    ]) {
      expect(alone).toContain(desk);
      expect(alone).not.toContain("rs-gs-row rs-");
      expect(alone).not.toContain('data-act="gs-');
    }
    expect(getStartedSection(null, null, "desk")).not.toContain("Other computers");
    const html = getStartedSection(suggestionList(answer, ["Work"]), answer, "desk");
    const rows = [
      ...html.matchAll(
        /<(button|div) type="button" class="rs-gs-row[^"]*" data-act="(gs-\w+)" data-target="([^"]+)"><span class="rs-row-title">[^<]*<\/span><span class="rs-row-text">([^<]*)<\/span>(?:<span class="rs-badge">(\w+)<\/span>)?<\/button>/g,
      ),
    ].map((m) => [m[2], m[3], m[4], m[5] ?? ""]);
    expect(rows).toEqual([
      ["gs-host", "Work", "SSH config", "Ready"],
      ["gs-add", "box", "SSH config", ""],
      ["gs-add", "laptop.net-a", "Tailscale", ""],
      ["gs-add", "100.64.0.9", "Tailscale", "Offline"],
    ]);
    expect(html).toContain('<span class="rs-row-title">desk</span><span class="rs-row-text">This computer</span>');
    expect(html).toContain("Not read from your SSH config: /x (unreadable).");
    const many = {
      ...answer,
      ssh: { hosts: Array.from({ length: 9 }, (_, i) => ({ alias: `h${i}` })), skipped: [] },
      tailscale: { state: "ok", peers: [] },
    } as Suggestions;
    const big = getStartedSection(suggestionList(many, []), many, "desk");
    expect(big.match(/data-act="gs-add"/g)?.length).toBe(6);
    expect(big).toContain("3 more in your SSH config and on your tailnet: add them in Settings › Remote computers.");
  });
  it.each([
    ["its dns name", ["laptop.tail-x.ts.net"], "laptop.tail-x.ts.net"],
    ["its short name", ["Laptop"], "Laptop"],
    ["neither", ["desk"], null],
  ])("a peer that is a host by %s opens that host", (_, hosts, host) => {
    const peer: Suggestions = {
      ssh: { hosts: [], skipped: [] },
      tailscale: { state: "ok", peers: [{ name: "laptop", dns: "laptop.tail-x.ts.net", online: true }] },
    };
    const list = suggestionList(peer, hosts);
    expect([list[0].ready, list[0].host]).toEqual([host !== null, host]);
    const row = getStartedSection(list, peer, "desk").match(/data-act="(gs-\w+)" data-target="([^"]+)"/);
    expect(row?.slice(1)).toEqual(host ? ["gs-host", host] : ["gs-add", "laptop.tail-x.ts.net"]);
  });
  it("the settings section has its heading only when it is drawn", () => {
    const list = suggestionList(answer, ["Work"]);
    const cases: Array<[Suggestions | null, boolean, string | null]> = [
      [null, false, null],
      [null, true, "Looking in your SSH config and on your tailnet."],
      [answer, false, "Found in your SSH settings and on Tailscale."],
      [{ ssh: { hosts: [], skipped: [] }, tailscale: { state: "ok", peers: [] } }, false, "No other computers"],
    ];
    for (const [a, loading, text] of cases) {
      const html = suggestionsSection(a === answer ? list : [], a, loading);
      if (text === null) expect(html).toBe("");
      else expect([html.startsWith("<h4>Computers you can add</h4>"), html.includes(text)]).toEqual([true, true]);
    }
  });
  it("says what Move everything takes", () => {
    expect(moveEverythingText(0)).toBe("Every session of this app already runs there.");
    expect(moveEverythingText(1).startsWith("1 session and conversation of this app. You see the plan first;")).toBe(true);
    expect(moveEverythingText(3).startsWith("3 sessions and conversations of this app.")).toBe(true);
  });
});

describe("the Remote computers card", () => {
  const GIB = 1024 ** 3;
  const full = {
    reachable: true,
    os: "Debian GNU/Linux 12 (bookworm)",
    arch: "x86_64",
    claude: "2.1.349 (Claude Code)",
    ondrel: "ondrel 3.12.17",
    tmux: "tmux 3.3a",
    git: "git version 2.39.5",
    signed_in: "signed_in",
    auth_method: "claude.ai",
    governor: true,
    survives: true,
    cpus: 8,
    load: 2.6,
    mem_total: 16 * GIB,
    mem_available: 11.6 * GIB,
    ready: true,
  };

  it("reads readiness, sign-in and what is open from the probe", () => {
    const cases: Array<[HostStatus | undefined, boolean, string, string | null, number]> = [
      [undefined, false, "Not checked", null, 0],
      [full, true, "Checking…", "Subscription", 0],
      [{ reachable: false, error: "box did not answer within 25 s" }, false, "Unreachable", null, 1],
      [full, false, "Ready", "Subscription", 0],
      [{ ...full, auth_method: "api_key" }, false, "Ready", "Signed in", 0],
      [{ ...full, signed_in: "signed_out", ready: false }, false, "Not ready", "Sign in", 1],
      [{ ...full, signed_in: "unknown", git: null, ready: false }, false, "Not ready", "Sign-in unknown", 2],
      [{ ...full, claude: null, ondrel: null, tmux: null, git: null, signed_in: "unknown", ready: false }, false, "Not ready", null, 5],
    ];
    for (const [p, probing, badge, signIn, open] of cases) {
      expect([readiness(p, probing), signInBadge(p), openCount(p)]).toEqual([badge, signIn, open]);
    }
  });

  it("says what the host offers on one status line", () => {
    expect(probeSummary(full)).toBe(
      "Debian GNU/Linux 12 (bookworm) · x86_64 · Claude 2.1.349 · Ondrel 3.12.17 · governor on · agents survive a quit · 5 of 8 cores free · 12 GB of 16 GB free",
    );
    expect(probeSummary({ reachable: true, claude: null, ondrel: null, tmux: "tmux 3.3a", survives: false, cpus: 2, load: 3.4 })).toBe(
      "no Claude Code · no Ondrel · agents end when the app quits (no lingering user manager) · 0 of 2 cores free · 0 GB of 0 GB free",
    );
    expect(probeSummary({ reachable: true, ondrel: "ondrel 3.12.17", governor: false })).toBe(
      "no Claude Code · Ondrel 3.12.17 · governor off · no tmux",
    );
    expect(probeSummary({ reachable: false, error: "The host key of box is not known or changed." })).toBe(
      "The host key of box is not known or changed.",
    );
    expect(probeSummary({ reachable: false })).toBe("Cannot be reached.");
  });

  it("takes pool folders that begin with / or ~/, once, without trailing slashes", () => {
    const have = ["~/build/mac-lanes"];
    const cases: Array<[string, string | null]> = [
      ["  ~/w/  ", "~/w"],
      ["/x///", "/x"],
      ["~/build/mac-lanes/", null],
      ["rel/path", null],
      ["~", null],
      ["/", null],
      ["", null],
    ];
    for (const [typed, want] of cases) expect(poolFolderEntry(typed, have)).toBe(want);
  });

  it("sends the pool whole, its missing fields filled", () => {
    const r = readRegistry({ hosts: [{ alias: "box", label: "" }], default: "box" })!;
    expect(poolOf(r)).toEqual({ on: false, slots: 4, folders: ["~/build/mac-lanes"] });
    expect(withPool(r, { on: true }).mac_agents).toEqual({ on: true, slots: 4, folders: ["~/build/mac-lanes"] });
    const empty = readRegistry({ ...r, mac_agents: { on: true, slots: 2, folders: [] } })!;
    expect(poolOf(empty).folders).toEqual([]);
  });
});
