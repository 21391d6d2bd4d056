import type { Clock } from "../src/core/schedule";

// A clock whose time moves only when the test advances it.
export function fakeClock(start = 0) {
  let t = start;
  const timers: Array<{ at: number; fn: () => void; id: number }> = [];
  let next = 1;
  const clock: Clock = {
    now: () => t,
    setTimer: (fn, ms) => {
      const id = next++;
      timers.push({ at: t + Math.max(0, ms), fn, id });
      return id;
    },
    clearTimer: (id) => {
      const i = timers.findIndex((x) => x.id === id);
      if (i >= 0) timers.splice(i, 1);
    },
  };
  const advance = async (ms: number) => {
    const end = t + ms;
    for (;;) {
      timers.sort((a, b) => a.at - b.at || a.id - b.id);
      const first = timers[0];
      if (!first || first.at > end) break;
      timers.shift();
      t = first.at;
      first.fn();
      await Promise.resolve();
      await Promise.resolve();
    }
    t = end;
  };
  return { clock, advance, pending: () => timers.length };
}
