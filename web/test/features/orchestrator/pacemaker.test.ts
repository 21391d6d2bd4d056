import { describe, expect, it } from "vitest";
import {
  type PaceDeps,
  type PaceSession,
  type PlanTask,
  type QueenState,
  Pacemaker,
  conwipGate,
  conwipLimits,
  normaliseConwip,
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

function world() {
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
    hold: () => null,
    queued: () => false,
    wake: (_c, text) => void wakes.push([clock.now, text]),
    interrupt: () => void interrupts.push(clock.now),
    logbook: (kind, fields) => void logs.push([kind, fields]),
    save: () => undefined,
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
    const w = world();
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
});
