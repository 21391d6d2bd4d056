// Done and snoozed sessions without a page: the lifecycle document and its
// changes, the periodic pass that brings snoozes back and marks idle or
// merged sessions done, clean-up summaries, snooze presets and how times
// are written.
import type { AnswerOf } from "../../core/ipc";

export const IDLE_MS = 7 * 24 * 3600_000;
export const PASS_MS = 30_000;
export const STAMP_MS = 3600_000;
export const MERGE_CHECK_MS = 15 * 60_000;
export const SETTLE_MS = 10 * 60_000;
export const SETTLE_MAX_MS = 30 * 60_000;
export const AWAY_MS = 10 * 60_000;
export const RAN_MS = 5 * 60_000;
export const FORGET_MS = 14 * 24 * 3600_000;
export const DONE_MAX = 200;
export const UNDO_MS = 8000;
export const YEAR_MS = 365 * 24 * 3600_000;

export type Why = "hand" | "idle" | "merged";

// A session's record as the sessions view keeps it.
export interface Rec {
  id: string;
  name: string;
  cwd: string;
  host?: string;
  rcwd?: string;
  branch?: string;
  [k: string]: unknown;
}

export interface DoneEntry {
  id: string;
  rec: Rec;
  at: number;
  why: Why;
  note?: string;
  main?: string;
  tip?: string;
  made?: string;
  cleaned?: boolean;
  waits?: boolean;
  own?: number[]; // in memory only
}

export interface SnoozedEntry {
  id: string;
  rec: Rec;
  at: number;
  until: number;
}

export interface Rule {
  worktree: "remove" | "keep";
  branch: "merged" | "keep";
  ports: "keep" | "free";
}

export const DEFAULT_RULE: Rule = { worktree: "remove", branch: "merged", ports: "keep" };

export interface LifecycleDoc {
  v: 1;
  done: DoneEntry[];
  snoozed: Record<string, SnoozedEntry>;
  back: Record<string, number>;
  rules: Record<string, Rule>;
  active: Record<string, number>;
  ran?: number;
}

export function emptyDoc(): LifecycleDoc {
  return { v: 1, done: [], snoozed: {}, back: {}, rules: {}, active: {} };
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function readRec(v: unknown): Rec | null {
  if (!isObj(v) || typeof v.id !== "string" || typeof v.name !== "string" || typeof v.cwd !== "string") return null;
  return v as Rec;
}

function numbers(v: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  if (isObj(v)) for (const [k, n] of Object.entries(v)) if (isNum(n)) out[k] = n;
  return out;
}

// The document from the file's text, tolerating damage inside it.
export function parseDoc(text: string): LifecycleDoc {
  let raw: unknown;
  try {
    raw = text ? JSON.parse(text) : null;
  } catch {
    raw = null;
  }
  if (!isObj(raw) || raw.v !== 1) return emptyDoc();
  const doc = emptyDoc();
  if (Array.isArray(raw.done))
    for (const e of raw.done) {
      if (!isObj(e) || typeof e.id !== "string" || !isNum(e.at)) continue;
      const rec = readRec(e.rec);
      if (!rec) continue;
      const entry: DoneEntry = { id: e.id, rec, at: e.at, why: e.why === "merged" || e.why === "idle" ? e.why : "hand" };
      for (const k of ["note", "main", "tip", "made"] as const) if (typeof e[k] === "string") entry[k] = e[k] as string;
      if (e.cleaned === true) entry.cleaned = true;
      if (e.waits === true) entry.waits = true;
      doc.done.push(entry);
    }
  if (isObj(raw.snoozed))
    for (const [id, e] of Object.entries(raw.snoozed)) {
      if (!isObj(e) || !isNum(e.until)) continue;
      const rec = readRec(e.rec);
      if (!rec) continue;
      doc.snoozed[id] = { id: typeof e.id === "string" ? e.id : id, rec, until: e.until, at: isNum(e.at) ? e.at : e.until };
    }
  doc.back = numbers(raw.back);
  doc.active = numbers(raw.active);
  if (isObj(raw.rules))
    for (const [root, r] of Object.entries(raw.rules)) {
      const o = isObj(r) ? r : {};
      doc.rules[root] = {
        worktree: o.worktree === "keep" ? "keep" : "remove",
        branch: o.branch === "keep" ? "keep" : "merged",
        ports: o.ports === "free" ? "free" : "keep",
      };
    }
  if (isNum(raw.ran)) doc.ran = raw.ran;
  return doc;
}

// The text saved: entries without the in-memory process lists.
export function docText(doc: LifecycleDoc): string {
  return JSON.stringify({ ...doc, done: doc.done.map(({ own: _own, ...e }) => e) });
}

// ------------------------------------------------------------------ changes

export function markDone(doc: LifecycleDoc, rec: Rec, why: Why, own: number[], now: number): DoneEntry {
  const entry: DoneEntry = { id: rec.id, rec, at: now, why, own };
  doc.done = [entry, ...doc.done.filter((e) => e.id !== rec.id)].slice(0, DONE_MAX);
  delete doc.snoozed[rec.id];
  delete doc.back[rec.id];
  delete doc.active[rec.id];
  return entry;
}

export function undone(doc: LifecycleDoc, id: string, now: number): DoneEntry | null {
  const entry = doc.done.find((e) => e.id === id) ?? null;
  doc.done = doc.done.filter((e) => e.id !== id);
  doc.active[id] = now;
  return entry;
}

export function putBack(doc: LifecycleDoc, entry: DoneEntry): void {
  doc.done = [...doc.done.filter((e) => e.id !== entry.id), entry].sort((a, b) => b.at - a.at).slice(0, DONE_MAX);
}

export function noteDone(entry: DoneEntry, note: string, removal?: { main?: string; tip?: string; made?: string }): void {
  entry.note = note;
  entry.cleaned = true;
  delete entry.waits;
  delete entry.own;
  if (removal?.main) entry.main = removal.main;
  if (removal?.tip) entry.tip = removal.tip;
  if (removal?.made) entry.made = removal.made;
}

export function snooze(doc: LifecycleDoc, rec: Rec, until: number, now: number): void {
  doc.snoozed[rec.id] = { id: rec.id, rec, at: now, until };
}

export function ruleOf(doc: LifecycleDoc, root: string): Rule {
  return doc.rules[root] ?? DEFAULT_RULE;
}

export function ruleSummary(r: Rule): string {
  return [
    r.worktree === "remove" ? "Remove worktree" : "Keep worktree",
    r.ports === "free" ? "free ports" : "keep ports",
    r.branch === "keep" ? "keep branch" : "delete branch once merged",
  ].join(" · ");
}

// ------------------------------------------------------------------ refusals

export interface Live {
  id: string;
  name: string;
  state: string; // "starting", "running", "working", "permission", "input", "ended", …
  queen?: boolean;
  ward?: boolean;
  branch?: string;
  busy?: boolean;
  host?: string;
}

// The live session of an id. The live list leaves the Orchestrator's own
// session out; hers is still known by its record, so that she is refused
// by name.
export function liveOf(list: Live[], id: string, stored: Record<string, unknown> | null): Live | undefined {
  const s = list.find((x) => x.id === id);
  if (s || stored?.queen !== true) return s;
  return { id, name: typeof stored.name === "string" ? stored.name : id, state: "running", queen: true };
}

export function doneRefusal(s: Live): string | null {
  if (s.queen) return "The Orchestrator is not marked done.";
  if (s.state === "working") return "It is working; stop it or mark it done when it is finished.";
  if (s.state === "permission" || s.state === "input") return "It waits for your answer; answer it first.";
  return null;
}

export function snoozeRefusal(s: Live): string | null {
  if (s.queen) return "The Orchestrator is not snoozed.";
  if (s.state === "working") return "It is working; snooze it when it stops.";
  if (s.state === "permission" || s.state === "input") return "It waits for your answer; answer it first.";
  return null;
}

// ------------------------------------------------------------------ the periodic pass

export interface PassState {
  firstPass: number | null;
  lastStarting: number; // the last pass that saw a session starting
  settled: boolean;
  lastMergeCheck: Map<string, number>;
  mergeChecking: boolean;
  ranSaved?: number; // when a pass last asked for "ran" to be saved
}

export function newPassState(): PassState {
  return { firstPass: null, lastStarting: 0, settled: false, lastMergeCheck: new Map(), mergeChecking: false };
}

export interface PassOutcome {
  due: SnoozedEntry[]; // earliest first, taken out of the document
  idle: Live[]; // to be marked done for idleness
  mergeCheck: Live | null;
  changed: boolean;
}

function busy(s: Live, settledStart: boolean): boolean {
  return s.state === "working" || s.state === "permission" || s.state === "input" || !!s.busy || (s.state === "starting" && settledStart);
}

// One pass at `now` over the live sessions. Taken: ids already being
// marked done or cleaned.
export function periodicPass(doc: LifecycleDoc, live: Live[], now: number, st: PassState, taken: Set<string>): PassOutcome {
  let changed = false;
  if (doc.ran !== undefined && now - doc.ran > AWAY_MS) {
    // Time away (sleep, the app closed) is not idle time.
    const gap = now - doc.ran;
    for (const id of Object.keys(doc.active)) doc.active[id]! += gap;
    changed = true;
  }
  if (st.firstPass === null) {
    st.firstPass = now;
    st.lastStarting = now;
  }
  doc.ran = now;
  // "ran" reaches the file every 5 minutes, so the next start knows how
  // long the application was away.
  if (st.ranSaved === undefined || now - st.ranSaved >= RAN_MS) {
    st.ranSaved = now;
    changed = true;
  }

  const due = Object.values(doc.snoozed)
    .filter((e) => e.until <= now)
    .sort((a, b) => a.until - b.until);
  for (const e of due) {
    delete doc.snoozed[e.id];
    doc.back[e.id] = now;
    doc.active[e.id] = now;
    changed = true;
  }

  // Settled once no session was starting for 10 minutes, or 30 minutes
  // after the first pass.
  if (live.some((s) => s.state === "starting")) st.lastStarting = now;
  if (now - st.lastStarting >= SETTLE_MS || now - st.firstPass >= SETTLE_MAX_MS) st.settled = true;
  const settled = st.settled;

  const idle: Live[] = [];
  for (const s of live) {
    const stamp = doc.active[s.id];
    if (stamp === undefined || busy(s, settled)) {
      if (stamp === undefined || now - stamp >= STAMP_MS) {
        doc.active[s.id] = now;
        changed = true;
      }
      continue;
    }
    if (settled && !s.queen && !s.ward && !taken.has(s.id) && now - stamp >= IDLE_MS) idle.push(s);
  }

  const liveIds = new Set(live.map((s) => s.id));
  for (const [id, t] of Object.entries(doc.active))
    if (!liveIds.has(id) && !doc.snoozed[id] && now - t > FORGET_MS) {
      delete doc.active[id];
      changed = true;
    }

  let mergeCheck: Live | null = null;
  if (settled && !st.mergeChecking) {
    const idleIds = new Set(idle.map((s) => s.id));
    mergeCheck =
      live.find(
        (s) =>
          s.branch &&
          !s.queen &&
          !s.ward &&
          !busy(s, settled) &&
          !taken.has(s.id) &&
          !idleIds.has(s.id) &&
          now - (st.lastMergeCheck.get(s.id) ?? -Infinity) >= MERGE_CHECK_MS,
      ) ?? null;
    if (mergeCheck) st.lastMergeCheck.set(mergeCheck.id, now);
  }
  return { due, idle, mergeCheck, changed };
}

// ------------------------------------------------------------------ clean-up

export type CleanupOutcome = AnswerOf<"session_cleanup">;

export function cleanupSummary(o: CleanupOutcome, rule: Rule): string {
  const parts: string[] = [];
  if (o.removed) parts.push(o.branch_kept ? `Worktree removed, ${o.branch} kept` : `Worktree and ${o.branch} removed`);
  else if (o.kept) parts.push(`Worktree kept: ${o.kept}`);
  else if (rule.worktree === "keep") parts.push("Worktree kept");
  const ports = o.freed.flatMap((f) => f.ports);
  if (o.freed.length) {
    if (ports.length) parts.push(`${ports.length === 1 ? "freed port" : "freed ports"} ${ports.join(", ")}`);
    else parts.push(o.freed.length === 1 ? "stopped 1 listener" : `stopped ${o.freed.length} listeners`);
  } else if (rule.ports === "free" && o.ports_note) parts.push(`ports not freed: ${o.ports_note}`);
  return parts.join("; ");
}

// ------------------------------------------------------------------ toasts

const REASON: Record<Exclude<Why, "hand">, [string, string]> = {
  merged: ["its branch is merged", "their branches are merged"],
  idle: ["idle for 7 days", "idle for 7 days"],
};

export function namesList(names: string[]): string {
  if (names.length <= 3) return names.length <= 1 ? (names[0] ?? "") : `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
  return `${names.slice(0, 2).join(", ")} and ${names.length - 2} more`;
}

export function doneToast(entries: Array<{ name: string; why: Why }>): string {
  const tail = "Restore it any time from Done and snoozed.";
  if (entries.length === 1) {
    const e = entries[0]!;
    if (e.why === "hand") return `${e.name} is done. ${tail}`;
    return `${e.name} is done: ${REASON[e.why][0]}. ${tail}`;
  }
  const whys = new Set(entries.map((e) => e.why));
  const why = [...whys][0]!;
  const reason = whys.size > 1 || why === "hand" ? "by the project rules" : REASON[why][1];
  return `${entries.length} sessions are done: ${reason} (${namesList(entries.map((e) => e.name))}). Restore them any time from Done and snoozed.`;
}

// ------------------------------------------------------------------ times

const DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const two = (n: number) => String(n).padStart(2, "0");

function dayStart(t: number): number {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

function at(t: number, days: number, h: number, m = 0): number {
  const d = new Date(t);
  d.setDate(d.getDate() + days);
  d.setHours(h, m, 0, 0);
  return d.getTime();
}

export function whenText(t: number, now: number): string {
  const d = new Date(t);
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const days = Math.round((dayStart(t) - dayStart(now)) / 86400_000);
  if (days === 0) return hm;
  if (days === 1) return `tomorrow ${hm}`;
  if (days > 1 && days <= 6) return `${DAYS[d.getDay()]} ${hm}`;
  return `${DAYS[d.getDay()]} ${d.getDate()} ${MONTHS[d.getMonth()]} ${hm}`;
}

export interface Preset {
  label: string;
  until: number;
}

export function snoozePresets(now: number): Preset[] {
  const out: Preset[] = [{ label: "In 1 hour", until: now + 3600_000 }];
  const evening = at(now, 0, 18);
  if (evening - now >= 3600_000) out.push({ label: "This evening", until: evening });
  out.push({ label: "Tomorrow", until: at(now, 1, 9) });
  const dow = new Date(now).getDay();
  const toMonday = dow === 1 ? 7 : (8 - dow) % 7 || 7;
  out.push({ label: "Next week", until: at(now, toMonday, 9) });
  return out;
}

// The custom snooze: a day offset (0 today … 13) and "H:MM" or "HH:MM".
export function customUntil(day: number | null, time: string, now: number): number | string {
  const m = /^(\d{1,2}):(\d{2})$/.exec(time);
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return "Enter a time such as 14:30.";
  if (day === null || day < 0 || day > 13) return "Pick a day.";
  const until = at(now, day, Number(m[1]), Number(m[2]));
  if (until - now < 60_000) return "Pick a time later than now.";
  if (until - now > YEAR_MS) return "Pick a time within a year.";
  return until;
}
