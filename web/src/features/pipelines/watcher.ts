// The pipeline watcher: every open project's requests polled every 2
// minutes (first tick 20 seconds after start, a tick every 10 seconds, one
// tick pass and one poll per project at a time), the last answer kept per
// project; what a pass did goes to the logbook, the Orchestrator and the
// sessions that name a request, and a Done or Ready session is woken once
// when its pipeline finishes (through the delivery filter).
import type { Mr, PollAnswer, PollDone } from "./commands";
import { DeliveryFilter, type DeliveryState, type Via } from "./delivery";
import { cleanText, conflictText, fileList, forgeReason, shortSha, sizeText, titleBlock } from "./texts";

export const FIRST_TICK_MS = 20_000;
export const TICK_MS = 10_000;
export const POLL_EVERY_MS = 120_000;
export const RUNNING_FLAG_MIN = 30;
// How many requests the size guidance remembers having told.
export const SIZE_TOLD_MAX = 2048;

const RUNNING = ["running", "pending", "created", "preparing", "waiting_for_resource", "scheduled"];
const FINISHED = ["success", "failed", "canceled", "skipped"];
const WAKEABLE = ["Done", "Ready"];

export interface WatchedProject {
  root: string;
  name: string;
  // Where its commands run.
  cwd: string;
  host: string | null;
  auto: boolean;
}

export interface WatchedSession {
  key: string;
  name: string;
  state: string;
  // The project the session works in; null outside every project.
  root: string | null;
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
  // A text for the Orchestrator.
  tell: (text: string) => void;
  // The delivery filter's state changed.
  saveDelivery: (state: DeliveryState) => void;
  now: () => number;
  every: (ms: number, fn: () => void) => void;
  after: (ms: number, fn: () => void) => void;
}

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

const WORD_CHAR = /[\p{L}\p{Nd}_]/u;

export function namesPipeline(text: string, id: string): boolean {
  if (!id) return false;
  let at = text.indexOf(id);
  while (at >= 0) {
    // Letters and digits of any script; a character outside the basic
    // plane takes two code units.
    const before = [...text.slice(Math.max(0, at - 2), at)].pop() ?? "";
    const next = text.codePointAt(at + id.length);
    const after = next === undefined ? "" : String.fromCodePoint(next);
    if (!WORD_CHAR.test(before) && !WORD_CHAR.test(after)) return true;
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

// A finished-pipeline event that the Lead sent to a session.
export interface LeadEvent {
  project: string;
  ref: string;
  pipeline: string;
  status: string;
}

export type OfferAnswer = { sent_to: string } | { sent_to: null; not_sent: string };

const STATUS_WORDS: Record<string, string> = {
  success: "success",
  succeeded: "success",
  passed: "success",
  green: "success",
  failed: "failed",
  red: "failed",
  canceled: "canceled",
  cancelled: "canceled",
  skipped: "skipped",
};

// A message whose whole text is one line "[pipeline-event]" and a JSON
// object with a pipeline id, a finished status, a request and a project.
export function readLeadEvent(text: string): LeadEvent | null {
  if (!text.startsWith("[pipeline-event]") || /[\r\n]/.test(text.trimEnd())) return null;
  let o: unknown;
  try {
    o = JSON.parse(text.slice("[pipeline-event]".length));
  } catch {
    return null;
  }
  if (!o || typeof o !== "object" || Array.isArray(o)) return null;
  const r = o as Record<string, unknown>;
  const pipeline =
    typeof r.pipeline === "number" && Number.isInteger(r.pipeline) ? String(r.pipeline) : typeof r.pipeline === "string" ? r.pipeline : "";
  // The status and the project are read trimmed; a blank around an id or a
  // request makes the text an ordinary message.
  const word = typeof r.status === "string" ? r.status.trim().toLowerCase() : "";
  const status = Object.hasOwn(STATUS_WORDS, word) ? STATUS_WORDS[word] : undefined;
  const ref = typeof r.mr === "string" ? r.mr : "";
  if (typeof r.project !== "string") return null;
  const project = [...r.project.trim()].slice(0, 80).join("");
  if (!/^[0-9]{1,15}$/.test(pipeline) || !status || !/^[!#][0-9]+$/.test(ref)) return null;
  return { project, ref, pipeline, status };
}

export interface Watcher {
  start: () => void;
  tick: () => Promise<void>;
  pollProject: (p: WatchedProject) => Promise<void>;
  pollNow: (root: string) => Promise<void>;
  state: (root: string) => ProjectState | undefined;
  runningMinutes: (root: string, mr: Mr) => number | null;
  onChange: (l: () => void) => () => void;
  offerEvent: (sessionKey: string, ev: LeadEvent) => Promise<OfferAnswer>;
  dropUnverified: () => number;
  metrics: () => Record<string, number | null>;
  restoreDelivery: (saved: unknown) => void;
  started: () => boolean;
}

export function createWatcher(d: WatcherDeps): Watcher {
  const states = new Map<string, ProjectState>();
  const lastStart = new Map<string, number>();
  const inFlight = new Set<string>();
  const seen = new Map<string, Map<number, string>>();
  const firstRunning = new Map<string, number>();
  // Requests (project, number, head) told about their size; a full memory
  // starts again empty.
  const sizeTold = new Set<string>();
  const filter = new DeliveryFilter(d.now);
  const listeners = new Set<() => void>();
  let ticking = false;
  let started = false;

  const changed = (): void => {
    for (const l of listeners) l();
  };
  const saveFilter = (): void => d.saveDelivery(filter.snapshot());
  const errorText = (e: unknown): string => String((e as Error)?.message ?? e);

  function sendBatch(): void {
    const batch = filter.takeBatch();
    if (batch) d.tell(batch);
  }

  // A text to every session of the project that names the request, in any
  // state (the Orchestrator's own sessions are not in the list).
  async function tellSessions(p: WatchedProject, ref: string, text: string, told: string, toldSummary: string): Promise<void> {
    for (const s of d.sessions()) {
      if (s.root !== p.root || !namesRequest(`${s.name}\n${s.text}`, ref)) continue;
      try {
        await d.send(s.key, text, "Pipelines");
        d.log(told, { project: p.root, session: s.key, by: "Pipelines", summary: toldSummary });
      } catch (e) {
        d.log("pipeline.wake_failed", { project: p.root, session: s.key, by: "Pipelines", summary: errorText(e) });
      }
    }
  }

  async function sendSize(
    p: WatchedProject,
    mr: { ref: string; sha: string; title: string },
    size: { lines: number; cap: number; split?: string | null },
    form: "held" | "guidance",
    described: string,
  ): Promise<void> {
    const text = sizeText(p.name, mr.ref, mr.sha, size, form);
    d.tell(`${text}\n${titleBlock(mr.title)}`);
    await tellSessions(p, mr.ref, text, "pipeline.size_told", `${mr.ref}: ${described}`);
  }

  // Offers a finished event to a session and sends the wake it passes.
  async function offer(p: WatchedProject, s: WatchedSession, ev: FinishedEventFor, via: Via): Promise<OfferAnswer> {
    const verdict = filter.offer(
      { key: s.key, name: s.name, text: `${s.name}\n${s.text}` },
      { root: p.root, project: ev.project, ref: ev.ref, id: ev.id, status: ev.status },
      via,
    );
    saveFilter();
    const by = via === "app" ? "Pipelines" : "Pipeline watcher";
    if (!verdict.deliver) {
      d.log(verdict.kind === "held" ? "pipeline.held" : "pipeline.deduped", {
        project: p.root,
        session: s.key,
        by,
        summary: `${ev.ref} pipeline ${ev.id} ${ev.status}: ${verdict.reason}`,
      });
      return { sent_to: null, not_sent: verdict.reason };
    }
    try {
      await d.send(s.key, verdict.message, by);
    } catch (e) {
      d.log("pipeline.wake_failed", { project: p.root, session: s.key, by, summary: errorText(e) });
      throw e;
    }
    d.log("pipeline.woke", { project: p.root, session: s.key, by, summary: verdict.message });
    return { sent_to: s.name };
  }

  async function report(p: WatchedProject, a: PollDone, mrs: Mr[]): Promise<void> {
    const byNumber = new Map(mrs.map((m) => [m.number, m]));
    const pr = p.name;
    // 1. merged
    for (const m of a.merged ?? []) {
      filter.noteMerged(p.root, m.ref);
      saveFilter();
      const what = `${m.ref} at ${shortSha(m.sha)} (label accepted, pipeline ${m.pipeline ?? "?"} green)`;
      d.log("pipeline.merged", { project: p.root, by: "Pipelines", summary: `Merged ${what}` });
      let told = `Pipelines: merged ${pr} ${what}, with a merge commit; the source branch is removed.`;
      if (typeof m.size_override === "number") {
        d.log("pipeline.size_override", {
          project: p.root,
          by: "Pipelines",
          summary: `${m.ref} at ${shortSha(m.sha)} merged over the size cap with ${m.size_override} changed lines (label large-change)`,
        });
        told += ` Over the change-size cap (${m.size_override} lines): merged as a recorded override, labeled large-change.`;
      }
      d.tell(`${told}\n${titleBlock(m.title)}`);
    }
    // 2. held for their size
    for (const m of a.size_refused ?? []) {
      sizeTold.add(`${p.root}\0${m.number}\0${m.sha}`);
      d.log("pipeline.size_refused", {
        project: p.root,
        by: "Pipelines",
        summary: `Merge of ${m.ref} at ${shortSha(m.sha)} held: ${cleanText(m.reason)}`,
      });
      const size = byNumber.get(m.number)?.size;
      await sendSize(
        p,
        { ref: m.ref, sha: m.sha, title: m.title },
        { lines: size?.lines ?? 0, cap: size?.cap ?? 400, split: m.split ?? null },
        "held",
        "held for its size, told how to split it",
      );
    }
    // 3. over the cap: guidance once per head commit
    for (const m of mrs) {
      if (m.draft || !m.size?.over || m.size.override_label) continue;
      const key = `${p.root}\0${m.number}\0${m.sha}`;
      if (sizeTold.has(key)) continue;
      if (sizeTold.size >= SIZE_TOLD_MAX) sizeTold.clear();
      sizeTold.add(key);
      d.log("pipeline.size_guidance", {
        project: p.root,
        by: "Pipelines",
        summary: `${m.ref} at ${shortSha(m.sha)}: ${m.size.lines} changed lines, over the cap of ${m.size.cap}; split guidance sent`,
      });
      await sendSize(p, m, m.size, "guidance", "given split guidance");
    }
    // 4. refused by the forge
    for (const m of a.refused ?? []) {
      const why = forgeReason(m.reason);
      d.log("pipeline.refused", { project: p.root, by: "Pipelines", summary: `Merge of ${m.ref} at ${shortSha(m.sha)} refused: ${why}` });
      d.tell(
        `Pipelines: the forge refused to merge ${pr} ${m.ref} at ${shortSha(m.sha)}: ${why}. Not tried again for this commit.\n${titleBlock(m.title)}`,
      );
    }
    // 5. brought up to date
    for (const m of a.updated ?? []) {
      const resolved = m.resolved.length
        ? `; safe conflicts resolved: ${fileList(m.resolved)} (the test list as the union of both sides)`
        : "";
      const u = `${m.ref}: merged ${cleanText(m.target)} into ${cleanText(m.branch)} (${shortSha(m.sha)} → ${shortSha(m.head)}) and pushed${resolved}`;
      d.log("pipeline.updated", { project: p.root, by: "Pipelines", summary: `Kept accepted work up to date: ${u}` });
      d.tell(`Pipelines: ${pr} ${u}. A plain merge and push, never forced; its pipeline runs again.\n${titleBlock(m.title)}`);
    }
    // 6. stopped at conflicts
    for (const m of a.update_conflicts ?? []) {
      const c = conflictText(pr, m.ref, m.target, m.branch, m.sha, m.files);
      d.log("pipeline.update_conflict", {
        project: p.root,
        by: "Pipelines",
        summary: `${m.ref} at ${shortSha(m.sha)}: conflicts with ${cleanText(m.target)} in ${fileList(m.files)}; not pushed, the label stays`,
      });
      d.tell(`${c}\n${titleBlock(m.title)}`);
      await tellSessions(p, m.ref, c, "pipeline.update_told", `${m.ref}: told of the conflicts`);
    }
    // 7. the upkeep failed
    for (const m of a.update_failed ?? []) {
      const why = forgeReason(m.reason);
      d.log("pipeline.update_failed", {
        project: p.root,
        by: "Pipelines",
        summary: `Merging ${cleanText(m.target)} into ${m.ref} at ${shortSha(m.sha)} failed: ${why}`,
      });
      d.tell(
        `Pipelines: merging ${cleanText(m.target)} into ${pr} ${m.ref} at ${shortSha(m.sha)} (accepted, conflicting) failed: ${why}. Not tried again for this commit.\n${titleBlock(m.title)}`,
      );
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
      a = await d.poll(p.cwd, p.host, p.auto);
    } catch (e) {
      a = { ok: false, reason: errorText(e) };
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
    await report(p, a, mrs);

    // 8. finished pipelines wake the Done or Ready sessions that name them
    const { events, marks } = finishedSince(seen.get(p.root) ?? null, mrs);
    seen.set(p.root, marks);
    for (const ev of events)
      for (const s of d.sessions()) {
        if (s.root !== p.root || !WAKEABLE.includes(s.state)) continue;
        const text = `${s.name}\n${s.text}`;
        if (!namesRequest(text, ev.mr.ref) && !namesPipeline(text, ev.id)) continue;
        await offer(p, s, { project: p.name, ref: ev.mr.ref, id: ev.id, status: ev.status }, "app").catch(() => undefined);
      }

    // 9. how long each pipeline has been running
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
    sendBatch();
    changed();
  }

  async function tick(): Promise<void> {
    sendBatch();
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

  function projectOfEvent(name: string): WatchedProject | undefined {
    const want = name.toLowerCase();
    return d.projects().find((p) => {
      const repo = states.get(p.root)?.repo ?? "";
      const folder = p.root.split("/").filter(Boolean).pop() ?? "";
      return [p.name, folder, repo, repo.split("/").pop() ?? ""].some((x) => x && x.toLowerCase() === want);
    });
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
    async offerEvent(sessionKey, ev) {
      if (!started) return { sent_to: null, not_sent: "the pipeline loop has not started yet" };
      const p = projectOfEvent(ev.project);
      if (!p) return { sent_to: null, not_sent: `no project "${ev.project}" open in Ondrel Code` };
      const s = d.sessions().find((x) => x.key === sessionKey);
      if (!s) return { sent_to: null, not_sent: "no such session" };
      if (s.root !== p.root) return { sent_to: null, not_sent: `${s.name} works in another project than ${ev.project}` };
      if (!WAKEABLE.includes(s.state)) return { sent_to: null, not_sent: `${s.name} is ${s.state}: only a Done or Ready session is woken` };
      const text = `${s.name}\n${s.text}`;
      if (!namesRequest(text, ev.ref) && !namesPipeline(text, ev.pipeline))
        return { sent_to: null, not_sent: `${s.name} does not name ${ev.ref} or pipeline ${ev.pipeline}` };
      return offer(p, s, { project: ev.project, ref: ev.ref, id: ev.pipeline, status: ev.status }, "watcher");
    },
    dropUnverified() {
      const n = filter.dropUnverified();
      saveFilter();
      return n;
    },
    metrics: () => filter.metrics(),
    restoreDelivery(saved) {
      filter.restore(saved);
    },
    started: () => started,
  };
}

// A finished event as the held line quotes it: the project's name for the
// app's own poll, the Lead's text for an event she sent.
interface FinishedEventFor {
  project: string;
  ref: string;
  id: string;
  status: string;
}
