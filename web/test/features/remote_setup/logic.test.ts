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
  type Suggestions,
} from "../../../src/features/remote_setup/logic";
import { getStartedSection } from "../../../src/features/remote_setup/computers_markup";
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
    expect(getStartedSection(null, null, "desk")).toBe("");
    expect(getStartedSection([], { ssh: { hosts: [], skipped: [] }, tailscale: { state: "ok", peers: [] } }, "desk")).toBe("");
    const html = getStartedSection(suggestionList(answer, ["Work"]), answer, "desk");
    const rows = [
      ...html.matchAll(
        /<(button|div) type="button" class="rs-gs-row[^"]*" data-act="(gs-\w+)" data-target="([^"]+)"><span class="rs-row-title">[^<]*<\/span><span class="rs-row-text">([^<]*)<\/span><span class="rs-badge">(\w+)/g,
      ),
    ].map((m) => [m[2], m[3], m[4], m[5]]);
    expect(rows).toEqual([
      ["gs-host", "work", "SSH config", "Ready"],
      ["gs-add", "box", "SSH config", "Add"],
      ["gs-add", "laptop.net-a", "Tailscale", "Add"],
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
  it("says what Move everything takes", () => {
    expect(moveEverythingText(0)).toBe("Every session of this app already runs there.");
    expect(moveEverythingText(1).startsWith("1 session and conversation of this app. You see the plan first;")).toBe(true);
    expect(moveEverythingText(3).startsWith("3 sessions and conversations of this app.")).toBe(true);
  });
});
