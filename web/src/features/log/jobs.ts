// The logbook's three periodic jobs as pure steps over its stored state:
// worker rounds (sessions the Orchestrator started for one folder, told as
// one "round.done" once all of them have been calm for a minute), the scan
// of bus messages for merges and installs, and the daily digest the
// Orchestrator turns into an episode. Clocks, the logbook and the
// Orchestrator come in through arguments.
import { dayKey, dayStart, hhmm, nextDay, type LogbookEvent } from "./logic";

export type NewEvent = Partial<LogbookEvent> & { kind: string };

export interface Member {
  key: string;
  name: string;
}

export interface Round {
  id: string;
  folder: string;
  started: number;
  members: Member[];
  calmSince?: number;
}

export interface JobsState {
  busT?: number;
  rounds?: Round[];
  digestDay?: string;
  lastSeen?: number;
  [other: string]: unknown;
}

const CALM_MS = 60_000;

// The first line that is not empty, without Markdown's leading marks and
// bold, cut to `limit` characters with "…".
export function oneLine(text: string, limit: number): string {
  const line = text.split(/\r?\n/).find((l) => l.trim()) ?? "";
  const s = line
    .trim()
    .replace(/^[#>*\-\s]+/, "")
    .replaceAll("**", "");
  const chars = [...s];
  return chars.length > limit ? chars.slice(0, limit - 1).join("") + "…" : s;
}

export function durationText(ms: number): string {
  const s = Math.floor(Math.round(ms / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 48 * 3600) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

// A local day and time: "YYYY-MM-DD HH:MM".
export const dayAndTime = (t: number): string => `${dayKey(new Date(t))} ${hhmm(t)}`;

// ---- worker rounds

function roundsOf(state: JobsState): Round[] {
  if (!Array.isArray(state.rounds)) state.rounds = [];
  return state.rounds;
}

// The Orchestrator started a session for `folder`: it joins the folder's
// open round, or opens one. Answers the event to write, if any.
export function joinRound(state: JobsState, folder: string, member: Member, now: number): NewEvent | null {
  const f = folder.trim();
  const rounds = roundsOf(state);
  let round = rounds.find((r) => r.folder.toLowerCase() === f.toLowerCase());
  let event: NewEvent | null = null;
  if (!round) {
    round = { id: `round-${now.toString(36)}`, folder: f, started: now, members: [] };
    rounds.push(round);
    event = { kind: "round.started", round: round.id, by: "Orchestrator", ...(f ? { folder: f } : {}) };
  }
  if (!round.members.some((m) => m.key === member.key)) round.members.push(member);
  delete round.calmSince;
  return event;
}

export type Outcome = "closed" | "finished" | "failed" | "limited" | "ended" | "busy";

// A member's outcome from its session's state; null when the session is gone.
export function outcomeOf(state: string | null): Outcome {
  if (state === null) return "closed";
  if (state === "done" || state === "idle") return "finished";
  if (state === "error") return "failed";
  if (state === "limited") return "limited";
  if (state === "exited") return "ended";
  return "busy";
}

export function roundSummary(outcomes: Outcome[], started: number, now: number): string {
  const n = outcomes.length;
  const bad = outcomes.filter((o) => o === "failed" || o === "ended").length;
  return `${n} session${n === 1 ? "" : "s"}${bad ? `, ${bad} failed or ended` : ""} in ${durationText(now - started)}`;
}

export function retroReminder(r: Round, names: string[], outcomes: Outcome[]): string {
  const where = r.folder ? `in “${r.folder}”` : "outside a folder";
  const list = names.map((n, i) => `${n} ${outcomes[i]}`).join(", ");
  return (
    `- **Worker round complete** ${where} (started ${dayAndTime(r.started)}): ${list}. Do a short retro now: what worked, what failed ` +
    `(cloud_history session=… and cloud_session if needed), then store one to three lessons with ctx_knowledge remember, ` +
    `category procedure (how a worker round is done well) or gotcha (a trap to avoid). Reply in two lines.`
  );
}

// Looks at every open round. `stateOf` answers a member's session state, or
// null when the session is gone.
export function checkRounds(
  state: JobsState,
  stateOf: (key: string) => string | null,
  now: number,
): { events: NewEvent[]; reminders: string[]; changed: boolean } {
  const events: NewEvent[] = [];
  const reminders: string[] = [];
  let changed = false;
  const kept: Round[] = [];
  for (const r of roundsOf(state)) {
    const outcomes = r.members.map((m) => outcomeOf(stateOf(m.key)));
    if (outcomes.includes("busy")) {
      if (r.calmSince !== undefined) {
        delete r.calmSince;
        changed = true;
      }
      kept.push(r);
      continue;
    }
    if (r.calmSince === undefined) {
      r.calmSince = now;
      changed = true;
    }
    if (now - r.calmSince < CALM_MS) {
      kept.push(r);
      continue;
    }
    changed = true;
    const names = r.members.map((m) => m.name);
    events.push({
      kind: "round.done",
      round: r.id,
      ...(r.folder ? { folder: r.folder } : {}),
      members: r.members.map((m, i) => ({ session: m.name, outcome: outcomes[i]! })),
      count: r.members.length,
      summary: roundSummary(outcomes, r.started, now),
    });
    if (r.members.length >= 2) {
      reminders.push(retroReminder(r, names, outcomes));
      events.push({ kind: "retro.asked", round: r.id, ...(r.folder ? { folder: r.folder } : {}) });
    }
  }
  state.rounds = kept;
  return { events, reminders, changed };
}

// ---- the bus scan

export interface BusMessage {
  kind?: string;
  t: number;
  text: string;
  from?: string;
}

const INSTALL = /(?<![\p{L}\p{N}_])(?:installed|install(?:ed)? (?:the )?(?:new )?(?:build|app|version))(?![\p{L}\p{N}_])/iu;
const MERGE = /(?<![\p{L}\p{N}_])(?:merged|merge (?:of|done|landed)|landed on main)(?![\p{L}\p{N}_])/iu;

export function busKind(text: string): "bus.install" | "bus.merge" | null {
  if (INSTALL.test(text)) return "bus.install";
  if (MERGE.test(text)) return "bus.merge";
  return null;
}

export function scanBus(state: JobsState, messages: readonly BusMessage[], now: number): { events: NewEvent[]; changed: boolean } {
  const unset = typeof state.busT !== "number";
  const mark = unset ? now - 3600_000 : (state.busT as number);
  let newest = mark;
  const events: NewEvent[] = [];
  for (const m of messages) {
    if (m.kind !== "bus" || !(m.t > mark)) continue;
    newest = Math.max(newest, m.t);
    const short = oneLine(m.text, 400);
    const kind = busKind(short);
    if (!kind) continue;
    const summary = [...short].length > 160 ? [...short].slice(0, 159).join("") + "…" : short;
    events.push({ kind, summary, ...(m.from ? { by: m.from } : {}) });
  }
  const changed = unset || newest !== mark;
  if (changed) state.busT = newest;
  return { events, changed };
}

// ---- the daily digest

const SESSION_PARTS: [string, string][] = [
  ["session.started", "started"],
  ["session.finished", "finished a turn"],
  ["session.asked", "asked"],
  ["session.failed", "failed"],
  ["session.ended", "ended"],
  ["session.closed", "closed"],
  ["session.moved", "moved"],
];

const cut = (s: string, n: number) => ([...s].length > n ? [...s].slice(0, n - 1).join("") + "…" : s);

export function britishDate(day: string): string {
  const [y, m, d] = day.split("-").map(Number);
  return new Date(y!, m! - 1, d!).toLocaleDateString("en-GB", { weekday: "short", day: "numeric", month: "short", year: "numeric" });
}

// The digest text for day D from its events, or "" when none is left.
export function digestText(day: string, all: readonly LogbookEvent[]): string {
  const events = all.filter((e) => !e.kind.startsWith("episode.") && e.kind !== "retro.asked");
  if (!events.length) return "";
  const parts: string[] = [];
  for (const [kind, label] of SESSION_PARTS) {
    const names = [
      ...new Set(
        events
          .filter((e) => e.kind === kind)
          .map((e) => (e.session ?? "").trim())
          .filter(Boolean),
      ),
    ];
    if (names.length) parts.push(cut(`${label}: ${names.join(", ")}`, 260));
  }
  const rounds = events
    .filter((e) => e.kind === "round.done")
    .map((e) => `${e.folder || "no folder"} (${(e.members ?? []).map((m) => `${m.session} ${m.outcome}`).join(", ")})`);
  if (rounds.length) parts.push(cut(`worker rounds done: ${rounds.join("; ")}`, 400));
  const bus = events
    .filter((e) => e.kind === "bus.merge" || e.kind === "bus.install")
    .map((e) => `${e.by || "?"} ${hhmm(e.t)}: ${e.summary ?? ""}`);
  if (bus.length) parts.push(cut(`merges/installs: ${bus.join("; ")}`, 500));
  const folders = events.filter((e) => e.kind.startsWith("folder.")).map((e) => `${e.kind.slice("folder.".length)} ${e.folder ?? ""}`);
  if (folders.length) parts.push(cut(`folders: ${folders.join(", ")}`, 200));
  const actions = events.filter((e) => e.kind === "queen.action").length;
  if (actions) parts.push(`your actions: ${actions}`);
  const body = parts.map((p) => p.charAt(0).toUpperCase() + p.slice(1)).join(". ");
  return (
    `**Daily episode for ${britishDate(day)}** (${events.length} logbook events). ${body}. Write ONE episode now with ctx_knowledge remember, ` +
    `category episode, key episode-${day}: what got done, what is open, decisions, with the date. cloud_history since=${day} until=${nextDay(day)} ` +
    `has the detail. No message contents or secrets.`
  );
}

export interface DigestDeps {
  running: () => boolean;
  query: (since: number, until: number) => Promise<LogbookEvent[]>;
  remind: (text: string) => void;
  log: (event: NewEvent) => void;
  save: () => void;
}

// Makes the digest for `day`: false when it cannot run now.
export async function makeDigest(state: JobsState, day: string, d: DigestDeps): Promise<boolean> {
  if (typeof state.digestDay === "string" && state.digestDay >= day) return true;
  if (!d.running()) return false;
  let text = "";
  try {
    text = digestText(day, await d.query(dayStart(day), dayStart(nextDay(day))));
  } catch {
    text = "";
  }
  state.digestDay = day;
  d.save();
  if (text) {
    d.remind(text);
    d.log({ kind: "episode.asked", summary: `Digest for ${day}` });
  }
  return true;
}

const hourOf = (t: number) => new Date(t).getHours();

// The "logbook" job, once a minute.
export async function digestTick(state: JobsState, now: number, d: DigestDeps): Promise<void> {
  const today = dayKey(new Date(now));
  const seen = typeof state.lastSeen === "number" ? state.lastSeen : null;
  if (seen !== null) {
    const seenDay = dayKey(new Date(seen));
    const done = typeof state.digestDay === "string" && state.digestDay >= seenDay;
    if (seenDay < today && hourOf(seen) >= 16 && !done) {
      if (!(await makeDigest(state, seenDay, d))) return;
    }
  }
  state.lastSeen = now;
  if (hourOf(now) >= 18) await makeDigest(state, today, d);
  d.save();
}
