import { describe, expect, it } from "vitest";

import {
  cleanupSummary,
  customUntil,
  DEFAULT_RULE,
  docText,
  doneRefusal,
  doneToast,
  emptyDoc,
  IDLE_MS,
  liveOf,
  markDone,
  newPassState,
  parseDoc,
  periodicPass,
  putBack,
  snooze,
  snoozePresets,
  snoozeRefusal,
  whenText,
  type CleanupOutcome,
  type Live,
} from "../../../src/features/lifecycle/logic";

const rec = (id: string, extra: Record<string, unknown> = {}) => ({ id, name: `n-${id}`, cwd: `/p/${id}`, ...extra });
const live = (id: string, extra: Partial<Live> = {}): Live => ({ id, name: `n-${id}`, state: "running", ...extra });
const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

describe("the lifecycle document", () => {
  it("keeps what reads and drops what does not", () => {
    const doc = parseDoc(
      JSON.stringify({
        v: 1,
        done: [
          { id: "a", rec: rec("a"), at: 5, why: "weird", own: [1], cleaned: true },
          { id: "b", rec: { id: "b", name: "x" }, at: 5 },
          { id: "c", rec: rec("c"), at: "late" },
        ],
        snoozed: { s: { rec: rec("s"), until: 9 }, t: { rec: rec("t") } },
        back: { s: 3, x: "no" },
        rules: { "/p": { worktree: "keep", branch: "other", ports: "free" } },
        active: { a: 1, b: null },
      }),
    );
    expect(doc.done.map((e) => [e.id, e.why, e.cleaned])).toEqual([["a", "hand", true]]);
    expect(doc.snoozed.s).toMatchObject({ id: "s", at: 9, until: 9 });
    expect(doc.snoozed.t).toBeUndefined();
    expect(doc.back).toEqual({ s: 3 });
    expect(doc.active).toEqual({ a: 1 });
    expect(doc.rules["/p"]).toEqual({ worktree: "keep", branch: "merged", ports: "free" });
    for (const bad of ["", "{", '{"v":2,"done":[]}', "[]"]) expect(parseDoc(bad)).toEqual(emptyDoc());
  });

  it("never saves the process lists and keeps at most 200 done entries, newest first", () => {
    const doc = emptyDoc();
    for (let i = 0; i < 201; i++) markDone(doc, rec(`s${i}`), "hand", [i], i);
    expect(doc.done).toHaveLength(200);
    expect(doc.done[0]!.id).toBe("s200");
    expect(doc.done.at(-1)!.id).toBe("s1");
    expect(docText(doc)).not.toContain('"own"');
    const first = doc.done.shift()!;
    putBack(doc, first);
    expect(doc.done[0]!.id).toBe("s200");
  });
});

describe("refusals by hand", () => {
  const list = [live("a"), live("w", { state: "working" }), live("q", { state: "input" }), live("b", { busy: true })];
  it.each([
    ["a", null, null, null],
    // Work left going in the background is no refusal by hand.
    ["b", null, null, null],
    ["w", null, "It is working; stop it or mark it done when it is finished.", "It is working; snooze it when it stops."],
    ["q", null, "It waits for your answer; answer it first.", "It waits for your answer; answer it first."],
    // Her own session is not in the live list, yet she is refused by name.
    ["her", { id: "her", name: "Orchestrator", queen: true }, "The Orchestrator is not marked done.", "The Orchestrator is not snoozed."],
  ])("%s", (id, stored, done, snoozed) => {
    const s = liveOf(list, id, stored);
    expect(s && doneRefusal(s)).toBe(done);
    expect(s && snoozeRefusal(s)).toBe(snoozed);
  });
  it("knows no other session outside the list", () => {
    expect(liveOf(list, "gone", { id: "gone", name: "x" })).toBeUndefined();
    expect(liveOf(list, "gone", null)).toBeUndefined();
  });
});

describe("the periodic pass", () => {
  // Passes every 10 minutes (a gap of exactly 10 minutes is not time away)
  // from t0 to `until`, with an optional sleep of the computer on the way.
  function run(until: number, sleep?: { at: number; ms: number }) {
    const doc = emptyDoc();
    const st = newPassState();
    let out = periodicPass(doc, [live("a")], 0, st, new Set());
    let slept = 0;
    for (let t = 10 * MIN; t <= until; t += 10 * MIN) {
      if (sleep && !slept && t >= sleep.at) slept = sleep.ms;
      out = periodicPass(doc, [live("a")], t + slept, st, new Set());
    }
    return out.idle.map((s) => s.id);
  }

  it("marks a session done after 7 days without activity, not counting time away", () => {
    expect(run(6 * DAY + 23 * HOUR)).toEqual([]);
    expect(run(6 * DAY + 23 * HOUR, { at: 3 * DAY, ms: 2 * DAY })).toEqual([]);
    expect(run(IDLE_MS)).toEqual(["a"]);
  });

  it("takes idle and merge-checked sessions once settled, never the Orchestrator or a busy one", () => {
    const doc = emptyDoc();
    const st = newPassState();
    const t0 = 500 * DAY;
    doc.ran = t0;
    doc.active = { a: t0 - IDLE_MS, q: t0 - IDLE_MS, w: t0 - IDLE_MS, b: t0 - IDLE_MS };
    const sessions = [
      live("a", { branch: "fa" }),
      live("q", { queen: true }),
      live("w", { state: "working", branch: "fw" }),
      live("s", { state: "starting" }),
      live("b", { branch: "fb" }),
    ];
    let out = periodicPass(doc, sessions, t0, st, new Set());
    expect(out.idle).toEqual([]); // not settled: a session is starting
    expect(doc.active.w).toBe(t0); // busy: its stamp is refreshed
    out = periodicPass(doc, sessions, t0 + 5 * MIN, st, new Set());
    expect(out.idle).toEqual([]);
    // Starting for 30 minutes still settles.
    for (let t = t0 + 10 * MIN; t <= t0 + 30 * MIN; t += 5 * MIN) out = periodicPass(doc, sessions, t, st, new Set(["b"]));
    expect(out.idle.map((s) => s.id)).toEqual(["a"]);
    expect(out.mergeCheck).toBeNull(); // a is idle, b taken, w busy
  });

  it("counts a starting session as busy only once settled, and wards never idle", () => {
    const doc = emptyDoc();
    const st = newPassState();
    const t0 = 500 * DAY;
    doc.ran = t0;
    doc.active = { s: t0 - 2 * DAY, w: t0 - IDLE_MS };
    const sessions = [live("s", { state: "starting" }), live("w", { ward: true })];
    periodicPass(doc, sessions, t0, st, new Set());
    expect(doc.active.s).toBe(t0 - 2 * DAY); // kept sessions re-attaching do not restart the idle clock
    let out = periodicPass(doc, sessions, t0 + 30 * MIN, st, new Set());
    expect(st.settled).toBe(true);
    expect(doc.active.s).toBe(t0 + 30 * MIN); // still starting once settled: busy
    expect(out.idle).toEqual([]);
    out = periodicPass(doc, sessions, t0 + 40 * MIN, st, new Set());
    expect(out.idle).toEqual([]);
  });

  it('asks for "ran" to be saved every 5 minutes', () => {
    const doc = emptyDoc();
    const st = newPassState();
    const saved = [0, 30_000, 60_000, 5 * MIN, 5 * MIN + 30_000, 10 * MIN].map((t) => periodicPass(doc, [], t, st, new Set()).changed);
    expect(saved).toEqual([true, false, false, true, false, true]);
    expect(doc.ran).toBe(10 * MIN);
  });

  it("brings due snoozes back earliest first", () => {
    const doc = emptyDoc();
    snooze(doc, rec("late"), 200, 0);
    snooze(doc, rec("early"), 100, 0);
    snooze(doc, rec("later"), 10_000, 0);
    const out = periodicPass(doc, [], 300, newPassState(), new Set());
    expect(out.due.map((e) => e.id)).toEqual(["early", "late"]);
    expect(Object.keys(doc.snoozed)).toEqual(["later"]);
    expect(doc.back).toEqual({ early: 300, late: 300 });
  });
});

describe("clean-up summaries and toasts", () => {
  const base: CleanupOutcome = {
    freed: [],
    ports_note: "",
    removed: false,
    branch: "",
    branch_kept: false,
    kept: "",
    main: "",
    tip: "",
    made: "",
  };
  const free = { ...DEFAULT_RULE, ports: "free" as const };
  it.each([
    [{ removed: true, branch: "feat", freed: [{ pid: 4, ports: [8000] }] }, free, "Worktree and feat removed; freed port 8000"],
    [
      { removed: true, branch: "feat", branch_kept: true, freed: [{ pid: 4, ports: [1, 2] }] },
      free,
      "Worktree removed, feat kept; freed ports 1, 2",
    ],
    [
      { kept: "it is the main checkout", ports_note: "the worktree was kept" },
      free,
      "Worktree kept: it is the main checkout; ports not freed: the worktree was kept",
    ],
    [
      {
        freed: [
          { pid: 1, ports: [] },
          { pid: 2, ports: [] },
        ],
      },
      { ...DEFAULT_RULE, worktree: "keep" as const },
      "Worktree kept; stopped 2 listeners",
    ],
    [{ ports_note: "x" }, DEFAULT_RULE, ""],
  ])("%j", (o, rule, text) => expect(cleanupSummary({ ...base, ...o }, rule)).toBe(text));

  it("words the done toast by reason and names", () => {
    expect(doneToast([{ name: "A", why: "hand" }])).toBe("A is done. Restore it any time from Done and snoozed.");
    expect(doneToast([{ name: "A", why: "merged" }])).toBe("A is done: its branch is merged. Restore it any time from Done and snoozed.");
    expect(doneToast(["A", "B", "C", "D"].map((name) => ({ name, why: "merged" as const })))).toBe(
      "4 sessions are done: their branches are merged (A, B and 2 more). Restore them any time from Done and snoozed.",
    );
    expect(
      doneToast([
        { name: "A", why: "idle" },
        { name: "B", why: "merged" },
      ]),
    ).toBe("2 sessions are done: by the project rules (A and B). Restore them any time from Done and snoozed.");
  });
});

describe("snooze times", () => {
  const monday10 = new Date(2026, 11, 14, 10, 0).getTime();
  it("offers the presets from now", () => {
    const p = snoozePresets(monday10);
    expect(p.map((x) => x.label)).toEqual(["In 1 hour", "This evening", "Tomorrow", "Next week"]);
    expect(new Date(p[3]!.until).getDate()).toBe(21); // a full week ahead on a Monday
    const late = snoozePresets(new Date(2026, 11, 16, 17, 30).getTime());
    expect(late.map((x) => x.label)).not.toContain("This evening");
    expect(new Date(late.at(-1)!.until)).toEqual(new Date(2026, 11, 21, 9, 0));
  });

  it("checks the custom time", () => {
    expect(customUntil(0, "9:5", monday10)).toBe("Enter a time such as 14:30.");
    expect(customUntil(0, "24:00", monday10)).toBe("Enter a time such as 14:30.");
    expect(customUntil(1, " 14:30", monday10)).toBe("Enter a time such as 14:30.");
    expect(customUntil(null, "14:30", monday10)).toBe("Pick a day.");
    expect(customUntil(0, "10:00", monday10)).toBe("Pick a time later than now.");
    expect(customUntil(1, "7:05", monday10)).toBe(new Date(2026, 11, 15, 7, 5).getTime());
  });

  it("writes times by how far away they are", () => {
    expect(whenText(new Date(2026, 11, 14, 18, 0).getTime(), monday10)).toBe("18:00");
    expect(whenText(new Date(2026, 11, 15, 9, 0).getTime(), monday10)).toBe("tomorrow 09:00");
    expect(whenText(new Date(2026, 11, 18, 9, 0).getTime(), monday10)).toBe("Fri 09:00");
    expect(whenText(new Date(2026, 11, 21, 9, 0).getTime(), monday10)).toBe("Mon 21 Dec 09:00");
  });
});
