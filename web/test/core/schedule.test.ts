import { describe, expect, it, vi } from "vitest";
import { intentTracker, longFrames, renderScheduler, type Clock } from "../../src/core/schedule";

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
    // The key that started the work, at the moment of the intent, is not
    // typing after it.
    t = 7;
    it.typed();
    const c = it.intent();
    blocked = true;
    expect(it.mayMove(c)).toBe(false);
    blocked = false;
    expect(it.mayMove(c)).toBe(true);
    expect(it.mayMove(null)).toBe(false);
  });
});

describe("long frames", () => {
  it("reports frames over 50 ms, never the span the window was hidden", () => {
    const seen: number[] = [];
    const f = longFrames((ms) => seen.push(ms));
    for (const t of [0, 16, 66, 116.6, 200]) f.frame(t);
    f.hidden();
    f.frame(60_000);
    f.frame(60_016);
    f.frame(60_100);
    expect(seen).toEqual([51, 83, 84]);
  });
});
