import { describe, expect, it } from "vitest";
import {
  batchNotice,
  desktopNoticeAllowed,
  inQuietHours,
  overlapNotice,
  placeToast,
  queenRegistrationText,
  readAskState,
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
    [{ on: true, start: "09:00", end: "17:00" }, 12 * 60, true],
    [{ on: true, start: "9:00", end: "17:00" }, 21 * 60, false],
    [{ on: true, start: "10:00", end: "10:00" }, 10 * 60, false],
    [{ on: false }, 23 * 60, false],
  ])("quiet hours %j at minute %i → %s", (q, m, want) => expect(inQuietHours(q, m)).toBe(want));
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

describe("registration toast", () => {
  it.each([
    [{ state: "ok" }, null],
    [{ state: "failed", host: null, why: "", retry_s: null }, "Orchestrator not registered with Ondrel on this computer: no reason given"],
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
