// The pure side of a session's replay and of the time report: merging what
// the companion tool recorded, the sheet's words, and adding up how long
// agents worked and how long they waited on the person.

import type { AnswerOf } from "../../core/ipc";

// One recorded event, as the companion tool lists it; only the fields the
// views read are named.
export interface ActivityEvent {
  at?: string;
  seq?: number;
  session_id?: string;
  kind?: string;
  tool?: string;
  target?: string;
  outcome?: string;
  text?: string;
  source?: string;
  truncated?: boolean;
}

export type ActivityAnswer = AnswerOf<"session_activity">;

// An answer's events: the core passes the tool's list on as it is.
export const answerEvents = (a: ActivityAnswer): ActivityEvent[] => (a.ok ? (a.events as ActivityEvent[]) : []);

export const REPLAY_KEEP = 1000;
export const REPLAY_EVERY_MS = 4000;

function eventKey(e: ActivityEvent): string {
  return `${e.session_id ?? ""}\u0000${e.seq ?? ""}`;
}

function timeOf(e: ActivityEvent): number {
  const t = e.at ? Date.parse(e.at) : NaN;
  return Number.isFinite(t) ? t : 0;
}

function order(a: ActivityEvent, b: ActivityEvent): number {
  return timeOf(a) - timeOf(b) || (a.seq ?? 0) - (b.seq ?? 0);
}

// The events held merged with new ones by (session_id, seq): a new copy of
// an event replaces the held one; the newest `keep` stay, oldest first.
export function mergeEvents(held: ActivityEvent[], fresh: ActivityEvent[], keep = REPLAY_KEEP): ActivityEvent[] {
  const byKey = new Map<string, ActivityEvent>();
  for (const e of held) byKey.set(eventKey(e), e);
  for (const e of fresh) if (e && typeof e === "object") byKey.set(eventKey(e), e);
  const all = [...byKey.values()].sort(order);
  return all.length > keep ? all.slice(all.length - keep) : all;
}

export interface ReplayState {
  events: ActivityEvent[];
  answered: boolean; // an answer with "ok" true came
  truncated: boolean;
  error: string | null; // of the last answer, when it was not ok
}

export function emptyReplay(): ReplayState {
  return { events: [], answered: false, truncated: false, error: null };
}

// The state after one answer of the companion tool.
export function nextReplay(state: ReplayState, answer: ActivityAnswer): ReplayState {
  if (!answer.ok) return { ...state, error: answer.error };
  return {
    events: mergeEvents(state.events, answerEvents(answer)),
    answered: true,
    truncated: answer.truncated === true,
    error: null,
  };
}

// What the sheet says instead of a timeline, or null when it has one (or,
// before the first answer, nothing to show yet).
export function replayNotice(state: ReplayState, live: boolean): { text: string; error?: string } | null {
  if (!state.answered && state.error !== null) return { text: "No replay: Ondrel did not answer.", error: state.error };
  if (!state.answered) return null;
  if (!state.events.length)
    return { text: live ? "Nothing yet: the timeline fills as the session works." : "Ondrel recorded nothing for this session." };
  return null;
}

export function replayHeading(state: ReplayState): string {
  const n = state.events.length;
  const count = `${n} event${n === 1 ? "" : "s"}`;
  return state.truncated ? `${count}, the newest ${REPLAY_KEEP} events` : count;
}

// One line of the timeline: what happened, on what, and how it ended; an
// ellipsis when the tool cut the event short.
export function eventLine(e: ActivityEvent): string {
  const what = [e.tool, e.target].filter((s) => typeof s === "string" && s).join(" ");
  const parts = [what || (typeof e.text === "string" ? e.text.split("\n")[0] : "")];
  if (e.outcome) parts.push(e.outcome);
  const line = parts.filter((s) => s).join(" · ");
  return e.truncated === true ? `${line}…` : line;
}

// Where the event came from, as the tool names it; "" when it names none.
export const eventSource = (e: ActivityEvent): string => (typeof e.source === "string" ? e.source : "");

export function clockText(at: string | undefined): string {
  const t = at ? Date.parse(at) : NaN;
  if (!Number.isFinite(t)) return "";
  const d = new Date(t);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// ------------------------------------------------------------------ time report

export type Period = "today" | "week";

export const REPORT_KINDS = ["turn_start", "turn_end", "user_message", "permission", "error"];

// The period's start: this day's local midnight, or that of six days before.
export function periodStart(period: Period, now: number): number {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  if (period === "week") d.setDate(d.getDate() - 6);
  return d.getTime();
}

export interface SessionTimes {
  worked: number; // ms between turn starts and their ends
  waited: number; // ms from a permission ask to what came next
  turns: number;
  asks: number;
  errors: number;
  // Per list (the five kinds, every kind) that was truncated after the
  // period began: the time of its oldest event, before which events may be
  // missing; null for a list that is complete over the period.
  completeFrom: { kinds: number | null; all: number | null };
  events: number;
}

// Adds up one session's period from the two answers: the five kinds, and
// every kind. Null when both failed. A turn still open counts to `now`.
export function sessionTimes(kinds: ActivityAnswer, all: ActivityAnswer, start: number, now: number): SessionTimes | null {
  if (!kinds.ok && !all.ok) return null;
  const after = (a: ActivityAnswer) => answerEvents(a).filter((e) => timeOf(e) > start);
  const marks = after(kinds)
    .filter((e) => REPORT_KINDS.includes(e.kind ?? ""))
    .sort(order);
  const every = mergeEvents(after(all), marks, Number.MAX_SAFE_INTEGER);
  let worked = 0;
  let open: number | null = null;
  let turns = 0;
  let asks = 0;
  let errors = 0;
  for (const e of marks) {
    const t = timeOf(e);
    if (e.kind === "turn_start") {
      if (open === null) open = t;
      turns += 1;
    } else if (e.kind === "turn_end" && open !== null) {
      worked += t - open;
      open = null;
    } else if (e.kind === "permission") asks += 1;
    else if (e.kind === "error") errors += 1;
  }
  if (open !== null) worked += Math.max(0, now - open);
  let waited = 0;
  for (let i = 0; i < every.length; i++) {
    if (every[i].kind !== "permission") continue;
    const next = every[i + 1];
    waited += Math.max(0, (next ? timeOf(next) : now) - timeOf(every[i]));
  }
  // The oldest event the answer brought, before any of it is dropped.
  const completeFrom = (a: ActivityAnswer): number | null => {
    if (!a.ok || !a.truncated) return null;
    const times = answerEvents(a).map(timeOf);
    const oldest = times.length ? Math.min(...times) : null;
    return oldest !== null && oldest > start ? oldest : null;
  };
  return {
    worked,
    waited,
    turns,
    asks,
    errors,
    completeFrom: { kinds: completeFrom(kinds), all: completeFrom(all) },
    events: every.length,
  };
}

export function durationText(ms: number): string {
  const m = Math.round(ms / 60000);
  if (m < 1) return ms > 0 ? "under a minute" : "0 min";
  if (m < 60) return `${m} min`;
  return `${Math.floor(m / 60)} h ${String(m % 60).padStart(2, "0")} min`;
}

// Runs `work` over `items`, `width` at a time, answers in item order.
export async function inBatches<T, R>(items: T[], width: number, work: (item: T) => Promise<R>): Promise<R[]> {
  const out: R[] = new Array(items.length);
  let next = 0;
  const lane = async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await work(items[i]);
    }
  };
  await Promise.all(Array.from({ length: Math.min(width, items.length) }, lane));
  return out;
}

// A session the logbook names for the period, by its own id (`key`).
export interface LoggedSession {
  key: string;
  name: string;
  project: string;
}

interface LoggedEvent {
  t?: number;
  kind?: string;
  key?: string;
  session?: string;
  project?: string;
}

// The closed sessions that the logbook's session events of the period
// name (oldest first, as the logbook answers them): one per key not among
// `open`, added by its first event with a project, which gives its name
// and folder. A session whose events name no project is not listed.
export function loggedSessions(events: readonly LoggedEvent[], open: ReadonlySet<string>): LoggedSession[] {
  const listed = new Set(open);
  const out: LoggedSession[] = [];
  for (const e of events) {
    if (!e || typeof e.kind !== "string" || !e.kind.startsWith("session.")) continue;
    if (typeof e.key !== "string" || !e.key || listed.has(e.key)) continue;
    if (typeof e.project !== "string" || !e.project) continue;
    listed.add(e.key);
    out.push({ key: e.key, name: (typeof e.session === "string" && e.session) || e.key, project: e.project });
  }
  return out;
}
