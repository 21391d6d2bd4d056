import { describe, expect, it } from "vitest";
import {
  type PaceDeps,
  type PaceSession,
  type PlanTask,
  type QueenState,
  Pacemaker,
  conwipGate,
  conwipLimits,
  holdText,
  interruptHung,
  normaliseConwip,
  paceMemoryDoc,
  paceMemoryOf,
  planScopeMatches,
  standingRepeatMin,
  taskMarks,
} from "../../../src/features/orchestrator/pacemaker";

const MIN = 60_000;
const task = (n: number, more: Partial<PlanTask> = {}): PlanTask => ({
  project: "web",
  root: "/w",
  number: n,
  title: `Task ${n}`,
  state: "open",
  live: false,
  labels: [],
  updated: 0,
  ...more,
});

describe("the work-in-progress gate", () => {
  it("closes at 20 and opens again only at 17 with the default limits", () => {
    const s = normaliseConwip(undefined);
    expect(conwipLimits(s)).toEqual({ cap: 20, low: 17 });
    const wip = (n: number) => Array.from({ length: n }, (_, i) => task(i, { state: "claimed", updated: 0 }));
    let closed = false;
    const seen: Array<[number, boolean]> = [];
    for (const n of [19, 20, 18, 17, 19]) {
      closed = conwipGate(wip(n), s, closed, 0).wipClosed;
      seen.push([n, closed]);
    }
    expect(seen).toEqual([
      [19, false],
      [20, true],
      [18, true],
      [17, false],
      [19, false],
    ]);
    expect(conwipGate(wip(18), s, true, 0).why).toBe("WIP 18 has not come down to 17 since it reached the cap of 20");
    expect(conwipGate(null, s, true, 0).closed).toBe(true);
    expect(conwipGate(wip(30), { ...s, off: true }, false, 0).closed).toBe(false);
  });

  it("closes while a result waits too long for review, and held tasks do not count", () => {
    const s = normaliseConwip({ reviewAgeMin: 60 });
    expect(conwipGate([task(1, { state: "submitted", updated: 0 })], s, false, 61 * MIN)).toMatchObject({
      closed: true,
      wipClosed: false,
      why: "a result has waited 61 min for review (limit 60 min)",
    });
    expect(conwipGate([task(1, { state: "submitted", updated: 0, labels: ["Hold"] })], s, false, 61 * MIN).closed).toBe(false);
  });

  it.each<[Partial<PlanTask>, object]>([
    [{ labels: ["blocked"] }, { held: true }],
    [{ labels: ["merge-ready"] }, { waits: "waits (merge-ready)" }],
    [{ title: "Parser (on hold until May)" }, { waits: "held in its title" }],
    [{ state: "submitted", verdict: "accept" }, { waits: "accepted, waits for its merge" }],
    [{ state: "submitted", verdict: "reject" }, { repair: true }],
    [{ title: "flake: t-12" }, { flake: true, repair: false }],
  ])("marks of %j", (more, want) => {
    expect(taskMarks(task(1, more))).toMatchObject(want);
  });
});

function world(over: Partial<PaceDeps> = {}) {
  const clock = { now: 0 };
  const queen: QueenState = { state: "idle" };
  const sessions: PaceSession[] = [];
  const tasks: PlanTask[] = [task(7), task(8)];
  const wakes: Array<[number, string]> = [];
  const interrupts: number[] = [];
  const logs: Array<[string, Record<string, unknown>]> = [];
  const deps: PaceDeps = {
    now: () => clock.now,
    tickMin: () => 20,
    conwip: () => normaliseConwip(undefined),
    conversations: () => [{ id: "c-1", title: "Release" }],
    queen: () => queen,
    sessions: () => sessions,
    slots: () => ({ usage: 0, share: 2, free: 2, global: 0, total: 8 }),
    tasks: () => tasks,
    inScope: () => true,
    scope: () => ({ projects: [], json: "{}" }),
    projects: () => [{ name: "web", root: "/w", shared: true, tasksKnown: true }],
    masterplan: () => false,
    otherProvider: () => true,
    hold: () => null,
    queued: () => false,
    wake: (_c, text) => void wakes.push([clock.now, text]),
    interrupt: () => void interrupts.push(clock.now),
    logbook: (kind, fields) => void logs.push([kind, fields]),
    save: () => undefined,
    ...over,
  };
  const pace = new Pacemaker(deps);
  const run = (minutes: number) => {
    for (let i = 0; i < minutes; i++) {
      clock.now += MIN;
      pace.loop();
    }
  };
  return { clock, queen, sessions, tasks, wakes, interrupts, logs, pace, run };
}

describe("the pacemaker", () => {
  it("re-wakes a plan left standing after 30, 60, 120, 240 and 240 minutes", () => {
    expect([1, 2, 3, 4, 5].map(standingRepeatMin)).toEqual([30, 60, 120, 240, 240]);
    const w = world();
    w.run(60 + 30 + 60 + 120 + 240 + 240 + 5);
    const gaps = w.wakes.slice(1).map(([t], i) => Math.round((t - w.wakes[i]![0]) / MIN));
    // Checks run every 20 minutes, so a repeat comes at the first check
    // at or after its delay.
    expect(gaps.slice(0, 5).map((g, i) => g >= [30, 60, 120, 240, 240][i]! && g < [30, 60, 120, 240, 240][i]! + 20)).toEqual([
      true,
      true,
      true,
      true,
      true,
    ]);
    expect(w.wakes[0]![1]).toMatch(
      /^- \*\*Plan tick\*\* \(“Release”, every 20 min\): 2 open items to start\.\n {2}Slots: 0 of 2 in use, 2 free/,
    );
    expect(w.wakes[0]![1]).not.toContain("Idle (idle:");
    expect(w.wakes[1]![1]).toContain("Idle (idle:1): 2 free slots and the plan items above stand");
    expect(w.logs.some(([k, f]) => k === "pacemaker.tick" && String(f.summary).includes("idle re-wake"))).toBe(true);
  });

  it("interrupts a conversation busy for 20 minutes without a new turn, once, and looks again 2 minutes later", () => {
    const w = world();
    w.queen.state = "working";
    w.queen.turnStart = 0;
    w.run(19);
    expect(w.interrupts).toEqual([]);
    w.run(60);
    expect(w.interrupts.length).toBeGreaterThanOrEqual(1);
    const first = w.interrupts[0]!;
    expect(first).toBeGreaterThanOrEqual(20 * MIN);
    expect(w.pace.dueAt("c-1")).toBeDefined();
    expect(w.logs.find(([k]) => k === "pacemaker.hung")![1].summary).toMatch(
      /^Release: busy \d+ min without a new turn or output; interrupted and resumed$/,
    );
    // New output moves the watch forward: no second interrupt within 20 minutes of it.
    const count = w.interrupts.length;
    w.queen.lastOutput = w.clock.now;
    w.run(19);
    expect(w.interrupts).toHaveLength(count);
    expect(w.wakes).toEqual([]);
  });

  it("a session that wants a look wakes the conversation; a busy one defers", () => {
    const w = world({ scope: () => null });
    w.tasks.length = 0;
    w.sessions.push({ key: "k1", name: "Parser fix", role: "Developer", state: "done", since: 0 });
    w.queen.state = "permission";
    expect(w.pace.tick("c-1")).toBe("deferred");
    w.queen.state = "idle";
    expect(w.pace.tick("c-1")).toBe("woke");
    expect(w.wakes[0]![1]).toContain("Your sessions (* wants a look): Parser fix (Developer) Done 0 min *.");
    w.clock.now += 15 * MIN;
    expect(w.pace.tick("c-1")).toBe("repeat");
    w.sessions[0]!.state = "working";
    w.sessions[0]!.since = w.clock.now;
    expect(w.pace.tick("c-1")).toBe("idle");
    expect(w.pace.tick("nope")).toBe("unknown");
  });

  it("asks about parked sessions after 60, 120, 240 and 240 minutes", () => {
    const w = world({ scope: () => null });
    w.tasks.length = 0;
    w.sessions.push({ key: "k1", name: "Parser fix", state: "done", since: 0, parked: true });
    const at: number[] = [];
    for (let m = 0; m < 60 + 120 + 240 + 240 + 1; m++) {
      if (w.pace.tick("c-1") === "woke") at.push(m);
      w.clock.now += MIN;
    }
    expect(at).toEqual([0, 60, 180, 420, 660]);
  });
});

describe("the plan scope", () => {
  const why = (logs: Array<[string, Record<string, unknown>]>) => String(logs.at(-1)![1].summary);

  it("asks a conversation without a scope to set one, twice, then only ever more rarely", () => {
    const w = world({ scope: () => null, inScope: () => false });
    expect(w.pace.tick("c-1")).toBe("woke");
    expect(w.wakes[0]![1]).toContain("): your plan scope needs you.");
    expect(w.wakes[0]![1]).toContain("Your plan scope is not set, so no plan item counts for you: set it now with cloud_budget");
    expect(w.pace.memory.asked["c-1"]!.n).toBe(1);
    w.clock.now += 31 * MIN;
    expect(w.pace.tick("c-1")).toBe("woke");
    expect(w.pace.memory.asked["c-1"]!.n).toBe(2);
    w.clock.now += 31 * MIN;
    expect(w.pace.tick("c-1")).toBe("idle");
    expect(why(w.logs)).toMatch(/^Release: no wake: no plan scope; asked enough for now; .*, no plan scope$/);
    // The main conversation is not asked while it never had a scope.
    const main = world({ scope: () => null, inScope: () => false, conversations: () => [{ id: "cloud", title: "General" }] });
    expect(main.pace.tick("cloud")).toBe("idle");
  });

  it("says once that a scope naming a project that is not shared here cannot match", () => {
    const w = world({ scope: () => ({ projects: ["mobile"], json: '{"projects":["mobile"]}' }), inScope: () => false });
    expect(w.pace.tick("c-1")).toBe("woke");
    expect(w.wakes[0]![1]).toContain("Your plan scope names “mobile”, which is not a project shared with a vault here");
    w.clock.now += 31 * MIN;
    expect(w.pace.tick("c-1")).toBe("idle");
    expect(why(w.logs)).toContain("no wake: its plan scope cannot match; asked once");
  });

  it("asks about an empty plan twice, then waits four hours", () => {
    const w = world({ scope: () => ({ projects: ["web"], json: '{"projects":["web"]}' }), inScope: () => false });
    const outcomes: string[] = [];
    for (let i = 0; i < 3; i++) {
      outcomes.push(w.pace.tick("c-1"));
      w.clock.now += 31 * MIN;
    }
    expect(outcomes).toEqual(["woke", "woke", "idle"]);
    expect(w.wakes[0]![1]).toContain("Your plan scope has no open tasks (none open, in review or orphaned)");
    expect(why(w.logs)).toContain("no wake: no open task in its plan scope; asked enough for now");
    w.clock.now += 240 * MIN;
    expect(w.pace.tick("c-1")).toBe("woke");
  });

  it("counts a scope whose tasks are all claimed and worked on as empty, but not one with an orphan", () => {
    const scope = () => ({ projects: ["web"], json: '{"projects":["web"]}' });
    const live = world({ scope });
    live.tasks.splice(0, 2, task(7, { state: "claimed", live: true }));
    expect(live.pace.tick("c-1")).toBe("woke");
    expect(live.wakes[0]![1]).toContain("Your plan scope has no open tasks");
    const orphan = world({ scope });
    orphan.tasks.splice(0, 2, task(7, { state: "claimed", live: false }));
    orphan.pace.tick("c-1");
    expect(orphan.wakes[0]?.[1] ?? "").not.toContain("Your plan scope has no open tasks");
  });

  it("leaves the plan out of a conversation the person has not turned on", () => {
    const w = world({ hold: () => "on hold (scheduled checks off)", inScope: () => false });
    expect(w.pace.tick("c-1")).toBe("idle");
    expect(why(w.logs)).toMatch(/^Release: no wake: on hold \(scheduled checks off\); woken only by mail, the person or its own sessions;/);
    w.sessions.push({ key: "k1", name: "Parser fix", state: "done", since: 0 });
    expect(w.pace.tick("c-1")).toBe("woke");
    expect(w.wakes[0]![1]).toContain("You are on hold (scheduled checks off): plan items are left out");
    expect(w.wakes[0]![1]).not.toContain("Next open items");
  });

  it.each([
    [{ hold: null, on: true }, null],
    [{ hold: null, on: false }, "on hold (scheduled checks off)"],
    [{ hold: {}, on: false }, "on hold"],
    [
      { hold: { until: "2027-01-05T00:00:00.000Z", reason: "waits for the release" }, on: true },
      "on hold until 2027-01-05T00:00:00.000Z (waits for the release)",
    ],
  ])("hold %j reads %j", (o, text) => {
    expect(holdText(o)).toBe(text);
  });

  it.each<[object, Partial<PlanTask>, boolean]>([
    [{}, {}, true],
    [{ projects: ["WEB "] }, {}, true],
    [{ projects: ["/w"] }, {}, true],
    [{ projects: ["mobile"] }, {}, false],
    [{ labels: ["ui"] }, { labels: ["UI"] }, true],
    [{ prefixes: ["MP-3"] }, { title: "mp-3: parser" }, true],
    [{ tasks: [7] }, { number: 7 }, true],
    [{ projects: ["web"], tasks: [8] }, { number: 7 }, false],
  ])("scope %j matches %j: %s", (scope, more, want) => {
    expect(planScopeMatches(scope, task(7, more))).toBe(want);
  });
});

describe("reading the scope's projects again", () => {
  it("reads them once per due time, within the minute before the check", () => {
    const read: string[][] = [];
    const w = world({ scope: () => ({ projects: ["web"], json: "{}" }), refresh: (p) => void read.push(p) });
    w.run(31);
    // The first check is due at minute 11, the next one 20 minutes later.
    expect(read).toEqual([["web"], ["web"]]);
  });
});

describe("limited sessions in the wake", () => {
  const limited = (): PaceSession => ({
    key: "k1",
    name: "Parser fix",
    state: "working",
    since: 0,
    limited: true,
    limitUntil: 90 * MIN,
    limitProvider: "anthropic",
  });

  it("lists them, and says what to do the first time that set of limits is seen", () => {
    const w = world();
    w.sessions.push(limited());
    expect(w.pace.tick("c-1")).toBe("woke");
    expect(w.wakes[0]![1]).toContain(
      "Limited (their plan's limit, no slot held, each continues by itself): Parser fix (anthropic, in 1 h 30 min). Do not wait on them: start other work on an agent of another provider;",
    );
    w.clock.now += 31 * MIN;
    w.tasks.push(task(9));
    expect(w.pace.tick("c-1")).toBe("woke");
    expect(w.wakes[1]![1]).toContain("Parser fix (anthropic, in 59 min).\n");
  });

  it("names the reset time when no agent of another provider is set up", () => {
    const w = world({ otherProvider: () => false });
    w.sessions.push(limited());
    w.pace.tick("c-1");
    const at = new Date(90 * MIN);
    const hhmm = `${String(at.getHours()).padStart(2, "0")}:${String(at.getMinutes()).padStart(2, "0")}`;
    expect(w.wakes[0]![1]).toContain(`No agent of another provider is set up: wait until ${hhmm}; a start on a limited provider`);
  });
});

describe("interrupting a hung conversation", () => {
  const run = async (session: Record<string, unknown> | null, frozen: boolean | Error) => {
    const did: string[] = [];
    interruptHung(session, () => did.push("flush"), {
      cancel: async (id) => did.push(`cancel ${id}`),
      type: async (id, text) => did.push(`type ${id} ${JSON.stringify(text)}`),
      frozen: async (host, id) => {
        did.push(`frozen? ${host} ${id}`);
        if (frozen instanceof Error) throw frozen;
        return frozen;
      },
      later: (fn, ms) => {
        did.push(`after ${ms}`);
        fn();
      },
    });
    await new Promise((r) => setTimeout(r, 0));
    return did;
  };

  it.each([
    ["here: Escape in her terminal", { id: "q1" }, false, ['type q1 "\\u001b"', "after 1500", "flush"]],
    ["here, named as local", { id: "q1", host: "local" }, true, ['type q1 "\\u001b"', "after 1500", "flush"]],
    ["an ACP agent: its turn is cancelled", { id: "q1", acp: true, host: "box" }, false, ["cancel q1", "after 1500", "flush"]],
    ["on a host with a still screen", { id: "q1", host: "box" }, true, ["frozen? box q1", "after 1500", "flush"]],
    ["on a host whose screen moves", { id: "q1", host: "box" }, false, ["frozen? box q1"]],
    ["on a host that cannot be asked", { id: "q1", host: "box" }, new Error("offline"), ["frozen? box q1"]],
    ["without a session", null, false, []],
  ] as Array<[string, Record<string, unknown> | null, boolean | Error, string[]]>)("%s", async (_, session, frozen, want) => {
    expect(await run(session, frozen)).toEqual(want);
  });
});

describe("the stored pace memory", () => {
  const now = 1000 * MIN;
  it("drops each bad entry on its own and keeps a conversation's 32 newest fingerprints", () => {
    const many = Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`fp${i}`, { at: i, n: 1, keys: ["k"] }]));
    const m = paceMemoryOf(
      {
        scoped: ["c-1", 7],
        asked: { "c-1": { n: 0, at: 5 }, "c-2": { n: 70, at: now + MIN }, "c-3": null },
        held: { cloud: null, "c-1": { a: { at: "soon", n: 2, keys: [] }, b: { at: 3, n: 0, keys: [] }, c: { at: 4, n: 2 } }, "c-2": many },
        seen: "broken",
        conwip: { closed: "yes" },
      },
      now,
    );
    expect(m.scoped).toEqual(["c-1"]);
    expect(m.asked).toEqual({ "c-2": { n: 64, at: now } });
    expect(m.held["c-1"]).toEqual({ c: { at: 4, n: 2, keys: [] } });
    expect(Object.keys(m.held["c-2"]!)).toHaveLength(32);
    expect(m.held["c-2"]!.fp0).toBeUndefined();
    expect(m.seen).toEqual({});
    expect(m.conwip.closed).toBe(false);
  });

  it("is written without the maps that are empty and without an open gate", () => {
    expect(paceMemoryDoc(paceMemoryOf(undefined, now))).toEqual({ scoped: [], asked: {}, held: {} });
    const m = paceMemoryOf({ seen: { cloud: { f: { at: 1, n: 1, states: { s: "idle" } } } }, conwip: { closed: true } }, now);
    expect(paceMemoryDoc(m)).toMatchObject({ seen: { cloud: { f: { at: 1, n: 1, states: { s: "idle" } } } }, conwip: { closed: true } });
  });
});
