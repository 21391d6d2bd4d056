import { spawnSync } from "node:child_process";
import { chmodSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { describe, expect, it } from "vitest";

import type { SpawnArgs } from "../../../src/core/commands";
import { restoreWorkspace } from "../../../src/core/workspace";

import {
  agentCommandText,
  lifecycleState,
  restingSessions,
  type RestingFacts,
  hostRecentFolders,
  pressEnterAt,
  submitDelayMs,
  sentChecks,
  userTurnCount,
  againTarget,
  runChoices,
  runDetail,
  runsOfTurn,
  type ShellRun,
  acpChoices,
  waitingOrder,
  acpStartRefusal,
  agentStartRequest,
  briefRequest,
  defaultFolder,
  durationText,
  failingNames,
  keptIds,
  busyAfter,
  bootStartOrder,
  storedPlace,
  octalBytes,
  poolRefusal,
  runLine,
  runSummary,
  RunScanner,
  sessionName,
  spawnRequest,
  withRecent,
  lastUsedHere,
  type PoolFacts,
  type RunMark,
  type SessionRecord,
  closedConversations,
  withClosedRemote,
  withHidden,
  withoutHidden,
  finderRequest,
  resumedName,
  takenConversations,
  withFound,
  composerPlace,
  placeOfFolder,
  pickerStart,
  folderOnHost,
  localFolderFor,
  firstMessage,
  hostEntries,
  hostRefusal,
  linkBadge,
  polledHosts,
  projectOnHost,
  hostStartProject,
  reachDelay,
  unreachableLine,
  waitsToBeSeen,
} from "../../../src/features/sessions/logic";
import { messageWithFiles } from "../../../src/features/chat_files/logic";

const size = { cols: 100, rows: 30 };
const claude: SessionRecord = { id: "s1", name: "Fix login", kind: "agent", agent: "claude", cwd: "/p", claudeSessionId: "c-1" };
const shell: SessionRecord = { id: "s2", name: "p", kind: "shell", cwd: "/p" };

describe("the start request", () => {
  it("starts Claude Code with its conversation id and first message, and resumes without one", () => {
    expect(spawnRequest(claude, { resume: false, prompt: "it's $(date) `x` !!", size })).toEqual({
      id: "s1",
      kind: "claude",
      cwd: "/p",
      claudeSessionId: "c-1",
      resume: false,
      prompt: "it's $(date) `x` !!",
      cols: 100,
      rows: 30,
    });
    expect(spawnRequest(claude, { resume: true, prompt: "again", size })).toEqual({
      id: "s1",
      kind: "claude",
      cwd: "/p",
      claudeSessionId: "c-1",
      resume: true,
      cols: 100,
      rows: 30,
    });
    expect(spawnRequest(claude, { resume: false, prompt: "  \n", size })).not.toHaveProperty("prompt");
  });

  it("carries the project's Ondrel mode to Claude Code only", () => {
    expect(spawnRequest(claude, { resume: false, size, ondrel: "hybrid" }).ondrelMode).toBe("hybrid");
    expect(spawnRequest(claude, { resume: false, size, ondrel: null })).not.toHaveProperty("ondrelMode");
    expect(spawnRequest(shell, { resume: false, size, ondrel: "replace" })).not.toHaveProperty("ondrelMode");
  });

  it("carries the session's role for Claude Code, here and on a host, and never for a shell", () => {
    expect(spawnRequest({ ...claude, role: "developer" }, { resume: false, size }).role).toBe("developer");
    expect(spawnRequest({ ...claude, role: "developer", host: "box", rcwd: "~/p" }, { resume: true, size }).role).toBe("developer");
    expect(spawnRequest(claude, { resume: false, size })).not.toHaveProperty("role");
    expect(spawnRequest({ ...shell, role: "developer" }, { resume: false, size })).not.toHaveProperty("role");
  });

  it("carries a worker's own keys from its record, the build computer only for one in this computer's pool", () => {
    const worker: SessionRecord = {
      ...claude,
      model: "sonnet",
      effort: "high",
      permission: "auto",
      task: 12,
      branch: "feat/task-12-ab3d",
      spawnedBy: "s0",
      onMac: true,
    };
    const keys = ["model", "effort", "permission", "task", "branch", "spawnedBy", "onMac"] as const;
    const pick = (req: SpawnArgs) => Object.fromEntries(keys.filter((k) => k in req).map((k) => [k, req[k]]));
    const cases: Array<[string, SessionRecord, { buildHost?: string; effort?: string }, Record<string, unknown>]> = [
      [
        "all of them",
        worker,
        { buildHost: "Studio", effort: "low" },
        { model: "sonnet", effort: "high", permission: "auto", task: 12, branch: "feat/task-12-ab3d", spawnedBy: "s0", onMac: "Studio" },
      ],
      ["the role's effort", { ...claude, task: 0 }, { effort: "low" }, { effort: "low", task: 0 }],
      ["no pool without a build computer", { ...claude, onMac: true }, {}, {}],
      ["no pool on a host", { ...claude, onMac: true, host: "box" }, { buildHost: "Studio" }, {}],
      ["none for a shell", { ...shell, model: "sonnet", task: 3 } as SessionRecord, { buildHost: "Studio" }, {}],
    ];
    for (const [what, r, o, want] of cases) expect(pick(spawnRequest(r, { resume: false, size, ...o })), what).toEqual(want);
  });

  it("sends the balance for Claude Code here, never on a host, and no stream there", () => {
    expect(spawnRequest(claude, { resume: false, size, balance: true })).toMatchObject({ balance: true });
    expect(spawnRequest(shell, { resume: false, size, balance: true })).not.toHaveProperty("balance");
    const there: SessionRecord = { ...claude, stream: true, host: "box", rcwd: "~/src/app" };
    const req = spawnRequest(there, { resume: false, prompt: "go", size, balance: true, replay: true });
    expect(req).toEqual({
      id: "s1",
      kind: "claude",
      cwd: "~/src/app",
      host: "box",
      claudeSessionId: "c-1",
      resume: false,
      prompt: "go",
      cols: 100,
      rows: 30,
    });
  });

  it("attaches a host session again with its screen replayed only in a fresh terminal", () => {
    const box: SessionRecord = { ...shell, host: "box", rcwd: "~/src/p" };
    expect(spawnRequest(box, { resume: true, size, replay: true })).toEqual({
      id: "s2",
      kind: "shell",
      cwd: "~/src/p",
      host: "box",
      resume: true,
      replay: true,
      cols: 100,
      rows: 30,
    });
    expect(spawnRequest(box, { resume: true, size, replay: false })).not.toHaveProperty("replay");
    expect(spawnRequest(box, { resume: false, size, replay: true })).toEqual({
      id: "s2",
      kind: "shell",
      cwd: "~/src/p",
      host: "box",
      resume: false,
      cols: 100,
      rows: 30,
    });
    expect(spawnRequest({ ...claude, host: "box" }, { resume: true, prompt: "not again", size, replay: true })).toMatchObject({
      resume: true,
      replay: true,
    });
  });

  it("starts a shell without resume, conversation or message", () => {
    expect(spawnRequest(shell, { resume: true, prompt: "x", size })).toEqual({
      id: "s2",
      kind: "shell",
      cwd: "/p",
      resume: false,
      cols: 100,
      rows: 30,
    });
  });
});

describe("names and folders", () => {
  it.each([
    ["Fix the login page\nand more", "/a/shop", "Fix the login page"],
    ["", "/a/shop/", "shop"],
    ["   ", "/", "/"],
    ["Make every checkout form validate the postal code before it submits", "/a", "Make every checkout form validate the…"],
    ["x".repeat(50), "/a", "x".repeat(40) + "…"],
  ])("%j in %s is named %j", (goal, folder, name) => {
    expect(sessionName(goal, folder)).toBe(name);
  });

  it("keeps twelve recent folders, newest first, none twice", () => {
    const twelve = Array.from({ length: 12 }, (_, i) => `/f${i}`);
    expect(withRecent(twelve, "/f5")).toEqual(["/f5", ...twelve.filter((f) => f !== "/f5")]);
    expect(withRecent(twelve, "/new")).toEqual(["/new", ...twelve.slice(0, 11)]);
    expect(defaultFolder("/sel", ["/r"], "/home")).toBe("/sel");
    expect(defaultFolder(null, ["/r"], "/home")).toBe("/r");
    expect(defaultFolder(undefined, [], "/home")).toBe("/home");
  });

  it("offers the open sessions' folders here, then the recent conversations'", () => {
    const sessions = [{ cwd: "/a" }, { cwd: "/h", host: "box" }, { cwd: "" }, {}];
    expect(lastUsedHere(sessions, ["/b", "/a"])).toEqual(["/a", "", "/b", "/a"]);
  });
});

describe("the pool of this computer", () => {
  const facts: PoolFacts = { defaultHost: "box", remoteLabel: "Build box", on: true, slots: 2, folders: ["~/lanes"], running: 1 };
  const setting = "Settings › Remote computers › Also use this computer";
  it.each<[string, Partial<PoolFacts>, string | null, string | null]>([
    ["this computer is the default", { defaultHost: "local", on: false }, null, null],
    [
      "pool off",
      { on: false, remoteLabel: "" },
      "/x",
      `This computer takes no agent sessions: ${setting} is off. Turn it on first, or start it on the remote computer.`,
    ],
    [
      "folder outside",
      {},
      null,
      `This folder is not in the allowed folders of ${setting} (~/lanes). Add it there, or start it on Build box.`,
    ],
    [
      "no folders",
      { folders: [] },
      null,
      `This folder is not in the allowed folders of ${setting} (none). Add it there, or start it on Build box.`,
    ],
    [
      "slots full",
      { running: 2 },
      "/x",
      `This computer's slots are full (2/2). Start it on Build box, wait for a session on this computer to end, or raise the slots in ${setting}.`,
    ],
    ["a free slot", {}, "/x", null],
  ])("%s", (_, change, inside, refusal) => {
    expect(poolRefusal({ ...facts, ...change }, inside)).toBe(refusal);
  });
});

describe("runs in the Shell view", () => {
  it("types a line whose wrapper runs the exact command and marks start and end", () => {
    const dir = mkdtempSync(join(tmpdir(), "run-"));
    // The companion tool's raw run, as its stand-in does it.
    writeFileSync(join(dir, "ondrel"), '#!/bin/sh\n[ "$1 $2" = "-c --raw" ] || exit 99\nexec /bin/sh -c "$3"\n');
    chmodSync(join(dir, "ondrel"), 0o755);
    const command = `printf '%s|' "it's" '$(x)' '\`y\`' 'a\\b' "100%" 'é'; exit 3`;
    const line = runLine("run_1-A", command);
    expect(line.endsWith("\r")).toBe(true);
    expect(line).toContain(` cloud-run run_1-A ${octalBytes(command)}\r`);
    // eslint-disable-next-line no-control-regex
    expect(/[\u0000-\u001f]/.test(line.slice(0, -1))).toBe(false);
    for (const sh of ["/bin/sh", "/bin/bash"]) {
      const out = spawnSync(sh, ["-c", line.slice(0, -1)], { env: { PATH: `${dir}:/usr/bin:/bin` }, encoding: "utf8" }).stdout;
      expect(out).toBe(`\x1b]7770;cloud-run;s;run_1-A\x07it's|$(x)|\`y\`|a\\b|100%|é|\x1b]7770;cloud-run;e;run_1-A;3\x07`);
    }
    expect(() => runLine("bad id", "x")).toThrow("The run id must be letters, digits, _ or -.");
  });

  it("reads markers split across chunks and captures only its own run", () => {
    const marks: RunMark[] = [];
    const scan = new RunScanner("r1", (m) => marks.push(m));
    const stream =
      "echo\x1b]7770;cloud-run;s;other\x07x\x1b]7770;cloud-run;s;r1\x07test a ... FAILED\r\nok\x1b]7770;cloud-run;e;r1;1\x07after\x1b]7770;cloud-run;e;r1;zz\x07";
    for (let i = 0; i < stream.length; i += 5) scan.feed(stream.slice(i, i + 5));
    expect(marks).toEqual([
      { kind: "s", run: "r1" },
      { kind: "e", run: "r1", code: 1 },
      { kind: "e", run: "r1", code: -1 },
    ]);
    expect(scan.captured).toBe("test a ... FAILED\r\nok");

    const long = new RunScanner("r1", (m) => marks.push(m));
    long.feed("\x1b]7770;cloud-run;" + "x".repeat(300));
    long.feed("\x07\x1b]7770;cloud-run;s;r1\x07");
    expect(marks.at(-1)).toEqual({ kind: "s", run: "r1" });
  });

  // A terminal ends its lines in CR LF.
  it.each(["\n", "\r\n"])("finds the failing tests in the output (lines end in %j)", (eol) => {
    const out = [
      "test auth::login ... FAILED",
      "---- auth::login stdout ----",
      "\x1b[31m FAIL \x1b[0m src/a.test.ts > adds [chromium] (12 ms)",
      "  ✖ failing tests:",
      "  ● Suite › does a thing",
      "  ● Console",
      "--- FAIL: TestThing (0.00s)",
      "progress\rFAILED tests/test_x.py::test_y - assert",
      "ok 1",
    ].join(eol);
    expect(failingNames(out)).toEqual([
      "auth::login",
      "src/a.test.ts > adds",
      "Suite > does a thing",
      "TestThing",
      "tests/test_x.py::test_y",
    ]);
    expect(failingNames(Array.from({ length: 30 }, (_, i) => `FAILED t${i}`).join(eol))).toHaveLength(20);
  });

  it("sums a run up", () => {
    expect([999, 1000, 9_950, 10_500, 60_000, 125_000].map(durationText)).toEqual([
      "999 ms",
      "1.0 s",
      "9.9 s",
      "10 s",
      "1 min",
      "2 min 5 s",
    ]);
    expect(runSummary(0, 1500, ["a"])).toBe("Passed · 1.5 s");
    expect(runSummary(126, 20, [])).toBe("Not run (exit 126) · 20 ms");
    expect(runSummary(1, 20, ["a", "b", "c", "d"])).toBe("Failed (exit 1) · 20 ms · 4 failing: a, b, c, …");
  });

  it("files runs under the turn they ended in, or started in while still going", () => {
    const run = (id: string, started: number, ended: number | null, code: number | null = 0): ShellRun => ({
      id,
      session: "s",
      command: id,
      started,
      ended,
      code,
      failing: [],
    });
    const runs = [
      run("before", 10, 90),
      run("ends-in", 50, 120),
      run("a", 110, 130),
      run("b", 115, 140),
      run("c", 120, 150),
      run("after", 150, 210),
      run("going", 190, null),
    ];
    // Ended turn 100..200: at most 4, newest first; the going one started inside.
    expect(runsOfTurn(runs, { started: 100, ended: 200 }).map((r) => r.id)).toEqual(["going", "c", "b", "a"]);
    expect(runsOfTurn(runs, { started: 200, ended: null }).map((r) => r.id)).toEqual(["after"]);
    expect(runsOfTurn(runs, { started: 300, ended: null })).toEqual([]);
    // A going run that started before the turn is not the turn's.
    expect(runsOfTurn([run("old", 50, null)], { started: 100, ended: null })).toEqual([]);

    const failed = { ...run("t", 1000, 3500, 1), failing: ["a", "b"] };
    expect(runDetail(failed)).toBe("2.5 s · 2 failing: a, b");
    expect(runDetail(run("ok", 0, 40))).toBe("40 ms");
    const listed = [{ kind: "cargo" as const, name: "test", command: "cargo test", source: "Cargo.toml" }];
    expect(againTarget("cargo test", listed)).toBe(listed[0]);
    expect(againTarget("make x", listed)).toEqual({ kind: "npm", name: "make x", command: "make x", source: "" });
  });

  it("groups the Run menu under a heading whenever the kind or the source changes", () => {
    const t = (kind: "npm" | "cargo" | "make" | "just", command: string, source: string) => ({ kind, name: command, command, source });
    const menu = runChoices([
      t("npm", "npm run a", "package.json"),
      t("npm", "npm run b", "package.json"),
      t("cargo", "cargo test", "Cargo.toml"),
      t("cargo", "cargo test --manifest-path core/Cargo.toml", "core/Cargo.toml"),
      t("make", "make all", "Makefile"),
      t("just", "just serve", "justfile"),
    ]);
    expect(menu.map((c) => [c.heading ?? "", c.label, c.value])).toEqual([
      ["Scripts · package.json", "npm run a", "0"],
      ["", "npm run b", "1"],
      ["Cargo · Cargo.toml", "cargo test", "2"],
      ["Cargo · core/Cargo.toml", "cargo test --manifest-path core/Cargo.toml", "3"],
      ["Make · Makefile", "make all", "4"],
      ["just · justfile", "just serve", "5"],
    ]);
    expect(menu.every((c) => c.icon === "play")).toBe(true);
    expect(runChoices([])).toEqual([
      { value: "", label: "Nothing to run: no package.json scripts, Cargo.toml, Makefile or justfile here", disabled: true },
    ]);
  });
});

describe("keptIds", () => {
  it("keeps only ids asked about, in the order asked, as often as asked", () => {
    expect(keptIds(["a", "b", "c", "a"], ["c", "a", "zz", 5, null])).toEqual(["a", "c", "a"]);
    expect(keptIds(["a"], { a: true })).toEqual([]);
    expect(keptIds(["a"], null)).toEqual([]);
  });
});

describe("agents driven over the Agent Client Protocol", () => {
  const gemini: SessionRecord = { id: "s3", name: "Tidy", kind: "agent", agent: "gemini", cwd: "/p", acp: true, claudeSessionId: "sess-9" };

  it("offers the installed agents of the acp driver that need no set-up, in the profile order", () => {
    const profiles = [
      { id: "claude", name: "Claude Code", driver: "claude-pty" },
      { id: "gemini", name: "Gemini CLI", driver: "acp" },
      { id: "codex", name: "Codex", driver: "acp" },
      { id: "copilot", name: "Copilot CLI", driver: "acp" },
      { id: "aider", name: "Aider", driver: "terminal" },
    ];
    const agents = [
      { id: "claude", name: "Claude Code", installed: true },
      { id: "codex", name: "Codex", installed: true, acp_ready: false },
      { id: "gemini", name: "Gemini", installed: true },
      { id: "copilot", name: "Copilot", installed: false },
      { id: "aider", name: "Aider", installed: true },
    ];
    expect(acpChoices(profiles, agents)).toEqual([{ id: "acp:gemini", label: "Gemini CLI" }]);
    // An agent that runs its tools without asking carries its warning.
    const qwen = {
      id: "qwen",
      name: "Qwen Code",
      driver: "acp",
      caps: { approvals: false },
      warning: "Runs tools without asking for approval",
    };
    expect(acpChoices([qwen] as never, [{ id: "qwen", name: "Qwen", installed: true }])).toEqual([
      {
        id: "acp:qwen",
        label: "Qwen Code",
        badge: {
          label: "Runs tools without asking for approval",
          title: "Runs tools without asking for approval: Ondrel cannot ask you before its tools run.",
        },
      },
    ]);
  });

  it.each([
    ["missing", undefined, "Codex is not installed on this computer (Settings › Agents & models)."],
    ["not installed", { installed: false }, "Codex is not installed on this computer (Settings › Agents & models)."],
    ["ready", { installed: true, acp_ready: true }, null],
    ["not marked", { installed: true }, null],
    [
      "needs node",
      { installed: true, acp_ready: false, acp_setup: "needs_node", acp_missing: "Setting up the Codex bridge needs Node.js 20 or newer." },
      "Codex: Setting up the Codex bridge needs Node.js 20 or newer.",
    ],
    [
      "bridge to set up",
      { installed: true, acp_ready: false, acp_setup: "available", acp_missing: "Needs the Codex bridge" },
      "Codex: Needs the Codex bridge. Set it up in Settings › Agents & models.",
    ],
    [
      "no reason given",
      { installed: true, acp_ready: false, acp_missing: "" },
      "Codex: Its bridge is missing. Set it up in Settings › Agents & models.",
    ],
    [
      "an npm hint",
      { installed: true, acp_ready: false, acp_missing: "Run npm install -g codex-acp" },
      "Codex: Needs its ACP bridge. Set it up in Settings › Agents & models.",
    ],
  ])("refuses a start the agent is not ready for: %s", (_, info, want) => {
    expect(acpStartRefusal("Codex", info ? { id: "codex", name: "Codex", ...info } : undefined)).toBe(want);
  });

  it("refuses a session on a host, ready or not", () => {
    expect(acpStartRefusal("Codex", { id: "codex", name: "Codex", installed: true }, "box")).toBe("Codex runs on this computer only.");
  });

  it("continues the remembered conversation only when resuming an agent that can", () => {
    const base = { prompt: "Tidy up", files: ["/p/a.png"], askAgents: false, person: true };
    expect(agentStartRequest(gemini, { ...base, resume: false, canResume: true })).toEqual({
      id: "s3",
      agent: "gemini",
      cwd: "/p",
      resumeId: null,
      prompt: "Tidy up",
      person: true,
      queen: false,
      queenAsk: false,
      role: null,
      files: ["/p/a.png"],
    });
    expect(agentStartRequest(gemini, { ...base, resume: true, canResume: true }).resumeId).toBe("sess-9");
    expect(agentStartRequest(gemini, { ...base, resume: true, canResume: false }).resumeId).toBeNull();
    expect(agentStartRequest({ ...gemini, role: "tester" }, { ...base, resume: false, canResume: true }).role).toBe("tester");
    // Started for the person by someone else; a role's brief goes first,
    // unless the session is resumed.
    expect(agentStartRequest(gemini, { ...base, person: false, resume: false, canResume: true }).person).toBe(false);
    const tester = { ...gemini, role: "tester" };
    expect(agentStartRequest(tester, { ...base, brief: "You test.", resume: false, canResume: true }).prompt).toBe("You test.\n\nTidy up");
    expect(agentStartRequest(tester, { ...base, prompt: "", brief: "You test.", resume: false, canResume: true })).toMatchObject({
      prompt: "You test.",
    });
    expect(agentStartRequest(tester, { ...base, brief: "You test.", resume: true, canResume: true }).prompt).toBe("Tidy up");
    expect(agentStartRequest(tester, { ...base, brief: "", resume: false, canResume: true }).prompt).toBe("Tidy up");
    // Files travel only with a message; a blank message is none.
    expect(agentStartRequest(gemini, { ...base, prompt: " \n", resume: false, canResume: true })).toMatchObject({
      prompt: null,
      files: [],
    });
  });
});

describe("the brief of an agent's first message", () => {
  const gemini: SessionRecord = { id: "s3", name: "Tidy", kind: "agent", agent: "gemini", cwd: "/p", acp: true };
  it("names the task, or solo for the person's own session, and the build computer of the pool", () => {
    const cases: Array<[SessionRecord, { person: boolean; buildHost?: string }, object]> = [
      [gemini, { person: true }, { id: "tester", cwd: "/p", solo: true }],
      [gemini, { person: false }, { id: "tester", cwd: "/p" }],
      [{ ...gemini, task: 7 }, { person: true }, { id: "tester", cwd: "/p", task: 7 }],
      [{ ...gemini, task: 0 }, { person: false }, { id: "tester", cwd: "/p", task: 0 }],
      [gemini, { person: true, buildHost: "box" }, { id: "tester", cwd: "/p", onMac: "box", solo: true }],
    ];
    for (const [r, o, want] of cases) expect(briefRequest(r, "tester", o)).toEqual(want);
  });
});

describe("closed conversations", () => {
  const c = (session_id: string, updated: number, title = "", cwd = "/p") => ({ session_id, cwd, title, updated });

  it("merges lists by id (newer wins), drops open ones, names and sorts newest first", () => {
    const here = [c("aaaa1111-0000", 10, "Fix the build"), c("bbbb2222-0000", 30, "  "), c("cccc3333-0000", 20, "Open one")];
    const host = [c("aaaa1111-0000", 40, "Fix the build on the host", "/h")];
    const out = closedConversations([here, host], new Set(["cccc3333-0000"]), { "bbbb2222-0000": "My name" });
    expect(out).toEqual([
      { id: "aaaa1111-0000", cwd: "/h", name: "Fix the build on the host", updated: 40 },
      { id: "bbbb2222-0000", cwd: "/p", name: "My name", updated: 30 },
    ]);
    expect(closedConversations([[c("dddd4444-5555", 1, " ")]], new Set(), {})[0].name).toBe("dddd4444");
  });

  it("takes the open sessions' conversations and the Orchestrator's earlier ones", () => {
    const sessions = [{ claudeSessionId: "AAAA-1" }, { queen: true, claudeSessionId: "bbbb-2" }, { kind: "shell" }];
    const convs = [{ id: "main", episodes: ["CCCC-3", 7] }, { id: "other" }];
    expect([...takenConversations(sessions, convs)].sort()).toEqual(["aaaa-1", "bbbb-2", "cccc-3"]);
  });

  it("lists a closed host conversation with its host and leaves out hidden ones in any case", () => {
    const here = [c("aaaa1111-0000", 10, "Here")];
    const host = [
      { ...c("bbbb2222-0000", 20, "On the box", "/p"), host: "box", rcwd: "/srv/p" },
      { ...c("cccc3333-0000", 30, "Gone"), host: "box" },
    ];
    expect(closedConversations([here, host], new Set(), {}, ["CCCC3333-0000"])).toEqual([
      { id: "bbbb2222-0000", cwd: "/p", name: "On the box", updated: 20, host: "box", rcwd: "/srv/p" },
      { id: "aaaa1111-0000", cwd: "/p", name: "Here", updated: 10 },
    ]);
  });

  it("keeps a closed host session's conversation once, newest first, and nothing for others", () => {
    const rec = { id: "s9", kind: "agent", name: "Deploy", cwd: "/p", host: "box", rcwd: "/srv/p", claudeSessionId: "conv-9" };
    const held = [
      { session_id: "conv-1", cwd: "/q", title: "Old", updated: 1, host: "box" },
      { session_id: "conv-9", cwd: "/p", title: "Deploy", updated: 2, host: "box" },
    ];
    const out = withClosedRemote(held, rec, 50);
    expect(out).toEqual([
      { session_id: "conv-9", cwd: "/p", title: "Deploy", updated: 50, host: "box", rcwd: "/srv/p", key: "s9" },
      { session_id: "conv-1", cwd: "/q", title: "Old", updated: 1, host: "box" },
    ]);
    // Only the 40 newest are kept; a nameless session is titled by its conversation.
    const many = Array.from({ length: 45 }, (_, i) => ({ session_id: `c${i}`, host: "box" }));
    const cut = withClosedRemote(many, { ...rec, name: " " }, 60);
    expect(cut).toHaveLength(40);
    expect(cut[0]).toMatchObject({ session_id: "conv-9", title: "conv-9".slice(0, 8) });
    // A local session, a shell on a host and a session without a conversation leave the list alone.
    for (const other of [
      { ...rec, host: undefined },
      { ...rec, kind: "shell" },
      { ...rec, claudeSessionId: undefined },
    ])
      expect(withClosedRemote(held, other, 70)).toEqual(held);
  });

  it("hides a conversation once, keeps the last 500, and shows it again on a new start", () => {
    expect(withHidden(["a", "b"], "a")).toEqual(["b", "a"]);
    const full = Array.from({ length: 500 }, (_, i) => `h${i}`);
    expect(withHidden(full, "new")).toEqual([...full.slice(1), "new"]);
    expect(withoutHidden(["Abc-1", "x"], "abc-1")).toEqual(["x"]);
  });

  it("cuts a resumed session's name to 48 characters", () => {
    expect(resumedName("short")).toBe("short");
    // Characters, not UTF-16 units, and no ellipsis added.
    expect(resumedName("😀".repeat(47) + "abc")).toBe("😀".repeat(47) + "a");
  });
});

describe("the Orchestrator's finder", () => {
  it("asks by a name the person gave, else by an id prefix, else not at all", () => {
    const names = { "abcd-1234": "Garden work" };
    expect(finderRequest("garden work", names)).toEqual({ ids: ["abcd-1234"], prefix: null });
    expect(finderRequest(" 0a1b2c ", names)).toEqual({ ids: [], prefix: "0a1b2c" });
    expect(finderRequest("0a1b2", names)).toBeNull();
    expect(finderRequest("fix the login", names)).toBeNull();
    const twice = { "c0ffee11-aaaa": "parser", "c0ffee22-bbbb": "Parser" };
    expect(() => finderRequest("parser", twice)).toThrow('"parser" fits 2 closed conversations: c0ffee11 "parser", c0ffee22 "Parser".');
  });

  it("appends only the found conversations not listed yet", () => {
    const c = (session_id: string) => ({ session_id, cwd: "/p", title: "", updated: 1 });
    expect(withFound([c("a")], [c("a"), c("b")]).map((x) => x.session_id)).toEqual(["a", "b"]);
  });
});

describe("sessions on hosts", () => {
  const hosts = hostEntries({
    hosts: [{ alias: "box", label: "Box" }, { alias: "gpu" }, { alias: "box" }, { alias: "" }, { alias: "local" }],
  });
  const projects = [
    { root: "/home/me/app", runsOn: "box", remoteRoot: "~/src/app/" },
    { root: "/home/me/app/tools/cli", runsOn: "local" },
    { root: "/home/me/web", runsOn: "gone", remoteRoot: "~/src/web" },
    { root: "/home/me/site", runsOn: "gpu" },
  ];

  it("lists each registered host once", () => {
    expect(hosts).toEqual([{ alias: "box", label: "Box" }, { alias: "gpu" }]);
  });

  it.each([
    ["/home/me/app", { host: "box", folder: "~/src/app" }],
    ["/home/me/app/lib/", { host: "box", folder: "~/src/app/lib" }],
    ["/home/me/app/tools/cli", { host: null, folder: "/home/me/app/tools/cli" }], // the nearer project runs here
    ["/home/me/web", { host: null, folder: "/home/me/web" }], // its host is not registered
    ["/home/me/site/docs", { host: "gpu", folder: "~/src/site/docs" }], // no folder recorded there: the default one
    ["/home/me/other", { host: null, folder: "/home/me/other" }],
    ["/home/me/appendix", { host: null, folder: "/home/me/appendix" }],
  ])("a session in %s runs at %j", (folder, place) => {
    expect(composerPlace(folder, projects, hosts)).toEqual(place);
  });

  it.each([
    // the folder, where the commands read it
    ["/srv/build/app/sub", { cwd: "/srv/build/app/sub", host: "gpu" }], // inside a session's folder on its host
    ["/home/dev/src/tool/x", { cwd: "/home/dev/src/tool/x", host: "box" }], // "~/src/tool" there, from its home
    ["/home/me/app/lib", { cwd: "~/src/app/lib", host: "box" }], // a project that runs on a host
    ["/home/me/moved", { cwd: "~/moved", host: "gpu" }], // its sessions all run on one host
    ["/home/me/mixed", { cwd: "/home/me/mixed", host: null }], // one of them runs here
    ["/home/me/other", { cwd: "/home/me/other", host: null }],
  ])("a command about %s reads it at %j", (folder, place) => {
    const sessions = [
      { cwd: "/srv/build/app", host: "gpu", rcwd: "/srv/build/app" },
      { cwd: "/home/me/tool", host: "box", rcwd: "~/src/tool" },
      { cwd: "/home/me/moved", host: "gpu", rcwd: "~/moved" },
      { cwd: "/home/me/mixed", host: "box", rcwd: "~/mixed" },
      { cwd: "/home/me/mixed" },
    ];
    const homes: Record<string, string> = { box: "/home/dev" };
    expect(placeOfFolder(folder, sessions, projects, hosts, (a) => homes[a])).toEqual(place);
  });

  it.each([
    // folder here, the default computer and its recent folders, where it runs
    ["/home/me/other", "gpu", ["~/src/last"], { host: "gpu", folder: "~/src/last" }],
    ["/home/me", "gpu", [], { host: "gpu", folder: "~/src" }],
    ["/home/me/web/docs", "gpu", [], { host: "gpu", folder: "~/src/web/docs" }], // its project's folder there
    ["/home/me/app", "gpu", [], { host: "box", folder: "~/src/app" }], // its project runs on another host
    ["/home/me/app/tools/cli", "gpu", [], { host: null, folder: "/home/me/app/tools/cli" }], // its project runs here
    ["/home/me/other", "gone", ["~/src/x"], { host: null, folder: "/home/me/other" }], // not registered
  ])("a session in %s with %s the default runs at %j", (folder, host, recent, place) => {
    expect(composerPlace(folder, projects, hosts, { host, recent })).toEqual(place);
  });

  it.each([
    // the field, the chosen place, where the picker lists
    [" ~/src/app ", { host: "box", folder: "~/src/app" }, { path: "~/src/app", host: "box" }],
    ["/tmp", { host: "box", folder: "~/src/app" }, { path: "/tmp", host: null }],
    ["~/src/app/lib", { host: "box", folder: "~/src/app" }, { path: "~/src/app/lib", host: null }],
    ["", { host: "box", folder: "~/src/app" }, { path: "~/src/app", host: "box" }],
    ["", { host: "box", folder: "" }, { path: "/home/me", host: null }],
    ["", { host: null, folder: "/home/me/app" }, { path: "/home/me", host: null }],
    ["/home/me/app", { host: null, folder: "/home/me/app" }, { path: "/home/me/app", host: null }],
  ])("the picker for %j at %j lists %j", (typed, place, start) => {
    expect(pickerStart(typed, place, "/home/me")).toEqual(start);
  });

  it.each([
    ["~/src/app/lib", "box", "/home/me/app/lib"],
    ["~/src/site", "gpu", "/home/me/site"],
    ["~/src/elsewhere", "box", null],
  ])("%s on %s is %s here", (folder, host, here) => {
    expect(localFolderFor(folder, host, projects)).toBe(here);
  });

  it.each([
    // the folder here, the host, its folder there, and its project's root and folder there (recorded or not)
    ["/home/me/app/src", "box", "~/src/app/src", "/home/me/app", "~/src/app", true],
    ["/home/me/app", "gpu", "~/src/app", "/home/me/app", "~/src/app", false], // the default folder
    [
      "/home/me/Documents/Privat/Projects/x/tool/a",
      "box",
      "~/src/x/tool/a",
      "/home/me/Documents/Privat/Projects/x/tool",
      "~/src/x/tool",
      false,
    ],
    ["/home/me/app/tools/cli", "box", "~/src/app/tools/cli", "/home/me/app", "~/src/app", true], // recorded there first
    ["/home/me/app/tools/cli", "gpu", "~/src/cli", "/home/me/app/tools/cli", "~/src/cli", false], // the nearer project
    ["/home/me/web", "box", "~/src/web", "/home/me/web", "~/src/web", false], // recorded on another host
  ])("finds %s on %s at %s", (folder, host, there, root, projectFolder, recorded) => {
    const withTool = [...projects, { root: "/home/me/Documents/Privat/Projects/x/tool" }];
    expect(folderOnHost(folder, host, withTool)).toBe(there);
    expect(projectOnHost(folder, host, withTool)).toEqual({ root, folder: projectFolder, recorded, there });
  });

  it("finds no folder on a host outside every project", () => {
    expect(folderOnHost("/elsewhere", "box", projects)).toBeNull();
    expect(projectOnHost("/home/me/application", "box", projects)).toBeNull();
  });

  it.each([
    // folder there, host, the folder here it was asked for, the project and its folder there
    ["~/src/app/lib", "box", "", { root: "/home/me/app", folder: "~/src/app", recorded: true }],
    ["~/src/app", "gpu", "", { root: "/home/me/app", folder: "~/src/app", recorded: false }],
    ["~/src/site", "gpu", "", { root: "/home/me/site", folder: "~/src/site", recorded: false }],
    ["~/src/web", "gone", "", { root: "/home/me/web", folder: "~/src/web", recorded: true }],
    ["~/src/web", "box", "", { root: "/home/me/web", folder: "~/src/web", recorded: false }],
    ["~/src/cli", "box", "/home/me/b/cli", { root: "/home/me/b/cli", folder: "~/src/cli", recorded: false }], // the one asked for
    ["~/src/cli", "box", "", { root: "/home/me/app/tools/cli", folder: "~/src/cli", recorded: false }],
    ["~/src/application", "box", "", null],
    ["/srv/app", "box", "", null],
  ])("a start in %s on %s (from %j) belongs to %j", (folder, host, near, project) => {
    const twins = [...projects, { root: "/home/me/b/cli" }];
    expect(hostStartProject(folder, host, twins, near)).toEqual(project);
  });

  const ready = {
    alias: "box",
    reachable: true,
    claude: "2.1.0",
    ondrel: "ondrel 3.12.17",
    tmux: "tmux 3.3a",
    signed_in: "signed_in",
    ready: true,
  };
  it.each([
    [undefined, "claude", "Box was not checked yet."],
    [
      { alias: "box", reachable: false, error: "box cannot be reached (Connection refused).", signed_in: "unknown" },
      "shell",
      "Box cannot be reached: box cannot be reached (Connection refused).",
    ],
    [
      { alias: "box", reachable: false, error: "Permission denied (publickey).", signed_in: "unknown" },
      "shell",
      "Box cannot be reached: Permission denied (publickey).",
    ],
    [{ alias: "box", reachable: false, signed_in: "unknown" }, "claude", "Box cannot be reached: "],
    [{ ...ready, claude: null }, "claude", "Claude Code is not installed on Box."],
    [{ ...ready, claude: null, ondrel: null }, "shell", null],
    [{ ...ready, ondrel: null }, "claude", "Ondrel is not installed on Box."],
    [{ ...ready, tmux: null }, "shell", "tmux is not installed on Box."],
    [{ ...ready, signed_in: "signed_out" }, "claude", "Claude Code is not signed in on Box (Settings › Remote computers › Sign in)."],
    [{ ...ready, signed_in: "signed_out" }, "shell", null],
    [ready, "claude", null],
  ] as const)("probe %j for %s: %j", (probe, agent, sentence) => {
    expect(hostRefusal("Box", probe, agent)).toBe(sentence);
  });

  it("attaches again after 5, 10, 20 and 30 s, then every minute", () => {
    expect([0, 1, 2, 3, 4, 9].map(reachDelay)).toEqual([5, 10, 20, 30, 60, 60]);
    expect(unreachableLine("Box", 5)).toContain(
      "[Ondrel] Box cannot be reached right now; the agent keeps running there. Attaching again in 5 s…",
    );
  });

  it("asks for the links of the sessions' hosts and of the host new sessions run on", () => {
    expect([...polledHosts(["box", undefined, "box", "pi"], "lab")]).toEqual(["box", "pi", "lab"]);
    expect([...polledHosts(["box"], "")]).toEqual(["box"]);
  });

  it("words the SSH badge by the link", () => {
    expect(linkBadge("Box", { up: false, reconnecting: true, error: "timed out", rtt_ms: null })).toEqual({
      text: "On Box · reconnecting",
      hint: "Reconnecting… views show the last known state (timed out)",
      down: true,
    });
    expect(linkBadge("Box", { up: false, reconnecting: true, error: null, rtt_ms: null }).hint).toBe(
      "Reconnecting… views show the last known state",
    );
    expect(linkBadge("Box", { up: true, reconnecting: false, error: null, rtt_ms: 12 })).toEqual({
      text: "12 ms round trip",
      hint: "",
      down: false,
    });
    expect(linkBadge("Box", { up: true, reconnecting: false, error: null, rtt_ms: null }).text).toBe("On Box");
    expect(linkBadge("Box", undefined)).toEqual({ text: "On Box", hint: "", down: false });
  });
});

describe("the first message with files", () => {
  it.each([
    ["Fix it", [], { prompt: "Fix it", name: "Fix it" }],
    ["Fix it", ["/tmp/a b.png", "/tmp/log.txt"], { prompt: '"/tmp/a b.png" @/tmp/log.txt\n\nFix it', name: "Fix it" }],
    ["", ["/tmp/shots/crash.png"], { prompt: "@/tmp/shots/crash.png\n\nHave a look at these files.", name: "crash.png" }],
    ["  ", ["/tmp/shots/crash.png"], { prompt: "@/tmp/shots/crash.png\n\n  ", name: "crash.png" }],
    [
      "",
      ["/data/attachments/1712345678901-Screen-Shot.png"],
      { prompt: "@/data/attachments/1712345678901-Screen-Shot.png\n\nHave a look at these files.", name: "Screen Shot.png" },
      "Screen Shot.png",
    ],
  ] as const)("%j with %j", (goal, paths, out, firstName?: string) => {
    expect(firstMessage(goal, paths, "/p/app", messageWithFiles, firstName)).toEqual(out);
  });
});

describe("after a message went into a session's input", () => {
  it("presses Enter again at the sixth check, and for a first message every fourth after it", () => {
    const at = (first: boolean) => Array.from({ length: sentChecks(first) }, (_, i) => i + 1).filter((n) => pressEnterAt(n, first));
    expect(at(false)).toEqual([6]);
    expect(at(true)).toEqual([6, 10, 14, 18, 22, 26, 30, 34, 38]);
    expect(userTurnCount({ items: [{ kind: "user" }, { kind: "assistant" }, { kind: "user" }] })).toBe(2);
    expect(userTurnCount(null)).toBe(0);
  });

  it.each([
    [0, 150],
    [1, 1100],
    [3, 1900],
  ])("waits before Enter on a host, with %i images: %i ms", (images, ms) => {
    expect(submitDelayMs(images)).toBe(ms);
  });
});

describe("recent folders of a host", () => {
  it("lists its sessions' folders newest first, then its projects, once each", () => {
    const sessions = [
      { host: "box", rcwd: "~/src/a", cwd: "/here/a" },
      { cwd: "/here/b" },
      { host: "other", rcwd: "~/src/x" },
      { host: "box", rcwd: "~/src/c" },
      { host: "box", rcwd: "~/src/a" },
    ];
    expect(hostRecentFolders(sessions, "box", ["~/src/p", "~/src/c"])).toEqual(["~/src/a", "~/src/c", "~/src/p"]);
    expect(hostRecentFolders(sessions, "none", [])).toEqual([]);
  });
});

describe("other agent programs on a host", () => {
  const size = { cols: 80, rows: 24 };
  const codex = { id: "t1", name: "T", kind: "agent" as const, agent: "codex", cwd: "/here", host: "box", rcwd: "~/src/app" };
  it("start as the host's terminal program with the first message, continue without it", () => {
    expect(spawnRequest(codex, { resume: false, prompt: "fix it", size })).toEqual({
      id: "t1",
      kind: "shell",
      cwd: "~/src/app",
      host: "box",
      tui: "codex",
      resume: false,
      prompt: "fix it",
      cols: 80,
      rows: 24,
    });
    expect(spawnRequest(codex, { resume: true, prompt: "fix it", size, replay: true })).toEqual({
      id: "t1",
      kind: "shell",
      cwd: "~/src/app",
      host: "box",
      tui: "codex",
      resume: true,
      replay: true,
      cols: 80,
      rows: 24,
    });
  });
  it("are refused where the host's probe did not find them", () => {
    const probe = { alias: "box", reachable: true, tmux: "3.4", signed_in: "unknown", agents: ["aider"] };
    expect(hostRefusal("Box", probe, "tui:aider")).toBeNull();
    expect(hostRefusal("Box", probe, "tui:cursor")).toBe(
      "Cursor is not installed on Box. Install it there, then check the computer again in Settings › Remote computers.",
    );
    expect(hostRefusal("Box", { ...probe, tmux: null }, "tui:aider")).toBe("tmux is not installed on Box.");
  });
});

describe("start-up after a restart", () => {
  it.each([
    ["starts working", [], "a", "working", ["a"]],
    ["asks permission while busy", ["a"], "a", "permission", ["a"]],
    ["waits for input", ["b"], "a", "input", ["b", "a"]],
    ["goes idle", ["a", "b"], "a", "idle", ["b"]],
    ["closes", ["a"], "a", null, []],
    ["was not busy and is done", ["b"], "a", "done", ["b"]],
  ])("a session that %s", (_what, busy, id, state, want) => {
    expect(busyAfter(busy, id, state)).toEqual(want);
  });

  it("keeps the list itself when nothing changes, so nothing is written", () => {
    const busy = ["a"];
    expect(busyAfter(busy, "a", "working")).toBe(busy);
    expect(busyAfter(busy, "b", "idle")).toBe(busy);
  });

  it("starts the busy ones first, kept or not, then the other kept ones, in the stored order", () => {
    const stored = ["s1", "s2", "s3", "s4", "s5"];
    const kept = new Set(["s1", "s3", "s4", "gone"]);
    const busy = new Set(["s4", "s2", "gone"]);
    expect(bootStartOrder(stored, kept, busy)).toEqual(["s2", "s4", "s1", "s3"]);
    expect(bootStartOrder(["a", "b", "c"], new Set(["a", "b", "c"]), new Set())).toEqual(["a", "b", "c"]);
  });

  it("opens a restart on the stored split, else the focused session, else the first one", () => {
    const sessions = ["s1", "s2", "s3", "chat"].map((id) => ({ id, kind: "agent", agent: "claude", cwd: "/p" }));
    const inTerminal = (id: string) => id !== "chat";
    const cases: [Record<string, unknown>, unknown][] = [
      [
        { split: { a: "s2", b: "s3", focus: 1 }, focused: "s1" },
        { split: ["s2", "s3"], focus: 1 },
      ],
      // The same session twice, a session that is gone, or one without a
      // terminal: the split is not shown.
      [{ split: { a: "s2", b: "s2" }, focused: "s3" }, { session: "s3" }],
      [{ split: { a: "s2", b: "gone" }, focused: "s3" }, { session: "s3" }],
      [{ split: { a: "s2", b: "chat" } }, { session: "s1" }],
      [{ focused: "gone" }, { session: "s1" }],
    ];
    for (const [doc, place] of cases) {
      const s = restoreWorkspace({ sessions, ...doc }, { now: 1, os: "linux" });
      expect(storedPlace(s.split, s.focused, ["s1", "s2", "s3", "chat"], inTerminal), JSON.stringify(doc)).toEqual(place);
    }
    expect(storedPlace(null, null, [], inTerminal)).toBeNull();
  });
});

describe("sessions that wait for the person", () => {
  it("come by tier, then priority, then the longest wait, then id", () => {
    const w = (id: string, tier: number, prio: number, since: number) => ({ id, name: id, asks: "", tier, prio, since });
    const order = waitingOrder([
      w("stopped", 1, 1, 10),
      w("low-old", 0, 3, 5),
      w("high-new", 0, 1, 90),
      w("normal-b", 0, 2, 50),
      w("normal-a", 0, 2, 50),
      w("normal-older", 0, 2, 20),
    ]).map((x) => x.id);
    expect(order).toEqual(["high-new", "normal-older", "normal-a", "normal-b", "low-old", "stopped"]);
  });

  it("lift a long wait, and sessions waiting on it, over one step of priority", () => {
    const MIN = 60_000;
    const now = 100 * MIN;
    const w = (id: string, prio: number, waitedMin: number, waiters = 0) => ({
      id,
      name: id,
      asks: "",
      tier: 0,
      prio,
      since: now - waitedMin * MIN,
      waiters,
    });
    const ids = (list: ReturnType<typeof w>[]) => waitingOrder(list, now).map((x) => x.id);
    // 45 min of waiting outweighs one step of priority, never two.
    expect(ids([w("high-fresh", 1, 0), w("normal-long", 2, 45)])).toEqual(["normal-long", "high-fresh"]);
    expect(ids([w("high-fresh", 1, 0), w("low-long", 3, 90)])).toEqual(["high-fresh", "low-long"]);
    // Each session that waits on it counts 15 min.
    expect(ids([w("alone", 2, 20), w("awaited", 2, 5, 2)])).toEqual(["awaited", "alone"]);
    // Past the cap the longer wait goes first.
    expect(ids([w("b", 2, 50), w("a", 2, 80)])).toEqual(["a", "b"]);
  });
});

describe("resting sessions", () => {
  const MIN = 60_000;
  const base: RestingFacts = {
    id: "a",
    agent: true,
    running: true,
    shown: false,
    state: "idle",
    since: 0,
    background: false,
    subagents: 0,
    companion: null,
  };
  it("parks only agents that rested the whole time with nothing going on", () => {
    const cases: Array<[Partial<RestingFacts>, boolean]> = [
      [{}, true],
      [{ state: "done" }, true],
      [{ since: 1 }, false], // a moment short of 30 minutes
      [{ state: "working" }, false],
      [{ state: "input" }, false],
      [{ state: null }, false],
      [{ agent: false }, false],
      [{ running: false }, false],
      [{ shown: true }, false],
      [{ background: true }, false],
      [{ subagents: 1 }, false],
    ];
    for (const [change, parked] of cases)
      expect(restingSessions([{ ...base, ...change }], 30, 30 * MIN).length, JSON.stringify(change)).toBe(parked ? 1 : 0);
    expect(restingSessions([base], 0, 1000 * MIN)).toEqual([]);
  });
});

describe("what a live session is doing, for the done and snooze rules", () => {
  it("takes the agent's state while the program runs", () => {
    type Pane = Parameters<typeof lifecycleState>[2];
    const cases: Array<[string, string | null, Pane, string]> = [
      ["running", "working", null, "working"],
      ["running", "input", null, "input"],
      ["running", "starting", null, "running"],
      ["running", null, null, "running"],
      ["running", "idle", { working: true, asks: null }, "working"], // a driven session's pane knows better
      ["running", null, { working: false, asks: null }, "idle"],
      // An Allow card or a question waits for the person, though the turn goes on.
      ["running", null, { working: true, asks: "perm" }, "permission"],
      ["running", null, { working: true, asks: "ask" }, "input"],
      ["starting", "working", null, "starting"],
      ["ended", "working", null, "ended"],
    ];
    for (const [term, agent, pane, want] of cases)
      expect(lifecycleState(term, agent, pane), `${term} ${agent} ${JSON.stringify(pane)}`).toBe(want);
  });
});

describe("a finished turn waits to be looked at", () => {
  it.each<[number | undefined, number | undefined, boolean]>([
    // finished, last looked at, waits
    [100, undefined, true],
    [100, 50, true],
    [100, 100, false],
    [100, 150, false],
    // Finished before this page began: only a look since then clears it.
    [undefined, undefined, true],
    [undefined, 10, false],
  ])("finished %s, looked at %s: %s", (finished, looked, waits) => {
    expect(waitsToBeSeen(finished, looked)).toBe(waits);
  });
});

describe("an ACP agent's commands in its terminal view", () => {
  const ev = (o: Partial<Parameters<typeof agentCommandText>[0]>) => ({ terminal_id: "term-1", data: "", exited: false, ...o });
  it.each([
    ["a start", ev({ command: "ls -la" }), "\r\n\x1b[2mterm-1\x1b[0m $ \x1b[1mls -la\x1b[0m\r\n"],
    ["output, every line end a CR LF", ev({ data: "a\nb\r\nc" }), "a\r\nb\r\nc"],
    ["the notice of an unconfirmed exit", ev({ data: "\n[note]\n" }), "\r\n[note]\r\n"],
    ["an exit code", ev({ exited: true, exit_code: 1, signal: null }), "\x1b[2m— exit 1\x1b[0m\r\n"],
    ["a signal", ev({ exited: true, exit_code: null, signal: "SIGTERM" }), "\x1b[2m— ended by SIGTERM\x1b[0m\r\n"],
    ["no code and no signal", ev({ exited: true, exit_code: null, signal: null }), "\x1b[2m— exit ?\x1b[0m\r\n"],
    ["a start that also has data writes only the data", ev({ command: "make", data: "x" }), "x"],
  ])("%s", (_, e, text) => expect(agentCommandText(e)).toBe(text));
});
