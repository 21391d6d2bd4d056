// The delivery filter of finished-pipeline wakes: a session gets each
// pipeline result once, never one older than a result it already got, and
// not while it says it waits for something else (those events are held and
// reach the Orchestrator in a batch). Its state is saved with the workspace
// so a restart wakes nobody a second time.
import { waitsFor } from "./texts";

export const MARK_TTL_MS = 48 * 3600_000;
export const MAX_MARKS = 4000;
export const BATCH_AFTER_MS = 10 * 60_000;

export interface DeliveryCounters {
  delivered: number;
  deduped: number;
  ignored_older: number;
  held_waiting: number;
  dropped_unverified: number;
}

export interface DeliveryState {
  marks: Record<string, number>;
  newest: Record<string, [number, number]>;
  counters: DeliveryCounters;
  wakes: Record<string, number>;
  merged: Record<string, number>;
}

export interface OfferedSession {
  key: string;
  name: string;
  text: string;
}

export interface OfferedEvent {
  root: string;
  project?: string;
  ref?: string;
  id: string;
  status: string;
}

export type Via = "app" | "watcher";

export type Verdict = { deliver: true; message: string } | { deliver: false; reason: string; kind: "held" | "deduped" };

const COUNTER_NAMES = ["delivered", "deduped", "ignored_older", "held_waiting", "dropped_unverified"] as const;

export function emptyDelivery(): DeliveryState {
  return {
    marks: {},
    newest: {},
    counters: { delivered: 0, deduped: 0, ignored_older: 0, held_waiting: 0, dropped_unverified: 0 },
    wakes: {},
    merged: {},
  };
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

export class DeliveryFilter {
  // Marks and newest entries are many and checked on every offer: kept in
  // maps, saved as objects.
  private marks = new Map<string, number>();
  private newest = new Map<string, [number, number]>();
  private s: Omit<DeliveryState, "marks" | "newest"> = emptyDelivery();
  private held: string[] = [];
  private heldSince: number | null = null;

  constructor(private readonly now: () => number) {}

  private prune(): void {
    const cut = this.now() - MARK_TTL_MS;
    for (const [k, at] of this.marks) if (at < cut) this.marks.delete(k);
    for (const [k, [, at]] of this.newest) if (at < cut) this.newest.delete(k);
    if (this.marks.size > MAX_MARKS) {
      const oldest = [...this.marks].sort((a, b) => a[1] - b[1]);
      for (const [k] of oldest.slice(0, this.marks.size - MAX_MARKS)) this.marks.delete(k);
    }
  }

  offer(session: OfferedSession, ev: OfferedEvent, via: Via): Verdict {
    this.prune();
    const now = this.now();
    const mark = `${session.key}|${ev.id}:${ev.status}`;
    if (this.marks.has(mark)) {
      this.s.counters.deduped += 1;
      return { deliver: false, reason: "already delivered to it", kind: "deduped" };
    }
    const id = Number(ev.id);
    const newestKey = `${session.key}|${ev.root}|${ev.ref ?? ""}`;
    const newest = ev.ref ? this.newest.get(newestKey) : undefined;
    if (newest && newest[0] > id) {
      this.s.counters.ignored_older += 1;
      return { deliver: false, reason: "older than a pipeline it already got", kind: "deduped" };
    }
    this.marks.set(mark, now);
    if (ev.ref && (!newest || id >= newest[0])) this.newest.set(newestKey, [id, now]);
    const thing = waitsFor(session.text);
    if (thing !== null) {
      this.s.counters.held_waiting += 1;
      const from = via === "app" ? "the app's pipeline loop" : "the pipeline watcher";
      const project = ev.project ? `${ev.project} ` : "";
      this.held.push(
        `${project}${ev.ref ?? "an MR"} pipeline ${ev.id} ${ev.status.toUpperCase()}: not sent to “${session.name}”, it waits for ${thing} (from ${from})`,
      );
      if (this.heldSince === null) this.heldSince = now;
      return { deliver: false, reason: `held: it waits for ${thing} (the Orchestrator gets it batched)`, kind: "held" };
    }
    this.s.counters.delivered += 1;
    if (ev.ref) {
      const k = `${ev.root}|${ev.ref}`;
      this.s.wakes[k] = (this.s.wakes[k] ?? 0) + 1;
    }
    return { deliver: true, message: `Pipeline ${ev.id} for ${ev.ref ?? "an MR"} finished: ${ev.status.toUpperCase()} — continue now.` };
  }

  noteMerged(root: string, ref: string): void {
    this.s.merged[`${root}|${ref}`] = this.now();
  }

  dropUnverified(): number {
    this.s.counters.dropped_unverified += 1;
    return this.s.counters.dropped_unverified;
  }

  // The held events as one text for the Orchestrator, once 10 minutes
  // passed since the first of them; null before.
  takeBatch(): string | null {
    if (!this.held.length || this.heldSince === null || this.now() - this.heldSince < BATCH_AFTER_MS) return null;
    const n = this.held.length;
    const text = `Pipelines (batched, ${n} ${n === 1 ? "event" : "events"} held from sessions that wait for something else; no session was woken for these):\n${this.held.map((l) => `- ${l}`).join("\n")}`;
    this.held = [];
    this.heldSince = null;
    return text;
  }

  metrics(): Record<string, number | null> {
    const merged = Object.keys(this.s.merged);
    const wakes = merged.reduce((sum, k) => sum + (this.s.wakes[k] ?? 0), 0);
    return {
      ...this.s.counters,
      merged_mrs: merged.length,
      wakes_on_merged: wakes,
      wakes_per_merged_mr: merged.length ? Math.round((wakes / merged.length) * 100) / 100 : null,
    };
  }

  snapshot(): DeliveryState {
    return { ...structuredClone(this.s), marks: Object.fromEntries(this.marks), newest: Object.fromEntries(this.newest) };
  }

  // Merges a saved state into this one; a bad value is skipped.
  restore(saved: unknown): void {
    if (!isObj(saved)) return;
    const later = (from: unknown, get: (k: string) => number | undefined, set: (k: string, n: number) => void) => {
      if (!isObj(from)) return;
      for (const [k, v] of Object.entries(from)) {
        const n = num(v);
        const mine = get(k);
        if (n !== null && (mine === undefined || n > mine)) set(k, n);
      }
    };
    later(
      saved.marks,
      (k) => this.marks.get(k),
      (k, n) => this.marks.set(k, n),
    );
    later(
      saved.merged,
      (k) => this.s.merged[k],
      (k, n) => (this.s.merged[k] = n),
    );
    if (isObj(saved.newest))
      for (const [k, v] of Object.entries(saved.newest)) {
        if (!Array.isArray(v)) continue;
        const id = num(v[0]);
        const at = num(v[1]);
        if (id === null || at === null) continue;
        const mine = this.newest.get(k);
        if (!mine || id > mine[0]) this.newest.set(k, [id, at]);
      }
    if (isObj(saved.counters))
      for (const c of COUNTER_NAMES) {
        const n = num(saved.counters[c]);
        if (n !== null && n >= 0) this.s.counters[c] += n;
      }
    if (isObj(saved.wakes))
      for (const [k, v] of Object.entries(saved.wakes)) {
        const n = num(v);
        if (n !== null && n >= 0) this.s.wakes[k] = (this.s.wakes[k] ?? 0) + n;
      }
    this.prune();
  }
}
