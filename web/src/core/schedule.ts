// Render scheduling and the intent guard: plain logic with injected clocks so
// that it runs anywhere.

export interface Clock {
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export const realClock: Clock = {
  now: () => performance.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export const IDLE_DELAY_MS = 1500;
export const SCROLL_QUIET_MS = 160;

// One render pass at once while the window is active; while it is idle,
// requests are coalesced into one pass 1.5 s later, which waits until the
// person has not scrolled for 160 ms.
export function renderScheduler(run: () => void, clock: Clock = realClock) {
  let idle = false;
  let timer: unknown = null;
  let lastScroll = -Infinity;

  const fire = () => {
    timer = null;
    const quietFor = clock.now() - lastScroll;
    if (quietFor < SCROLL_QUIET_MS) {
      timer = clock.setTimer(fire, SCROLL_QUIET_MS - quietFor);
      return;
    }
    run();
  };
  const cancel = () => {
    if (timer !== null) clock.clearTimer(timer);
    timer = null;
  };

  return {
    request(): void {
      if (!idle) {
        cancel();
        run();
      } else if (timer === null) {
        timer = clock.setTimer(fire, IDLE_DELAY_MS);
      }
    },
    setIdle(value: boolean): void {
      const was = idle;
      idle = value;
      if (was && !value) {
        cancel();
        run();
      }
    },
    markScroll(): void {
      lastScroll = clock.now();
    },
    scrolling(): boolean {
      return clock.now() - lastScroll < SCROLL_QUIET_MS;
    },
    get idle(): boolean {
      return idle;
    },
    get pending(): boolean {
      return timer !== null;
    },
  };
}

export interface Intent {
  time: number;
  location: string;
}

// Code that navigates after awaiting an answer records an intent first and
// moves only when nothing changed meanwhile.
export function intentTracker(opts: { now: () => number; location: () => string; blocked: () => boolean }) {
  let lastTyped = -Infinity;
  return {
    intent(): Intent {
      return { time: opts.now(), location: opts.location() };
    },
    typed(): void {
      lastTyped = opts.now();
    },
    mayMove(i: Intent | null | undefined): boolean {
      if (!i) return false;
      if (i.location !== opts.location()) return false;
      if (lastTyped > i.time) return false;
      return !opts.blocked();
    },
  };
}

export function locationKey(view: string, session: string | null, project: string | null, tab: string | null): string {
  return [view, session ?? "", project ?? "", tab ?? ""].join("|");
}

// The length of each frame longer than 50 ms, measured from one frame to
// the next. Frames stop while the window is hidden: the span from the last
// frame before `hidden` to the first after it is no frame.
export function longFrames(report: (ms: number) => void) {
  let last: number | null = null;
  return {
    frame(now: number): void {
      if (last !== null && now - last > 50) report(Math.round(now - last));
      last = now;
    },
    hidden(): void {
      last = null;
    },
  };
}
