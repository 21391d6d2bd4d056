import { describe, expect, it } from "vitest";

import {
  groupText,
  groupTitle,
  hostFolderOf,
  itemsToRetry,
  leadText,
  conversationMove,
  menuHost,
  menuMove,
  moveBack,
  moveMenu,
  moveMenuNote,
  planGroups,
  readinessProblem,
  reasonText,
  retryLabel,
  runMove,
  settlePending,
  type BackDeps,
  type Group,
  type MoveDeps,
  type MoveSession,
  type PlanContext,
  type SettleDeps,
} from "../../../src/features/remote_move/logic";

const P = "/Users/ann/Documents/Privat/Projects";
const sess = (o: Partial<MoveSession> & { id: string }): MoveSession => ({
  name: o.id,
  kind: "agent",
  agent: "claude",
  cwd: `${P}/app`,
  state: "idle",
  ptyAlive: true,
  parked: false,
  claudeSessionId: `c-${o.id}`,
  ...o,
});

describe("host folders", () => {
  it.each([
    ["/w/app/sub", [{ root: "/w/app/", name: "app", remoteRoot: "~/src/app2/" }], "~/src/app2/sub"],
    [
      "/w/app",
      [
        { root: "/w", name: "w", remoteRoot: "~/w" },
        { root: "/w/app", name: "app", remoteRoot: "~/a" },
      ],
      "~/a",
    ],
    [
      "/w/app/b/c",
      [
        { root: "/w/app", name: "app", remoteRoot: "~/a" },
        { root: "/w/app/b", name: "b" },
      ],
      null,
    ],
    ["/w/apps", [{ root: "/w/app", name: "app", remoteRoot: "~/a" }], null],
    [`${P}/tool/`, [], "~/src/tool"],
    [`${P}/tool/deeper`, [], null],
  ])("%s", (cwd, projects, want) => expect(hostFolderOf(cwd, projects)).toBe(want));
});

describe("the Move to menu", () => {
  const hosts = [{ alias: "box", label: "Box" }, { alias: "big" }];
  const ready = (a: string) => (a === "big" ? "big cannot be reached." : null);
  it("marks where it runs and says why a row is closed", () => {
    const here = moveMenu(sess({ id: "a", kind: "shell", agent: undefined }), hosts, false, ready);
    expect(here.map((r) => [r.label, r.note, r.disabled, r.checked, r.icon])).toEqual([
      ["Box", "A new shell starts there.", false, false, undefined],
      ["big", "big cannot be reached.", false, false, undefined],
      ["This computer", "Runs here now.", true, true, "laptop"],
    ]);
    const there = moveMenu(sess({ id: "b", host: "box", rcwd: "~/src/app" }), hosts, false, ready);
    expect(there.map((r) => [r.note, r.disabled])).toEqual([
      ["Runs here now.", true],
      ["Move it to this computer first.", true],
      ["Resumes its conversation there.", false],
    ]);
    const codex = moveMenu(sess({ id: "c", agent: "codex", host: "box" }), hosts, false, ready);
    expect(codex[2]!.note).toBe("Only Claude Code sessions move for now. Others would start fresh.");
    expect(moveMenu(sess({ id: "d", host: "box", state: "working" }), hosts, false, ready)[2]!.note).toBe(
      "Its turn is running. Move it when the turn ends.",
    );
    expect(moveMenu(sess({ id: "e", host: "box" }), hosts, true, ready)[2]!.note).toBe("Moving…");
    const unlisted = moveMenu(sess({ id: "f", host: "old" }), hosts, false, ready);
    expect(unlisted.map((r) => [r.label, r.note, r.checked, r.disabled])[0]).toEqual([
      "old",
      "No longer in Settings › Remote.",
      true,
      true,
    ]);
  });
  it("notes the distinct reasons of its closed rows", () => {
    expect(moveMenuNote(moveMenu(sess({ id: "b", host: "box", rcwd: "~/src/app" }), hosts, false, ready))).toBe(
      "Move it to this computer first.",
    );
    expect(moveMenuNote(moveMenu(sess({ id: "e", host: "box" }), hosts, true, ready))).toBe("Moving…");
    expect(moveMenuNote(moveMenu(sess({ id: "a", kind: "shell", agent: undefined }), hosts, false, ready))).toBe("");
  });
});

describe("the sidebar's Move to entry", () => {
  const on = { host: "box", label: "Box", moving: (id: string) => id === "busy" };
  it("is for the registry's default host when it is registered, else the first", () => {
    const hosts = [{ alias: "a" }, { alias: "box" }];
    expect([menuHost(hosts, "box"), menuHost(hosts, "local"), menuHost([], "box")]).toEqual(["box", "a", null]);
  });

  it.each([
    ["a folder with one movable session", { sessions: [sess({ id: "x" }), sess({ id: "y", host: "box" })] }, ["session:x"], undefined],
    [
      "a folder with nothing to move",
      { sessions: [sess({ id: "y", host: "box" }), sess({ id: "busy" })] },
      [],
      "Nothing here can move to Box.",
    ],
    ["a project not set up there", { sessions: [], projects: [{ root: "/p", name: "p" }] }, ["project:/p"], undefined],
    [
      "a project set up there",
      { sessions: [], projects: [{ root: "/p", name: "p", runsOn: "box", remoteRoot: "~/p" }] },
      [],
      "Nothing here can move to Box.",
    ],
    [
      "a conversation not started",
      { sessions: [sess({ id: "n", claudeSessionId: undefined })], conversation: true },
      [],
      "No conversation yet.",
    ],
    ["a conversation being moved", { sessions: [sess({ id: "busy" })], conversation: true }, [], "Nothing here can move to Box."],
    [
      "a conversation there already",
      { sessions: [sess({ id: "t", host: "box" })], conversation: true },
      [],
      "Nothing here can move to Box.",
    ],
  ])("%s", (_, o, items, note) => {
    const m = menuMove({ ...on, ...o });
    expect(m.items.map((i) => (i.k === "project" ? `project:${i.root}` : i.k === "session" ? `session:${i.id}` : i.conv))).toEqual(items);
    expect([m.label, m.note, m.disabled]).toEqual(["Move to Box", note, items.length === 0]);
  });
});

describe("an Orchestrator conversation's Move to entry", () => {
  it.each([
    ["without an agent conversation", undefined, "No conversation yet."],
    ["live here", { conv: "c-1", name: "General", claudeId: "x", live: true }, "Nothing here can move to Box."],
    ["on a host already", { conv: "c-1", name: "General", claudeId: "x", live: false, host: "box" }, "Nothing here can move to Box."],
    ["resting here", { conv: "c-1", name: "General", claudeId: "x", live: false }, undefined],
    [
      "on another agent program",
      { conv: "c-1", name: "General", claudeId: "x", live: false, otherAgent: true },
      "Nothing here can move to Box.",
    ],
  ])("%s", (_, c, note) => {
    const m = conversationMove(c, "box", "Box");
    expect([m.note, m.disabled, m.items.length]).toEqual([note, note !== undefined, note === undefined ? 1 : 0]);
  });
});

describe("reasons in sentences", () => {
  it.each([
    ["Error: The Host's transcript differs", "the Host's transcript differs."],
    ["  SSH  failed\n badly ", "SSH failed badly."],
    ["It did not start!", "it did not start!"],
    ["", "the move did not finish."],
    ["Échec du terminal", "échec du terminal."],
    ["Zürich refused", "zürich refused."],
    ["Ölçü: yok", "ölçü: yok."],
    ["A", "a."],
    ["ÉCHEC total", "ÉCHEC total."],
    ["McLeod said no", "McLeod said no."],
  ])("%j", (raw, want) => expect(reasonText(raw)).toBe(want));
});

describe("planning", () => {
  const ctx = (sessions: MoveSession[], tops: Record<string, string | null>): PlanContext => ({
    host: "box",
    hostLabel: (a) => (a === "box" ? "Box" : a),
    sessions,
    projects: [],
    tops: new Map(Object.entries(tops)),
    orchestratorRcwd: "~/ondrel-orchestrator",
  });

  it("groups by repository top, takes others in the same top along and holds a group a helper shares", () => {
    const a = sess({ id: "a", cwd: `${P}/app` });
    const b = sess({ id: "b", cwd: `${P}/app` });
    const wt = sess({ id: "w", cwd: `${P}/app-wt` });
    const along = sess({ id: "x", cwd: `${P}/app`, kind: "shell", agent: undefined });
    const helper = sess({ id: "h", cwd: `${P}/app-wt`, kind: "shell", agent: undefined, login: "claude" });
    const tops = { [`${P}/app`]: `${P}/app`, [`${P}/app-wt`]: `${P}/app-wt` };
    const groups = planGroups(
      [
        { k: "session", id: "a", name: "a" },
        { k: "session", id: "b", name: "b" },
        { k: "session", id: "w", name: "w" },
        { k: "project", root: "/p", name: "p" },
      ],
      ctx([a, b, wt, along, helper], tops),
    );
    expect(groups.map((g) => [g.key, g.members.map((m) => `${m.id}${m.along ? "+" : ""}`)])).toEqual([
      [`${P}/app`, ["a", "b", "x+"]],
      [`${P}/app-wt`, ["w", "h+"]],
      ["project:/p", []],
    ]);
    expect(groups[0]!.why).toBeUndefined();
    expect(groups[0]!.members[0]!.rcwd).toBe("~/src/app");
    // Members that come along are named too.
    expect(groups.slice(0, 2).map(groupTitle)).toEqual(["a and 2 more", "w, h"]);
    expect(groups[1]!.why).toBe(
      `h also works in ~/Documents/Privat/Projects/app-wt and cannot move (A helper shell of this computer). Close it or end its work first, so the work does not split.`,
    );
    expect(
      groupText(
        {
          ...groups[0]!,
          pre: {
            repo: true,
            branch: "main",
            behind: true,
            changed_total: 1,
            stays: [".env", "a", "b", "c"],
            transcripts: [{ plan: "new" }, { plan: "same" }],
            rcwd: "/home/u/src/app",
          },
        },
        "Box",
        "",
      ),
    ).toBe("with x (same worktree) · main · brings its commits · 1 changed file · .env, a, b +1 stay · 1 conversation · → ~/src/app");
  });

  it("moves her Claude Code conversations and holds back her session on another agent or on a host", () => {
    const onGemini = sess({ id: "q1", name: "Orchestrator · General", queen: true, agent: "gemini", cwd: "/o" });
    const onClaude = sess({ id: "q2", name: "Orchestrator · Ops", conversation: "Ops", queen: true, cwd: "", claudeSessionId: "c-2" });
    const elsewhere = sess({ id: "q3", name: "Orchestrator · Far", queen: true, cwd: "/o", claudeSessionId: "c-3", host: "far" });
    const groups = planGroups(
      [
        { k: "session", id: "q1", name: "q1" },
        { k: "session", id: "q2", name: "q2" },
        { k: "session", id: "q3", name: "q3" },
        { k: "conv", conv: "c-4", name: "Notes", claudeId: "c-4" },
      ],
      { ...ctx([onGemini, onClaude, elsewhere], {}), orchestratorFolder: "/o" },
    );
    expect(groups.map((g) => [g.queen, g.members.map((m) => m.id ?? m.conv), g.why])).toEqual([
      [true, ["q1"], "Orchestrator · General: Only Claude Code sessions move for now."],
      [true, ["q2", "c-4"], undefined],
      [true, ["q3"], "Orchestrator · Far: Runs on far."],
    ]);
    // Both work in her folder here, which the core needs to find their transcripts.
    expect(groups[1]!.members.map((m) => [m.name, m.claudeId, m.cwd, m.rcwd])).toEqual([
      ["Ops", "c-2", "/o", "~/ondrel-orchestrator"],
      ["Notes", "c-4", "/o", "~/ondrel-orchestrator"],
    ]);
    expect(groupTitle(groups[1]!)).toBe("The Orchestrator · 2 conversations");
    expect(itemsToRetry([groups[0]!])).toEqual([{ k: "session", id: "q1", name: "Orchestrator · General" }]);
  });

  it("names what cannot move and plans again only what did not move", () => {
    const far = sess({ id: "f", host: "box" });
    const lost = sess({ id: "l", cwd: "/srv/x" });
    const groups = planGroups(
      [
        { k: "session", id: "f", name: "f" },
        { k: "session", id: "l", name: "l" },
      ],
      ctx([far, lost], {}),
    );
    expect(groups.map((g) => g.why)).toEqual(["f: Already on Box.", "/srv/x has no folder on Box (its project › Runs on › Set folder)."]);
    expect(leadText({ phase: "plan", groups, step: "", host: "Box" })).toBe("Nothing can move yet (below).");
    expect(itemsToRetry(groups)).toEqual([
      { k: "session", id: "f", name: "f" },
      { k: "session", id: "l", name: "l" },
    ]);
  });
});

// A session table and core in memory for the move and the move back.
function world(sessions: MoveSession[]) {
  const calls: string[] = [];
  const table = new Map(sessions.map((s) => [s.id, { ...s }]));
  const notices: Array<{ text: string; error?: boolean; action?: string; run?: () => void }> = [];
  return { calls, table, notices };
}

describe("running a move", () => {
  it("stops after the group in hand and leaves the rest without an outcome, not offered again", async () => {
    const w = world([sess({ id: "a", cwd: "/a" }), sess({ id: "b", cwd: "/b" }), sess({ id: "c", cwd: "/c" })]);
    const groups: Group[] = ["a", "b", "c"].map((id) => ({
      key: id,
      queen: false,
      members: [{ id, name: id, cwd: `/${id}`, rcwd: `~/src/${id}`, claudeId: `c-${id}` }],
      notStarted: {},
    }));
    const control = { skip: false, stopAfter: false };
    const d: MoveDeps = {
      host: "box",
      hostLabel: "Box",
      session: (id) => w.table.get(id) ?? null,
      setStep: () => undefined,
      control,
      moving: new Set(),
      // A program here ends a moment after it is stopped, later than the
      // move itself: the session starts there only once it has.
      stop: (id) => {
        w.calls.push(`stop ${id}`);
        return new Promise((ended) =>
          setTimeout(() => {
            w.calls.push(`ended ${id}`);
            w.table.get(id)!.ptyAlive = false;
            ended();
          }, 5),
        );
      },
      startThere: async (id) => (
        w.calls.push(`there ${id}`),
        Object.assign(w.table.get(id)!, { ptyAlive: true, state: "idle" }),
        undefined
      ),
      startHere: async (id) => void w.calls.push(`here ${id}`),
      moveGroup: async (r) => {
        w.calls.push(`move ${r.cwd}`);
        if (r.cwd === "/b") control.stopAfter = true;
        return { home: "/home/u" };
      },
      setPlace: (id, host, rcwd) => Object.assign(w.table.get(id)!, { host, rcwd }),
      convOnHost: () => undefined,
      projectRunsOn: () => undefined,
      save: () => void w.calls.push("save"),
      sleep: async () => undefined,
    };
    await runMove(groups, d, () => undefined);
    expect(groups.map((g) => g.out)).toEqual(["moved", "moved", undefined]);
    expect(w.table.get("a")).toMatchObject({ host: "box", rcwd: "/home/u/src/a" });
    expect(w.calls).toEqual(["stop a", "move /a", "save", "ended a", "there a", "stop b", "move /b", "save", "ended b", "there b", "save"]);
    expect(leadText({ phase: "done", groups, step: "", host: "Box" })).toBe("2 of 3 on Box.");
    expect(retryLabel(groups)).toBeNull();
    expect(itemsToRetry(groups)).toEqual([{ k: "session", id: "c", name: "c" }]);
  });

  // A start there that throws without words falls back to the session's own detail.
  it.each([
    ["Error: no tmux there", "worn out", "no tmux there"],
    ["", "The host dropped the terminal.", "The host dropped the terminal."],
    ["", "", "It did not start on Box."],
  ])("a resume that throws %j records its reason", async (thrown, detail, reason) => {
    const w = world([sess({ id: "a", cwd: "/a" })]);
    const g: Group = { key: "a", queen: false, members: [{ id: "a", name: "a", cwd: "/a", rcwd: "~/a" }], notStarted: {} };
    const d: MoveDeps = {
      host: "box",
      hostLabel: "Box",
      session: (id) => w.table.get(id) ?? null,
      setStep: () => undefined,
      control: { skip: false, stopAfter: false },
      moving: new Set(),
      stop: async (id) => void (w.table.get(id)!.ptyAlive = false),
      startThere: async (id) => {
        Object.assign(w.table.get(id)!, { detail });
        throw new Error(thrown);
      },
      startHere: async () => undefined,
      moveGroup: async () => ({ home: "/home/u" }),
      setPlace: (id, host, rcwd) => Object.assign(w.table.get(id)!, { host, rcwd }),
      convOnHost: () => undefined,
      projectRunsOn: () => undefined,
      save: () => undefined,
      sleep: async () => undefined,
    };
    await runMove([g], d, () => undefined);
    expect(g.out).toBe("moved");
    expect(g.notStarted).toEqual({ a: reason });
  });

  it("starts the sessions here again when the move fails, and a skipped wait stays", async () => {
    // A name that reads like a wait does not make its steps one.
    const w = world([sess({ id: "a", name: "Alex waits for CI", cwd: "/a" }), sess({ id: "busy", cwd: "/b", state: "permission" })]);
    const groups: Group[] = [
      { key: "a", queen: false, members: [{ id: "a", name: "a", cwd: "/a", rcwd: "~/a" }], notStarted: {} },
      { key: "b", queen: false, members: [{ id: "busy", name: "busy", cwd: "/b", rcwd: "~/b" }], notStarted: {} },
      { key: "project:/p", queen: false, members: [], notStarted: {}, root: "/p", name: "p", folder: "~/src/p" },
    ];
    const steps: string[] = [];
    const waits = new Set<string>();
    const control = { skip: false, stopAfter: false };
    const d: MoveDeps = {
      host: "box",
      hostLabel: "Box",
      session: (id) => w.table.get(id) ?? null,
      setStep: (t, waiting) => {
        steps.push(t);
        if (waiting) waits.add(t);
      },
      control,
      moving: new Set(),
      stop: (id) => void w.calls.push(`stop ${id}`),
      startThere: async () => undefined,
      startHere: async (id) => void w.calls.push(`here ${id}`),
      moveGroup: async () => Promise.reject(new Error("Error: the host's copy has work of its own")),
      setPlace: () => w.calls.push("setPlace"),
      convOnHost: () => undefined,
      projectRunsOn: () => undefined,
      save: () => undefined,
      sleep: async () => void (control.skip = steps.length > 2),
    };
    await runMove(groups, d, () => undefined);
    expect(groups[0]).toMatchObject({ out: "failed", why: "the host's copy has work of its own" });
    expect(w.calls).toEqual(["stop a", "here a"]);
    expect(d.moving.size).toBe(0);
    expect(groups[1]).toMatchObject({ out: "skipped", why: "Skipped; it stays on this computer." });
    expect(steps).toContain("Stopping Alex waits for CI here");
    expect([...waits]).toEqual(["busy waits for your approval; then its turn ends"]);
    expect([groups[2]!.out, steps.at(-1)]).toEqual(["moved", "Its new sessions will run there"]);
    expect(retryLabel(groups)).toBe("Try these 2 again");
    expect(leadText({ phase: "done", groups, step: "", host: "Box" })).toBe("1 of 3 on Box. 2 stayed on this computer.");
  });
});

describe("moving back", () => {
  function backWorld(o: {
    startDies?: boolean;
    startHangs?: boolean;
    endFails?: boolean;
    blocked?: string;
    liveThere?: boolean;
    ran?: boolean;
  }) {
    let clock = 0;
    let looks = 0;
    const w = world([sess({ id: "s", name: "Fix", host: "box", rcwd: "~/src/app", ptyAlive: o.ran ?? true })]);
    let tx = 2048;
    const d: BackDeps = {
      session: (id) => w.table.get(id) ?? null,
      hostLabel: (a) => (a === "box" ? "Box" : a),
      notice: (text, n) => void w.notices.push({ text, error: n?.error, action: n?.action?.label, run: n?.action?.run }),
      moving: new Set(),
      starts: new Set(),
      liveOnHost: async () => !!o.liveThere,
      preflight: async () => ({ blocked: o.blocked ?? null }),
      moveBack: async () => void w.calls.push("moveBack"),
      mark: async () => (w.calls.push("mark"), 77),
      unmark: async (_id, at) => void w.calls.push(`unmark ${at}`),
      tx: async (_cwd, _c, cut) => {
        w.calls.push(`tx ${cut}`);
        if (cut !== null) tx = Math.min(tx, cut);
        return tx;
      },
      endMoved: async (_h, _id, at) => {
        w.calls.push(`end ${at}`);
        if (o.endFails) throw new Error("box did not answer within 15 s");
      },
      park: (id) => (w.calls.push("park"), Object.assign(w.table.get(id)!, { parked: true, ptyAlive: false })),
      start: async (id) => {
        const s = w.table.get(id)!;
        w.calls.push(`start ${s.host ?? "here"} ${d.starts.has(id)}`);
        if (!s.host) tx += 500; // a start here writes to the transcript
        Object.assign(
          s,
          o.startDies && !s.host
            ? { ptyAlive: false, detail: "  claude: not found " }
            : { ptyAlive: true, parked: false, state: o.startHangs && !s.host ? "starting" : "idle" },
        );
      },
      setPlace: (id, host, rcwd) => (
        w.calls.push(`place ${host}`),
        Object.assign(w.table.get(id)!, { host: host ?? undefined, rcwd: rcwd ?? undefined })
      ),
      open: () => undefined,
      // Each look at a start takes a second of the clock besides its wait.
      now: () => clock,
      sleep: async (ms) => {
        if (ms === 250) looks++;
        clock += ms === 250 ? 1250 : ms;
      },
    };
    return { w, d, size: () => tx, looks: () => looks };
  }

  it("a start here that dies undoes every step in reverse and re-attaches on the host", async () => {
    const { w, d, size } = backWorld({ startDies: true });
    expect(await moveBack("s", d)).toBe(false);
    expect(w.calls).toEqual([
      "park",
      "moveBack",
      "mark",
      "place null",
      "tx null",
      "start here true",
      "place box",
      "tx 2048",
      "unmark 77",
      "start box true",
    ]);
    expect(size()).toBe(2048);
    expect(w.table.get("s")).toMatchObject({ host: "box", rcwd: "~/src/app" });
    expect(d.moving.size + d.starts.size).toBe(0);
    expect(w.notices.at(-1)).toMatchObject({
      text: "Couldn't move “Fix”: claude: not found. It stays where it was.",
      error: true,
      action: "Try again",
    });
  });

  it("a start here that hangs fails after 30 s of the clock, however slow the looks", async () => {
    const { w, d, looks } = backWorld({ startHangs: true });
    expect(await moveBack("s", d)).toBe(false);
    expect(looks()).toBe(24);
    expect(w.notices.at(-1)?.text).toBe("Couldn't move “Fix”: it did not start on this computer in time. It stays where it was.");
  });

  it("an unreachable host at the end is still a success that says the agent runs", async () => {
    const { w, d } = backWorld({ endFails: true });
    expect(await moveBack("s", d)).toBe(true);
    expect(w.calls.slice(-2)).toEqual(["start here true", "end 77"]);
    expect(w.notices.at(-1)).toMatchObject({
      text: "“Fix” is on this computer now. Its agent on Box still runs; the app stops it the next time Ondrel Code starts.",
      action: "Open",
    });
  });

  it("refuses before anything changes", async () => {
    const blocked = backWorld({ blocked: "The Host's transcript and this computer's have split." });
    await moveBack("s", blocked.d);
    expect(blocked.w.calls).toEqual([]);
    expect(blocked.w.notices.at(-1)!.text).toBe(
      "Couldn't move “Fix”: the Host's transcript and this computer's have split. It stays where it was.",
    );
    const parked = backWorld({ ran: false, liveThere: true });
    await moveBack("s", parked.d);
    expect(parked.w.notices.at(-1)!.text).toBe(
      "Couldn't move “Fix”: it still runs on the computer. Open it, and move it when its turn ends. It stays where it was.",
    );
    // A shell whose agent is gone there moves without transcript calls or a start.
    const shell = backWorld({ ran: false });
    Object.assign(shell.w.table.get("s")!, { kind: "shell", agent: undefined, claudeSessionId: undefined });
    expect(await moveBack("s", shell.d)).toBe(true);
    expect(shell.w.calls).toEqual(["moveBack", "mark", "place null", "end 77"]);
  });
});

describe("settling pending move-backs", () => {
  function settleWorld(o: {
    hosts: Array<{ alias: string; label?: string }> | null;
    fail: boolean;
    sessions?: MoveSession[];
    moving?: string[];
  }) {
    const w = world(o.sessions ?? []);
    const d: SettleDeps = {
      session: (id) => w.table.get(id) ?? null,
      moving: (id) => (o.moving ?? []).includes(id),
      unmark: async (id, at, forget) => void w.calls.push(`unmark ${id} ${at} ${forget}`),
      endMoved: async (h, id) => {
        w.calls.push(`end ${id}`);
        if (o.fail) throw new Error(`${h} did not answer`);
      },
      hosts: () => o.hosts,
      notice: (text, n) => void w.notices.push({ text, error: n.error, action: n.action?.label, run: n.action?.run }),
    };
    return { w, d };
  }

  it("clears a session that runs there again, leaves a moving one and ends the rest", async () => {
    const { w, d } = settleWorld({ hosts: [], fail: false, sessions: [sess({ id: "back", host: "box" })], moving: ["busy"] });
    await settlePending(
      [
        { host: "box", id: "back", at: 1 },
        { host: "box", id: "busy", at: 2 },
        { host: "box", id: "x", at: 3 },
      ],
      d,
    );
    expect(w.calls).toEqual(["unmark back 1 false", "end x"]);
    expect(w.notices).toEqual([]);
  });

  it("offers Try now for a known host, then says what it stopped", async () => {
    const hosts = [{ alias: "box", label: "Box" }];
    const { w, d } = settleWorld({ hosts, fail: true });
    await settlePending(
      [
        { host: "box", id: "a", at: 1 },
        { host: "box", id: "b", at: 2 },
      ],
      d,
    );
    expect(w.notices[0]).toMatchObject({
      text: "2 moved sessions still have agents running on Box. Ondrel Code could not stop them and tries again the next time the app starts.",
      error: true,
      action: "Try now",
    });
    const ok = settleWorld({ hosts, fail: false, sessions: [sess({ id: "a", name: "Fix" })] });
    await settlePending([{ host: "box", id: "a", at: 1 }], ok.d, true);
    expect(ok.w.notices[0]!.text).toBe("Ondrel Code stopped the agent of “Fix” on Box.");
  });

  it("offers Forget for a host that is no longer one of the computers", async () => {
    const { w, d } = settleWorld({ hosts: [{ alias: "other" }], fail: true });
    await settlePending([{ host: "gone", id: "a", at: 5 }], d);
    expect(w.notices[0]).toMatchObject({
      text: "A moved session may still have an agent on gone, no longer one of your computers. Ondrel Code can't stop it; Forget stops trying.",
      action: "Forget",
    });
    w.notices[0]!.run!();
    expect(w.calls.at(-1)).toBe("unmark a 5 true");
  });
});

describe("whether a host can take what moves", () => {
  // A host that is not ready takes nothing, a plain shell included.
  const box = { reachable: true, claude: null, ondrel: null, tmux: "/usr/bin/tmux", signed_in: "unknown", ready: false };
  const agentReady = { ...box, claude: "2.1.0", ondrel: "ondrel 3.12.17", signed_in: "signed_in" };
  it.each([
    ["no Claude Code, tmux there", box, "Claude Code is not installed on Box."],
    ["no tmux", { ...agentReady, tmux: null }, "tmux is not installed on Box."],
    ["unreachable", { ...box, reachable: false, error: "timed out\nmore" }, "Box cannot be reached: timed out\nmore"],
    ["no Ondrel", { ...box, claude: "2.1.0" }, "Ondrel is not installed on Box."],
    [
      "signed out",
      { ...box, claude: "2.1.0", ondrel: "ondrel 3.12.17", signed_in: "signed_out" },
      "Claude Code is not signed in on Box (Settings › Remote computers › Sign in).",
    ],
    ["not ready for another reason", agentReady, "Box is not ready."],
    ["ready", { ...box, ready: true }, null],
  ])("%s", (_, probe, want) => {
    expect(readinessProblem(probe, "Box")).toBe(want);
  });
});
