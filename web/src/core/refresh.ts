// Periodic refreshes through one timer for the whole page, and the page's
// side of the companion service's live-change channel. Plain logic with an
// injected clock.
import type { Clock } from "./schedule";

export type HiddenPolicy = "run" | "pause" | number;

export interface JobOpts {
  hidden?: HiddenPolicy;
  when?: () => boolean;
  first?: number;
}

export interface JobHandle {
  kick(): void;
  stop(): void;
}

interface Job {
  name: string;
  interval: number | (() => number);
  work: () => unknown;
  hidden: HiddenPolicy;
  when?: () => boolean;
  last: number;
  busy: boolean;
  again: boolean;
  stopped: boolean;
  runs: number;
  skips: number;
}

const MIN_INTERVAL = 50;
const RECHECK_MS = 1000;

export function refreshScheduler(clock: Clock) {
  const jobs: Job[] = [];
  let hidden = false;
  let armedAt: number | null = null;
  let timer: unknown = null;
  let generation = 0;

  const intervalOf = (j: Job) => Math.max(MIN_INTERVAL, typeof j.interval === "function" ? j.interval() : j.interval);
  const effective = (j: Job): number => {
    const base = intervalOf(j);
    if (!hidden || j.hidden === "run") return base;
    if (j.hidden === "pause") return Infinity;
    return Math.max(base, j.hidden);
  };
  const pausedNow = (j: Job) => hidden && j.hidden === "pause";
  // While hidden, a job with a hidden interval runs no sooner than that,
  // kicked or not.
  const heldNow = (j: Job) => hidden && typeof j.hidden === "number" && clock.now() - j.last < effective(j);

  function run(j: Job): void {
    if (j.busy) {
      j.again = true;
      return;
    }
    j.busy = true;
    j.again = false;
    j.last = clock.now();
    j.runs++;
    let result: unknown;
    try {
      result = j.work();
    } catch {
      result = undefined;
    }
    const finish = () => {
      j.busy = false;
      if (j.again && !j.stopped) {
        j.again = false;
        if (!pausedNow(j) && !heldNow(j) && (!j.when || j.when())) {
          run(j);
          return;
        }
      }
      arm();
    };
    if (result && typeof (result as Promise<unknown>).then === "function") (result as Promise<unknown>).then(finish, finish);
    else finish();
  }

  function arm(): void {
    let due = Infinity;
    for (const j of jobs) {
      if (j.stopped || j.busy) continue;
      const e = effective(j);
      if (!Number.isFinite(e)) continue;
      due = Math.min(due, j.last + e);
    }
    const next = Number.isFinite(due) ? Math.max(due, clock.now()) : null;
    if (next === armedAt) return;
    if (timer !== null) clock.clearTimer(timer);
    timer = null;
    armedAt = next;
    if (next === null) return;
    const mine = ++generation;
    timer = clock.setTimer(() => {
      if (mine !== generation) return;
      timer = null;
      armedAt = null;
      tick();
    }, next - clock.now());
  }

  function tick(): void {
    const now = clock.now();
    for (const j of [...jobs]) {
      if (j.stopped || j.busy) continue;
      const e = effective(j);
      if (!Number.isFinite(e) || j.last + e > now) continue;
      if (j.when && !j.when()) {
        j.skips++;
        // Checked again after a second (or its interval, when shorter).
        j.last = now - e + Math.min(RECHECK_MS, e);
        continue;
      }
      run(j);
    }
    arm();
  }

  return {
    every(name: string, interval: number | (() => number), work: () => unknown, opts: JobOpts = {}): JobHandle {
      const j: Job = {
        name,
        interval,
        work,
        hidden: opts.hidden ?? "pause",
        when: opts.when,
        last: 0,
        busy: false,
        again: false,
        stopped: false,
        runs: 0,
        skips: 0,
      };
      const iv = intervalOf(j);
      j.last = clock.now() - iv + (opts.first ?? iv);
      jobs.push(j);
      arm();
      return {
        kick(): void {
          if (j.stopped || pausedNow(j) || (j.when && !j.when())) {
            j.last = -Infinity;
            arm();
            return;
          }
          if (heldNow(j)) {
            arm();
            return;
          }
          run(j);
        },
        stop(): void {
          j.stopped = true;
          const i = jobs.indexOf(j);
          if (i >= 0) jobs.splice(i, 1);
          arm();
        },
      };
    },
    setHidden(value: boolean): void {
      const was = hidden;
      hidden = value;
      if (was && !value) tick();
      else arm();
    },
    stats(): Array<{ name: string; runs: number; skips: number }> {
      return jobs.map((j) => ({ name: j.name, runs: j.runs, skips: j.skips }));
    },
    nextDue(): number | null {
      return armedAt;
    },
    get hidden(): boolean {
      return hidden;
    },
  };
}

export type RefreshScheduler = ReturnType<typeof refreshScheduler>;

// ------------------------------------------------------------------ live changes

export interface LiveState {
  live: boolean;
  types: string[];
  version: string | null;
}

interface Subscription {
  types: string[];
  work: (payload?: unknown) => void;
  delay: number;
  pending: boolean;
  payload: unknown;
}

export function liveChannel(clock: Clock) {
  let state: LiveState = { live: false, types: [], version: null };
  const subs: Subscription[] = [];

  const fire = (s: Subscription, payload: unknown) => {
    s.payload = payload;
    if (s.pending) return;
    s.pending = true;
    clock.setTimer(() => {
      s.pending = false;
      const p = s.payload;
      s.payload = undefined;
      try {
        s.work(p);
      } catch (e) {
        console.error("live change", e);
      }
    }, s.delay);
  };

  const parse = (p: unknown): LiveState => {
    const o = (p && typeof p === "object" ? p : {}) as Record<string, unknown>;
    return {
      live: o.live === true,
      types: Array.isArray(o.types) ? o.types.filter((t): t is string => typeof t === "string") : [],
      version: typeof o.version === "string" ? o.version : null,
    };
  };

  const channel = {
    get state(): LiveState {
      return state;
    },
    onLive(types: string[], work: (payload?: unknown) => void, delay = 300): void {
      subs.push({ types, work, delay, pending: false, payload: undefined });
    },
    covers(type: string): boolean {
      return state.live && state.types.includes(type);
    },
    // "ondrel-channel": a (re)connection, or a new version, refreshes everything that depends on the channel.
    channelEvent(payload: unknown): void {
      const before = state;
      state = parse(payload);
      if (state.live && (!before.live || before.version !== state.version)) for (const s of subs) fire(s, undefined);
    },
    // The one answer of `ondrel_channel` at boot.
    initial(answer: unknown): void {
      const live = (answer as { live?: unknown } | null)?.live;
      // Taken as if it came as "ondrel-channel": the reactions run too.
      if (live && typeof live === "object" && !state.live) this.channelEvent({ ...(live as object), live: true });
    },
    // "ondrel-event": every subscription whose types include it runs with the payload.
    event(payload: unknown): void {
      const type = (payload as { type?: unknown } | null)?.type;
      if (typeof type !== "string") return;
      for (const s of subs) if (s.types.includes(type)) fire(s, payload);
    },
  };
  return channel;
}

export type LiveChannel = ReturnType<typeof liveChannel>;

// A job that runs every `fast` ms, or every `slow` ms while the channel is
// live and covers every one of `types`, is kicked by those events, and
// swallows its failures.
export function pollOrLive(
  s: RefreshScheduler,
  ch: LiveChannel,
  name: string,
  work: () => unknown,
  fast: number,
  slow: number,
  types: string[],
  opts: JobOpts = {},
): JobHandle {
  const safe = () => {
    try {
      const r = work();
      if (r && typeof (r as Promise<unknown>).then === "function") return (r as Promise<unknown>).catch(() => undefined);
    } catch {
      // The next round tries again.
    }
    return undefined;
  };
  const h = s.every(name, () => (types.every((t) => ch.covers(t)) ? slow : fast), safe, opts);
  ch.onLive(types, () => h.kick(), 150);
  return h;
}

// The folders the companion service watches: the selected session's, the
// current project, and every session's, without blanks and duplicates, at
// most 6. Answers the list to send, or null when it equals the last one.
export const MAX_WATCHED = 6;

export function watchedRoots(candidates: Array<string | null | undefined>): string[] {
  const out: string[] = [];
  for (const c of candidates) {
    if (!c || out.includes(c)) continue;
    out.push(c);
    if (out.length === MAX_WATCHED) break;
  }
  return out;
}

export function projectWatch(send: (roots: string[]) => Promise<unknown>) {
  let lastSent: string | null = null;
  return (candidates: Array<string | null | undefined>): void => {
    const roots = watchedRoots(candidates);
    const key = roots.join("\n");
    if (key === lastSent) return;
    lastSent = key;
    send(roots).catch(() => {
      if (lastSent === key) lastSent = null;
    });
  };
}
