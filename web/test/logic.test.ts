import { describe, expect, it, vi } from "vitest";
import { topPage, windowTitle, titleGroupText } from "../src/lib/nav";
import { batchNotice, desktopNoticeAllowed, inQuietHours, overlapNotice, placeToast, queenRegistrationText, readAskState } from "../src/lib/notify";
import { intentTracker, renderScheduler, type Clock } from "../src/lib/schedule";
import { changeSender, dataThemeFor, groundLightFor, nativeThemeFor, normalizeChoice } from "../src/lib/theme";

function fakeClock() {
  let t = 0;
  const timers: Array<{ at: number; fn: () => void; id: number }> = [];
  let next = 1;
  const clock: Clock = {
    now: () => t,
    setTimer: (fn, ms) => {
      const id = next++;
      timers.push({ at: t + ms, fn, id });
      return id;
    },
    clearTimer: (id) => {
      const i = timers.findIndex((x) => x.id === id);
      if (i >= 0) timers.splice(i, 1);
    },
  };
  const advance = (ms: number) => {
    const end = t + ms;
    for (;;) {
      timers.sort((a, b) => a.at - b.at);
      const first = timers[0];
      if (!first || first.at > end) break;
      timers.shift();
      t = first.at;
      first.fn();
    }
    t = end;
  };
  return { clock, advance };
}

describe("render scheduler", () => {
  it("runs at once while active", () => {
    const run = vi.fn();
    const s = renderScheduler(run, fakeClock().clock);
    s.request();
    s.request();
    expect(run).toHaveBeenCalledTimes(2);
  });
  it("coalesces requests while idle into one pass 1.5 s later", () => {
    const { clock, advance } = fakeClock();
    const run = vi.fn();
    const s = renderScheduler(run, clock);
    s.setIdle(true);
    s.request();
    s.request();
    advance(1499);
    expect(run).not.toHaveBeenCalled();
    advance(1);
    expect(run).toHaveBeenCalledTimes(1);
  });
  it("waits for scrolling to stop, and runs at once on focus", () => {
    const { clock, advance } = fakeClock();
    const run = vi.fn();
    const s = renderScheduler(run, clock);
    s.setIdle(true);
    s.request();
    advance(1450);
    s.markScroll();
    advance(100);
    expect(run).not.toHaveBeenCalled();
    advance(60);
    expect(run).toHaveBeenCalledTimes(1);
    s.request();
    s.setIdle(false);
    expect(run).toHaveBeenCalledTimes(2);
    advance(5000);
    expect(run).toHaveBeenCalledTimes(2);
  });
});

describe("intent guard", () => {
  it("moves only when nothing changed", () => {
    let t = 0;
    let loc = "overview|||sessions";
    let blocked = false;
    const it = intentTracker({ now: () => t, location: () => loc, blocked: () => blocked });
    const a = it.intent();
    t = 5;
    expect(it.mayMove(a)).toBe(true);
    loc = "session|s1||sessions";
    expect(it.mayMove(a)).toBe(false);
    const b = it.intent();
    t = 6;
    it.typed();
    expect(it.mayMove(b)).toBe(false);
    t = 7;
    const c = it.intent();
    blocked = true;
    expect(it.mayMove(c)).toBe(false);
    blocked = false;
    expect(it.mayMove(c)).toBe(true);
    expect(it.mayMove(null)).toBe(false);
  });
});

describe("theme", () => {
  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["system", "auto"],
    ["Light", "auto"],
    ["DARK", "auto"],
    [null, "auto"],
  ])("stored %j gives data-theme %s", (stored, want) => expect(dataThemeFor(normalizeChoice(stored))).toBe(want));
  it("decides the native theme and the ground", () => {
    expect(nativeThemeFor("auto")).toBeNull();
    expect(nativeThemeFor("dark")).toBe("dark");
    expect(groundLightFor("auto", true)).toBe(true);
    expect(groundLightFor("auto", false)).toBe(false);
    expect(groundLightFor("dark", true)).toBe(false);
    expect(groundLightFor("light", false)).toBe(true);
  });
  it("sends a value only when it changed, and again after a failure", async () => {
    const sent: boolean[] = [];
    let fail = false;
    const send = changeSender<boolean>((v) => {
      sent.push(v);
      return fail ? Promise.reject(new Error("no")) : Promise.resolve();
    });
    send(true);
    send(true);
    send(false);
    send(true);
    expect(sent).toEqual([true, false, true]);
    fail = true;
    send(false);
    await Promise.resolve();
    await Promise.resolve();
    fail = false;
    send(false);
    expect(sent).toEqual([true, false, true, false, false]);
  });
});

describe("titles", () => {
  it("words the window title", () => {
    expect(windowTitle({ view: "overview" })).toBe("Ondrel Code — Sessions");
    expect(windowTitle({ view: "session", project: "shop", sessionTitle: "Fix login" })).toBe("Ondrel Code — shop — Fix login");
    expect(windowTitle({ view: "settings" })).toBe("Ondrel Code — Settings");
    expect(titleGroupText({ view: "overview" }, true)).toBe("Sessions");
    expect(titleGroupText({ view: "overview", project: "shop" }, false)).toBe("Ondrel Code — shop");
  });
  it("refuses a page that is not a top page", () => {
    expect(topPage("tasks").label).toBe("Tasks");
    expect(() => topPage("rules")).toThrow("side-nav: page-ia has no page rules");
  });
});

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
    expect(batchNotice([{ name: "a", state: "done" }, { name: "b", state: "error" }]).title).toBe("2 sessions need you");
  });
  it("words the overlap notice", () => {
    expect(overlapNotice({ name: "Fix", file: "a.ts" })).toEqual({ title: "Fix waits before an edit", body: "a.ts was changed by another session." });
  });
});

describe("registration toast", () => {
  it.each([
    [{ state: "ok" }, null],
    [{ state: "failed", host: null, why: "", retry_s: null }, "Orchestrator not registered with Ondrel on this computer: no reason given"],
    [{ state: "unsupported", host: "box", why: "old tool", retry_s: 30 }, "Orchestrator not registered with Ondrel on box: old tool (trying again in 30 s)"],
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
