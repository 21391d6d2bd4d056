// The workers the terminals' output is parsed in (parser_worker.ts). One
// worker parses at most one core's worth, and one flooding session kept
// every other session's output, and the shown terminal's state, waiting
// behind it: sessions are spread over a few workers instead. A session stays
// on the worker it was given for its life (its parser's state lives there);
// a new one goes to the least loaded worker, where the worker of the shown
// terminal counts as loaded while another is to be had, so that the
// terminal a person watches keeps a worker of its own.
import type { ParserPort } from "./feed";
import type { FromParser, ToParser } from "./parser_protocol";

export interface ParserWorker {
  postMessage(m: ToParser, transfer: Transferable[]): void;
  onmessage: ((ev: MessageEvent<FromParser>) => void) | null;
  onerror: ((ev: ErrorEvent) => void) | null;
  terminate(): void;
}

// At most this many workers, however many cores: each holds its own copy of
// the parser's code, and with 50 printing sessions four workers' answers
// slowed the page's thread (a key's echo p95 about 1.4 times that of one
// worker) while the shown terminal drew no faster than with two.
export const MOST_WORKERS = 2;

// Workers for a machine with `cores` cores: one is left to the page's thread
// (and one to the core's reads on a small machine).
export function poolSize(cores: number | undefined): number {
  const n = Number.isFinite(cores) && cores! > 0 ? Math.floor(cores!) : 2;
  return Math.max(1, Math.min(MOST_WORKERS, n - 2));
}

// Output recently written to a worker counts against it, halved each
// second; this much of it weighs as much as one more session.
export const LOAD_BYTES = 1 << 20;
const HALF_LIFE_MS = 1000;

interface Slot {
  worker: ParserWorker | null; // not started yet, or gone
  failed: boolean;
  sessions: Set<string>;
  recent: number; // bytes, as of `at`
  at: number;
}

export interface PoolEvents {
  // A message from a session's parser.
  message(m: FromParser): void;
  // The worker of these sessions stopped working.
  lost(ids: string[]): void;
}

export class ParserPool {
  private readonly slots: Slot[];
  private readonly home = new Map<string, Slot>();
  private shown = new Set<string>();

  constructor(
    size: number,
    private readonly start: () => ParserWorker,
    private readonly events: PoolEvents,
    private readonly now: () => number = () => performance.now(),
  ) {
    this.slots = Array.from({ length: Math.max(1, size) }, () => ({
      worker: null,
      failed: false,
      sessions: new Set<string>(),
      recent: 0,
      at: 0,
    }));
  }

  // The terminals now on screen.
  setShown(ids: Iterable<string>): void {
    this.shown = new Set(ids);
  }

  // Where session `id` is parsed, for its life (until it posts "close");
  // null when no worker can be had (its terminal then parses itself).
  port(id: string): ParserPort | null {
    const slot = this.place(id);
    if (!slot) return null;
    return {
      post: (m, transfer) => {
        if (slot.failed || this.home.get(id) !== slot) return;
        if (m.op === "write") this.count(slot, m.bytes.length);
        slot.worker!.postMessage(m, transfer ?? []);
        if (m.op === "close") {
          slot.sessions.delete(id);
          this.home.delete(id);
        }
      },
    };
  }

  // The index of the worker that parses `id` (for tests and figures).
  workerOf(id: string): number {
    const slot = this.home.get(id);
    return slot ? this.slots.indexOf(slot) : -1;
  }

  private place(id: string): Slot | null {
    const old = this.home.get(id);
    if (old) old.sessions.delete(id);
    this.home.delete(id);
    for (;;) {
      let best: Slot | null = null;
      let bestLoad = Infinity;
      for (const slot of this.slots) {
        if (slot.failed) continue;
        const load = this.load(slot, id);
        if (load < bestLoad) {
          best = slot;
          bestLoad = load;
        }
      }
      if (!best) return null;
      if (best.worker || this.started(best)) {
        best.sessions.add(id);
        this.home.set(id, best);
        return best;
      }
    }
  }

  private load(slot: Slot, placing: string): number {
    // A worker not started yet is taken last among the idle ones: no
    // worker is started while one that parses nothing is there.
    if (!slot.worker) return 0.5;
    let load = slot.sessions.size + this.recent(slot) / LOAD_BYTES;
    for (const id of slot.sessions)
      if (id !== placing && this.shown.has(id)) {
        load += 1e6;
        break;
      }
    return load;
  }

  private recent(slot: Slot): number {
    const now = this.now();
    slot.recent *= Math.pow(0.5, Math.max(0, now - slot.at) / HALF_LIFE_MS);
    slot.at = now;
    return slot.recent;
  }

  private count(slot: Slot, bytes: number): void {
    slot.recent = this.recent(slot) + bytes;
  }

  private started(slot: Slot): boolean {
    let worker: ParserWorker;
    try {
      worker = this.start();
    } catch (e) {
      console.error("a terminal parser could not start", e);
      slot.failed = true;
      return false;
    }
    worker.onmessage = (ev) => this.events.message(ev.data);
    worker.onerror = (ev) => {
      console.error("a terminal parser failed", ev.message);
      // Its terminals' states are no longer trusted: they go with it.
      worker.terminate();
      slot.failed = true;
      slot.worker = null;
      const ids = [...slot.sessions];
      slot.sessions.clear();
      for (const id of ids) this.home.delete(id);
      this.events.lost(ids);
    };
    slot.worker = worker;
    return true;
  }
}
