// The pipeline watcher: every open project's requests polled every 2
// minutes (first tick 20 seconds after start, a tick every 10 seconds, one
// tick pass and one poll per project at a time), the last answer kept per
// project, and a Done or Ready session that names a request woken once when
// its pipeline finishes.
import type { Mr, PollAnswer } from "./commands";

export const FIRST_TICK_MS = 20_000;
export const TICK_MS = 10_000;
export const POLL_EVERY_MS = 120_000;
export const RUNNING_FLAG_MIN = 30;

const RUNNING = ["running", "pending", "created", "preparing", "waiting_for_resource", "scheduled"];
const FINISHED = ["success", "failed", "canceled", "skipped"];
const WAKEABLE = ["Done", "Ready"];

export interface WatchedProject {
  root: string;
  name: string;
  host: string | null;
  auto: boolean;
}

export interface WatchedSession {
  key: string;
  name: string;
  state: string;
  root: string;
  text: string;
}

export interface ProjectState {
  at: number;
  ok: boolean;
  reason?: string;
  forge?: string;
  repo?: string;
  mrs: Mr[];
  listed?: number;
  complete?: boolean;
}

export interface WatcherDeps {
  projects: () => WatchedProject[];
  poll: (cwd: string, host: string | null, auto: boolean) => Promise<PollAnswer>;
  sessions: () => WatchedSession[];
  send: (sessionKey: string, text: string, sender: string) => Promise<void>;
  log: (kind: string, fields: { project: string; session?: string; by: string; summary: string }) => void;
  now: () => number;
  every: (ms: number, fn: () => void) => void;
  after: (ms: number, fn: () => void) => void;
}

// Every run of control characters and line or paragraph separators becomes
// one space; at most `max` characters.
export function cleanText(s: string, max = 200): string {
  // eslint-disable-next-line no-control-regex
  const t = s.replace(/[\u0000-\u001f\u007f\u2028\u2029]+/g, " ").trim();
  const chars = [...t];
  return chars.length > max ? chars.slice(0, max - 1).join("") + "…" : t;
}

export const shortSha = (sha: string): string => sha.slice(0, 10);

export function isRunning(status: string): boolean {
  return RUNNING.includes(status);
}

// The CI chip's label.
export function ciChip(mr: Mr, runningMinutes: number | null): { label: string; warn: boolean } {
  const p = mr.pipeline;
  if (!p) return { label: "No pipeline", warn: false };
  const named: Record<string, string> = {
    success: "Passed",
    failed: "Failed",
    canceled: "Canceled",
    skipped: "Skipped",
    manual: "Manual",
  };
  if (named[p.status]) return { label: named[p.status], warn: false };
  if (isRunning(p.status)) {
    const label = p.status === "running" ? "Running" : "Pending";
    if (runningMinutes !== null && runningMinutes >= RUNNING_FLAG_MIN) return { label: `${label} ${runningMinutes} min`, warn: true };
    return { label, warn: false };
  }
  return { label: p.status, warn: false };
}

// A session's text names a request when it holds its ref not followed by a
// digit, and a pipeline when it holds its id as a whole word.
export function namesRequest(text: string, ref: string): boolean {
  let at = text.indexOf(ref);
  while (at >= 0) {
    const next = text[at + ref.length];
    if (next === undefined || !/[0-9]/.test(next)) return true;
    at = text.indexOf(ref, at + 1);
  }
  return false;
}

export function namesPipeline(text: string, id: string): boolean {
  if (!id) return false;
  let at = text.indexOf(id);
  while (at >= 0) {
    const before = at > 0 ? text[at - 1] : "";
    const after = text[at + id.length] ?? "";
    if (!/[A-Za-z0-9_]/.test(before) && !/[A-Za-z0-9_]/.test(after)) return true;
    at = text.indexOf(id, at + 1);
  }
  return false;
}

export interface FinishedEvent {
  mr: Mr;
  id: string;
  status: string;
}

// The pipelines that finished since the marks seen last (none on the first
// answer), and the new marks.
export function finishedSince(seen: Map<number, string> | null, mrs: Mr[]): { events: FinishedEvent[]; marks: Map<number, string> } {
  const marks = new Map<number, string>();
  const events: FinishedEvent[] = [];
  for (const mr of mrs) {
    if (!mr.pipeline) continue;
    const mark = `${mr.pipeline.id}:${mr.pipeline.status}`;
    marks.set(mr.number, mark);
    if (seen && FINISHED.includes(mr.pipeline.status) && seen.get(mr.number) !== mark)
      events.push({ mr, id: mr.pipeline.id, status: mr.pipeline.status });
  }
  return { events, marks };
}

export interface Watcher {
  start: () => void;
  tick: () => Promise<void>;
  pollProject: (p: WatchedProject) => Promise<void>;
  pollNow: (root: string) => Promise<void>;
  state: (root: string) => ProjectState | undefined;
  runningMinutes: (root: string, mr: Mr) => number | null;
  onChange: (l: () => void) => () => void;
  // How the finished-pipeline wakes went since the app started.
  delivery: () => Delivery;
}

export interface Delivery {
  delivered: number;
  deduped: number;
  ignored_older: number;
  held_waiting: number;
  dropped_unverified: number;
  merged_mrs: number;
  wakes_on_merged: number;
}

export function createWatcher(d: WatcherDeps): Watcher {
  const states = new Map<string, ProjectState>();
  const lastStart = new Map<string, number>();
  const inFlight = new Set<string>();
  const seen = new Map<string, Map<number, string>>();
  const firstRunning = new Map<string, number>();
  // Session key, "|", pipeline id, ":" and status: delivered once.
  const delivered = new Set<string>();
  const listeners = new Set<() => void>();
  const counts: Delivery = { delivered: 0, deduped: 0, ignored_older: 0, held_waiting: 0, dropped_unverified: 0, merged_mrs: 0, wakes_on_merged: 0 };
  let ticking = false;
  let started = false;

  const changed = (): void => {
    for (const l of listeners) l();
  };

  async function wake(p: WatchedProject, ev: FinishedEvent, merged: boolean): Promise<void> {
    for (const s of d.sessions()) {
      if (s.root !== p.root || !WAKEABLE.includes(s.state)) continue;
      const text = `${s.name}\n${s.text}`;
      if (!namesRequest(text, ev.mr.ref) && !namesPipeline(text, ev.id)) continue;
      const mark = `${s.key}|${ev.id}:${ev.status}`;
      if (delivered.has(mark)) {
        counts.deduped++;
        continue;
      }
      delivered.add(mark);
      const message = `Pipeline ${ev.id} for ${ev.mr.ref} finished: ${ev.status.toUpperCase()} — continue now.`;
      try {
        await d.send(s.key, message, "Pipelines");
        counts.delivered++;
        if (merged) counts.wakes_on_merged++;
        d.log("pipeline.woke", { project: p.root, session: s.key, by: "Pipelines", summary: message });
      } catch (e) {
        d.log("pipeline.wake_failed", { project: p.root, session: s.key, by: "Pipelines", summary: String((e as Error)?.message ?? e) });
      }
    }
  }

  async function pollProject(p: WatchedProject): Promise<void> {
    const now = d.now();
    const last = lastStart.get(p.root);
    if (inFlight.has(p.root) || (last !== undefined && now - last < POLL_EVERY_MS)) return;
    inFlight.add(p.root);
    lastStart.set(p.root, now);
    let a: PollAnswer;
    try {
      a = await d.poll(p.root, p.host, p.auto);
    } catch (e) {
      a = { ok: false, reason: String((e as Error)?.message ?? e) };
    } finally {
      inFlight.delete(p.root);
    }
    if (!a.ok) {
      states.set(p.root, { at: d.now(), ok: false, reason: a.reason || "no answer", mrs: [] });
      changed();
      return;
    }
    const mrs = a.mrs ?? [];
    const merged = new Set((a.merged ?? []).map((m) => m.number));
    counts.merged_mrs += merged.size;
    for (const m of a.merged ?? [])
      d.log("pipeline.merged", {
        project: p.root,
        by: "Pipelines",
        summary: `Merged ${m.ref} at ${shortSha(m.sha)} (label accepted, pipeline ${m.pipeline ?? "?"} green)`,
      });
    for (const m of a.refused ?? [])
      d.log("pipeline.refused", { project: p.root, by: "Pipelines", summary: `Merge of ${m.ref} at ${shortSha(m.sha)} refused: ${cleanText(m.reason)}` });
    for (const m of a.size_refused ?? [])
      d.log("pipeline.size_refused", { project: p.root, by: "Pipelines", summary: `Merge of ${m.ref} at ${shortSha(m.sha)} held: ${cleanText(m.reason)}` });
    for (const m of a.updated ?? [])
      d.log("pipeline.updated", {
        project: p.root,
        by: "Pipelines",
        summary: `Kept accepted work up to date: ${m.ref}: merged ${cleanText(m.target)} into ${cleanText(m.branch)} (${shortSha(m.sha)} → ${shortSha(m.head)}) and pushed`,
      });
    for (const m of a.update_failed ?? [])
      d.log("pipeline.update_failed", { project: p.root, by: "Pipelines", summary: `Merging ${m.target} into ${m.ref} at ${shortSha(m.sha)} failed: ${cleanText(m.reason)}` });

    const { events, marks } = finishedSince(seen.get(p.root) ?? null, mrs);
    seen.set(p.root, marks);
    for (const ev of events) await wake(p, ev, merged.has(ev.mr.number));

    for (const mr of mrs) {
      const key = `${p.root}\0${mr.number}\0${mr.pipeline?.id ?? ""}`;
      if (mr.pipeline && isRunning(mr.pipeline.status)) {
        if (!firstRunning.has(key)) firstRunning.set(key, d.now());
      } else {
        firstRunning.delete(key);
      }
    }
    states.set(p.root, {
      at: d.now(),
      ok: true,
      forge: a.forge,
      repo: a.repo,
      mrs: mrs.filter((m) => !merged.has(m.number)),
      listed: a.listed,
      complete: a.complete === true,
    });
    changed();
  }

  async function tick(): Promise<void> {
    if (ticking) return;
    ticking = true;
    try {
      for (const p of d.projects()) {
        const last = lastStart.get(p.root);
        if (last === undefined || d.now() - last >= POLL_EVERY_MS) await pollProject(p);
      }
    } finally {
      ticking = false;
    }
  }

  return {
    start() {
      if (started) return;
      started = true;
      d.after(FIRST_TICK_MS, () => {
        void tick();
        d.every(TICK_MS, () => void tick());
      });
    },
    tick,
    pollProject,
    async pollNow(root) {
      const p = d.projects().find((x) => x.root === root);
      if (p) await pollProject(p);
    },
    state: (root) => states.get(root),
    runningMinutes(root, mr) {
      const at = firstRunning.get(`${root}\0${mr.number}\0${mr.pipeline?.id ?? ""}`);
      return at === undefined ? null : Math.floor((d.now() - at) / 60_000);
    },
    onChange(l) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    delivery: () => ({ ...counts }),
  };
}
