// The workers the terminals' output is parsed in (parser_worker.ts). One
// worker parses at most one core's worth, and one flooding session kept
// every other session's output, and the shown terminal's state, waiting
// behind it: sessions are spread over a few workers instead. A session stays
// on the worker it was given for its life (its parser's state lives there);
// a new one goes to the least loaded worker, where the worker of the shown
// terminal counts as loaded while another is to be had, so that the
// terminal a person watches keeps a worker of its own.
// JavaScriptCore gives a thread's freed memory back only as that thread
// allocates again, and a worker whose sessions are all packed allocates
// next to nothing: such a worker, once it let go of many lines, is replaced
// by a new one its packed states are handed to, and its heap goes with it.
import type { ParserPort } from "./feed";
import { type FromParser, type FromWorker, type HandedSession, handedBuffers, type ToWorker, type WriteMessage } from "./parser_protocol";

export interface ParserWorker {
  postMessage(m: ToWorker, transfer: Transferable[]): void;
  onmessage: ((ev: MessageEvent<FromWorker>) => void) | null;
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
  // While its sessions are being handed over: the messages for them, for
  // the worker that takes them.
  queue: [ToWorker, Transferable[]][] | null;
  // Writes of this turn, sent together at its end.
  writes: WriteMessage[];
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
      queue: null,
      writes: [],
    }));
  }

  // The terminals now on screen.
  setShown(ids: Iterable<string>): void {
    this.shown = new Set(ids);
  }

  // Where session `id` is parsed, for its life (until it posts "close");
  // null when no worker can be had (its terminal then parses itself). A
  // write's bytes are copied before the caller's turn ends: they may be a
  // view into a larger answer, which is not moved to the worker.
  port(id: string): ParserPort | null {
    const slot = this.place(id);
    if (!slot) return null;
    return {
      post: (m, transfer) => {
        if (slot.failed || this.home.get(id) !== slot) return;
        if (m.op === "write") this.count(slot, m.bytes.length);
        if (!slot.queue) this.send(slot, m, transfer ?? []);
        else if (m.op !== "write") slot.queue.push([m, transfer ?? []]);
        else {
          const bytes = m.bytes.slice();
          slot.queue.push([{ ...m, bytes }, [bytes.buffer]]);
        }
        if (m.op === "close") {
          slot.sessions.delete(id);
          this.home.delete(id);
        }
      },
    };
  }

  // One answer of the core brings output for many sessions: their writes
  // go to each worker as one message once the page's turn is done, not as
  // one message each (fifty printing sessions cost the page's thread
  // thousands of messages a second), with their bytes in one buffer moved
  // to the worker (a buffer each, moved one by one, made garbage on the
  // page's heap for every piece printed). Anything else goes at once,
  // after the writes before it.
  private send(slot: Slot, m: ToWorker, transfer: Transferable[]): void {
    if (m.op !== "write") {
      this.flush(slot);
      return slot.worker!.postMessage(m, transfer);
    }
    if (!slot.writes.length) queueMicrotask(() => this.flush(slot));
    slot.writes.push(m);
  }

  private flush(slot: Slot): void {
    const writes = slot.writes;
    if (!writes.length) return;
    slot.writes = [];
    // Its worker failed meanwhile: the writes go with it.
    if (!slot.worker || slot.failed) return;
    let size = 0;
    for (const w of writes) size += w.bytes.length;
    const bytes = new Uint8Array(size);
    const ids: string[] = new Array<string>(writes.length);
    const ns: number[] = new Array<number>(writes.length);
    const ends: number[] = new Array<number>(writes.length);
    let at = 0;
    writes.forEach((w, i) => {
      bytes.set(w.bytes, at);
      at += w.bytes.length;
      ids[i] = w.id;
      ns[i] = w.n;
      ends[i] = at;
    });
    slot.worker.postMessage({ op: "writes", ids, ns, ends, bytes }, [bytes.buffer]);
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
    const worker = this.startOne();
    if (!worker) {
      slot.failed = true;
      return false;
    }
    this.attach(slot, worker);
    return true;
  }

  private startOne(): ParserWorker | null {
    try {
      return this.start();
    } catch (e) {
      console.error("a terminal parser could not start", e);
      return null;
    }
  }

  private attach(slot: Slot, worker: ParserWorker): void {
    worker.onmessage = (ev) => {
      const m = ev.data;
      if (m.kind === "spent") this.replace(slot, worker);
      else if (m.kind === "handOver") this.handedOver(slot, worker, m.sessions);
      else this.events.message(m);
    };
    worker.onerror = (ev) => {
      console.error("a terminal parser failed", ev.message);
      // Its terminals' states are no longer trusted: they go with it.
      worker.terminate();
      slot.failed = true;
      slot.worker = null;
      slot.queue = null;
      const ids = [...slot.sessions];
      slot.sessions.clear();
      for (const id of ids) this.home.delete(id);
      this.events.lost(ids);
    };
    slot.worker = worker;
  }

  // Messages for the slot's sessions wait until the worker answers with
  // its sessions (or says one of them changed meanwhile).
  private replace(slot: Slot, worker: ParserWorker): void {
    if (slot.worker !== worker || slot.queue) return;
    this.flush(slot);
    slot.queue = [];
    worker.postMessage({ op: "handOver" }, []);
  }

  private handedOver(slot: Slot, old: ParserWorker, sessions: HandedSession[] | null): void {
    if (slot.worker !== old || !slot.queue) return;
    let next = old;
    if (sessions) {
      // Without a new worker, the old one takes its sessions back.
      next = this.startOne() ?? old;
      if (next !== old) {
        old.onmessage = null;
        old.onerror = null;
        old.terminate();
        this.attach(slot, next);
      }
      next.postMessage({ op: "adopt", sessions }, handedBuffers(sessions));
    }
    const queue = slot.queue;
    slot.queue = null;
    for (const [m, transfer] of queue) next.postMessage(m, transfer);
  }
}
