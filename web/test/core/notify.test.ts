import { describe, expect, it } from "vitest";
import {
  batchNotice,
  desktopNoticeAllowed,
  inQuietHours,
  overlapNotice,
  placeToast,
  queenRegistrationText,
  readAskState,
  readQuiet,
  sessionNoticeRoute,
  NoticeBatch,
  type KeptChange,
} from "../../src/core/notify";

describe("desktop notices", () => {
  it.each([
    [{ on: false, permitted: true, ask: "accepted", offered: false }, "drop"],
    [{ on: true, permitted: true, ask: "declined", offered: true }, "send"],
    [{ on: true, permitted: false, ask: "unasked", offered: false }, "offer"],
    [{ on: true, permitted: false, ask: "unasked", offered: true }, "drop"],
    [{ on: true, permitted: false, ask: "declined", offered: false }, "drop"],
  ] as const)("%j → %s", (gate, want) => expect(desktopNoticeAllowed({ ...gate })).toBe(want));
  it("reads unknown ask states as unasked", () => expect(readAskState("maybe")).toBe("unasked"));
  it.each([
    [{ on: true }, 23 * 60, true],
    [{ on: true }, 6 * 60 + 59, true],
    [{ on: true }, 7 * 60, false],
    [{ on: true, from: "09:00", to: "17:00" }, 12 * 60, true],
    [{ on: true, from: "9:00", to: "17:00" }, 21 * 60, false],
    [{ on: true, from: "10:00", to: "10:00" }, 10 * 60, false],
    [{ on: true, start: "09:00", end: "17:00" }, 12 * 60, false],
    [{ on: true, from: "24:00", start: "09:00" }, 23 * 60, true],
    [{ on: false }, 23 * 60, false],
    ["on", 23 * 60, false],
  ])("quiet hours %j at minute %i → %s", (q, m, want) => expect(inQuietHours(readQuiet(q), m)).toBe(want));
  it("reads quiet hours from `from` and `to` alone", () => {
    expect(readQuiet({ on: true, start: "23:00", end: "06:00" })).toEqual({ on: true, from: "22:00", to: "07:00" });
    expect(readQuiet(undefined)).toEqual({ on: false, from: "22:00", to: "07:00" });
  });
  it("words batches", () => {
    expect(batchNotice([{ name: "Fix", state: "permission" }])).toEqual({ title: "Fix · Needs approval", body: "Ondrel" });
    const many = ["a", "b", "c", "d", "e", "f"].map((name) => ({ name, state: "done" as const }));
    expect(batchNotice(many)).toEqual({ title: "6 sessions finished", body: "a: done · b: done · c: done · d: done · 2 more" });
    expect(
      batchNotice([
        { name: "a", state: "done" },
        { name: "b", state: "error" },
      ]).title,
    ).toBe("2 sessions need you");
  });
  it("words the overlap notice", () => {
    expect(overlapNotice({ name: "Fix", file: "a.ts" })).toEqual({
      title: "Fix waits before an edit",
      body: "a.ts was changed by another session.",
    });
  });
});

describe("session notices", () => {
  const away = { on: true, onScreen: false, focusElsewhere: false, quiet: false, prio: 2, workedAway: true };
  it.each([
    ["an approval of a normal session waits for the batch", "permission", {}, "batch"],
    ["a question of a top-priority session goes at once", "input", { prio: 1 }, "now"],
    ["an error of a top-priority session is batched", "error", { prio: 1 }, "batch"],
    ["a limit", "limited", {}, "batch"],
    ["a finish after work while away", "done", {}, "batch"],
    ["a finish of work watched in the window", "done", { workedAway: false }, "drop"],
    ["working is no news", "working", {}, "drop"],
    ["idle is no news", "idle", {}, "drop"],
    ["notices off", "permission", { on: false, prio: 1 }, "drop"],
    ["the session is on screen", "permission", { onScreen: true, prio: 1 }, "drop"],
    ["focus on another session", "input", { focusElsewhere: true, prio: 1 }, "drop"],
    ["quiet hours keep a normal approval", "permission", { quiet: true }, "drop"],
    ["quiet hours keep a top-priority error", "error", { quiet: true, prio: 1 }, "drop"],
    ["quiet hours let a top-priority approval through", "permission", { quiet: true, prio: 1 }, "now"],
  ] as const)("%s", (_, state, facts, want) => expect(sessionNoticeRoute(state, { ...away, ...facts })).toBe(want));

  function world() {
    let t = 1_000_000;
    const timers: Array<{ at: number; fn: () => void; gone?: boolean }> = [];
    const sent: string[] = [];
    const state: Record<string, string> = {};
    let last = -Infinity;
    const batch = new NoticeBatch({
      clock: {
        now: () => t,
        setTimer: (fn, ms) => {
          const h = { at: t + ms, fn };
          timers.push(h);
          return h;
        },
        clearTimer: (h) => void ((h as { gone?: boolean }).gone = true),
      },
      lastSent: () => last,
      holds: (c) => state[c.id] === c.state,
      mayShow: () => true,
      send: (title, body) => {
        last = t;
        sent.push(`${title} | ${body}`);
      },
    });
    const advance = (ms: number) => {
      const end = t + ms;
      for (;;) {
        const next = timers.filter((x) => !x.gone && x.at <= end).sort((a, b) => a.at - b.at)[0];
        if (!next) break;
        next.gone = true;
        t = next.at;
        next.fn();
      }
      t = end;
    };
    const keep = (c: KeptChange) => {
      state[c.id] = c.state;
      batch.keep(c);
    };
    return { batch, sent, state, advance, keep, sentNow: () => (last = t) };
  }

  it("sends the batch 1.5 s after the first change, one change per session", () => {
    const w = world();
    w.keep({ id: "a", name: "Fix", state: "permission", text: "Bash  ls" });
    w.advance(1000);
    w.keep({ id: "a", name: "Fix", state: "input", text: "Which one?" });
    w.advance(499);
    expect(w.sent).toEqual([]);
    w.advance(1);
    expect(w.sent).toEqual(["Fix · Needs your answer | Which one?"]);
  });

  it("waits 120 s after the last notice, then leaves out what no longer holds", () => {
    const w = world();
    w.keep({ id: "a", name: "Fix", state: "done", text: "" });
    w.keep({ id: "b", name: "Docs", state: "error", text: "Timed out" });
    w.keep({ id: "c", name: "Lint", state: "limited" });
    w.advance(1500);
    expect(w.sent).toEqual(["3 sessions need you | Fix: done · Docs: error · Lint: limited"]);
    w.keep({ id: "a", name: "Fix", state: "done", text: "All green" });
    w.keep({ id: "b", name: "Docs", state: "done" });
    w.advance(60_000);
    // A notice sent at once meanwhile moves the batch on: re-checked when due.
    w.sentNow();
    w.advance(60_000);
    expect(w.sent.length).toBe(1);
    w.state.b = "working";
    w.advance(60_000);
    expect(w.sent).toEqual(["3 sessions need you | Fix: done · Docs: error · Lint: limited", "Fix · Done | All green"]);
  });
});

describe("registration toast", () => {
  it.each([
    [{ state: "ok" }, null],
    [
      { state: "failed", host: null, why: null, retry_s: null },
      "Orchestrator not registered with Ondrel on this computer: no reason given",
    ],
    [
      { state: "unsupported", host: "box", why: "old tool", retry_s: 30 },
      "Orchestrator not registered with Ondrel on box: old tool (trying again in 30 s)",
    ],
  ])("%j", (p, want) => expect(queenRegistrationText(p)).toBe(want));
});

describe("toast placement", () => {
  const view = { w: 1000, h: 800 };
  const size = { w: 300, h: 40 };
  it("stays at its place when nothing covers it", () => {
    expect(placeToast(size, { x: 350, y: 14 }, [], view)).toEqual({ x: 350, y: 14 });
  });
  it("moves below a dialog that covers its place", () => {
    const pos = placeToast(size, { x: 350, y: 14 }, [{ x: 200, y: 0, w: 600, h: 300 }], view)!;
    expect(pos.y).toBeGreaterThan(300);
    expect(pos.x).toBe(350);
  });
  it("is held when no place is free", () => {
    expect(placeToast(size, { x: 350, y: 14 }, [{ x: 0, y: 0, w: 1000, h: 800 }], view)).toBeNull();
  });
});
