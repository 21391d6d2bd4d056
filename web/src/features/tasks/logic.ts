// Rules of the task views that need no page: one merged list per project,
// stages and their order, the review rule, the overlay of a single read,
// the counts text, the rate-limit matcher, the label reader, the account
// tag, matching queued proposals, the pickup runner's choice and the texts
// of queued actions and of a session's first prompt.

import type { AnswerOf } from "../../core/ipc";
import type { RequestTask } from "../git/index";

export type Obj = Record<string, unknown>;

export interface TaskList {
  ok: boolean;
  linked?: boolean | null;
  vault?: string | null;
  tasks: Obj[];
  local_not_shared?: Array<{ local_number: number; state?: string | null }> | null;
  more?: number | null;
  stale?: Obj | boolean | null;
  contract?: string;
  in_linked?: boolean;
  error?: string;
  code?: string;
}

// A status as it arrives: its workspace name with white space cleaned, and
// "Team <name>" (optionally after "Company <any> · ") that names the org
// made the org's own name.
export function normaliseWorkspace<T extends object>(s: T): T {
  const r = s as { workspace?: unknown; org?: unknown };
  if (typeof r.workspace !== "string") return s;
  const clean = (v: unknown): string => (typeof v === "string" ? v.replace(/\s+/g, " ").trim() : "");
  let ws = clean(r.workspace);
  const m = /^(?:Company .* · )?Team (.+)$/.exec(ws);
  const org = clean(r.org);
  if (m && org && clean(m[1]) === org) ws = org;
  return { ...s, workspace: ws };
}

export interface CloudStatus {
  ok?: boolean;
  connected?: boolean;
  account?: string;
  project?: { shared?: boolean; vault?: string | null; waiting?: boolean; note?: string } | null;
  error?: string;
  code?: string;
  [k: string]: unknown;
}

export interface MergedTask extends Obj {
  kind: "cloud" | "local";
  no: number;
  number: number;
  state: string;
}

export interface Merged {
  ok: boolean;
  tasks: MergedTask[];
  counts: { cloud: number; local: number };
  error?: string;
  code?: string;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

// The summaries of a task's result and of its updates, in that order: where
// the token account looks for the task's merge reference.
export function taskSummaries(tasks: readonly MergedTask[], number: number): string[] {
  const t = tasks.find((x) => x.number === number);
  if (!t) return [];
  const out: string[] = [];
  const result = t.result as Obj | undefined;
  if (result && typeof result === "object" && typeof result.summary === "string") out.push(result.summary);
  if (Array.isArray(t.updates))
    for (const u of t.updates as unknown[])
      if (u && typeof u === "object" && typeof (u as Obj).summary === "string") out.push((u as Obj).summary as string);
  return out;
}

// ------------------------------------------------------------------ local-only and merge

// Local-only: this computer is not connected, or the project's status says
// it is not shared.
export function isLocalOnly(computer: CloudStatus | null, project: CloudStatus | null): boolean {
  if (computer && computer.ok === true && computer.connected === false) return true;
  return !!project && project.ok === true && project.project?.shared !== true;
}

const ACTIVE = new Set(["proposed", "open", "claimed", "submitted"]);

// Shared tasks whose list line gave no state: they show as "unknown", but a
// single read of the task is not held against that stand-in.
const unlistedState = new WeakSet<object>();

export function mergeLists(o: {
  localOnly: boolean;
  status: CloudStatus | null;
  cloud: TaskList | null;
  local: TaskList | null;
}): Merged | null {
  const shared = !o.localOnly && o.status?.ok === true && o.status.project?.shared === true;
  const cloud = shared ? o.cloud : null;
  if (!cloud && !o.local) return null;
  const tasks: MergedTask[] = [];
  let c = 0;
  let l = 0;
  if (cloud?.ok) {
    for (const t of cloud.tasks) {
      const n = num(t.number);
      if (n === null) continue;
      // Object.assign, not a spread with overridden keys: over thousands of
      // tasks the spread costs twenty times as much.
      const item = Object.assign({}, t, { kind: "cloud" as const, no: n, number: n, state: str(t.state) || "unknown" });
      if (!str(t.state)) unlistedState.add(item);
      tasks.push(item);
      c++;
    }
  }
  if (o.local?.ok) {
    const linked = o.local.in_linked === true || shared;
    const named = cloud?.ok && Array.isArray(cloud.local_not_shared) ? new Set(cloud.local_not_shared.map((e) => e.local_number)) : null;
    for (const t of o.local.tasks) {
      const n = num(t.number);
      if (n === null) continue;
      const state = str(t.state) || "unknown";
      if (linked) {
        if (named ? !named.has(n) : !ACTIVE.has(state)) continue;
        tasks.push(Object.assign({}, t, { kind: "local" as const, no: n, number: -n, state }));
      } else {
        tasks.push(Object.assign({}, t, { kind: "local" as const, no: n, number: n, state }));
      }
      l++;
    }
  }
  const ok = !!cloud?.ok || !!o.local?.ok;
  const m: Merged = { ok, tasks, counts: { cloud: c, local: l } };
  if (!ok) {
    const failed = cloud && !cloud.ok ? cloud : o.local;
    if (failed?.error) m.error = failed.error;
    if (failed?.code) m.code = failed.code;
  }
  return m;
}

// ------------------------------------------------------------------ stages

export type Stage = "open" | "work" | "review" | "accepted" | "done";
export const STAGES: Array<{ id: Stage; title: string; empty: string }> = [
  { id: "open", title: "Open", empty: "No open task." },
  { id: "work", title: "Being worked on", empty: "No task is being worked on." },
  { id: "review", title: "In review", empty: "No task is in review." },
  { id: "accepted", title: "Accepted", empty: "No accepted task waits to land." },
  { id: "done", title: "Done", empty: "Nothing done yet." },
];

const timeOf = (v: unknown): number | null => {
  if (typeof v === "number" && Number.isFinite(v)) return v < 1e12 ? v * 1000 : v;
  if (typeof v === "string" && v) {
    const t = Date.parse(v);
    return Number.isNaN(t) ? null : t;
  }
  return null;
};

// The review's verdict when it counts: accept or reject, not older than the
// result.
export function reviewVerdict(t: Obj): "accept" | "reject" | null {
  const v = t.verification as Obj | undefined;
  if (!v || typeof v !== "object") return null;
  const verdict = str(v.verdict);
  if (verdict !== "accept" && verdict !== "reject") return null;
  const result = t.result as Obj | undefined;
  const rt = result && typeof result === "object" ? timeOf(result.at ?? result.submitted_at ?? result.time) : null;
  const vt = timeOf(v.at ?? v.verified_at ?? v.time);
  if (rt !== null && vt !== null && vt < rt) return null;
  return verdict;
}

// The facts a pull or merge request for a task is written from: its
// number, texts, the newest branch its result names and the reviewer's
// verdict when it still counts.
export function requestTaskOf(t: Obj): RequestTask {
  const n = num(t.no) ?? Math.abs(num(t.number) ?? 0);
  const result = t.result && typeof t.result === "object" ? (t.result as Obj) : {};
  const refs = Array.isArray(result.refs) ? (result.refs as Obj[]) : [];
  const branchRef = [...refs].reverse().find((r) => r && r.kind === "branch" && str(r.ref).trim());
  const v = t.verification as Obj | undefined;
  const text = (x: unknown) => (str(x).trim() ? str(x) : null);
  return {
    no: n,
    title: str(t.title),
    goal: text(t.goal),
    summary: text(result.summary),
    branch: branchRef ? str(branchRef.ref).trim() : null,
    review: reviewVerdict(t) && v ? { by: text(v.by), reason: text(v.reason) } : null,
  };
}

export function stageOf(t: Obj): Stage | null {
  switch (str(t.state)) {
    case "open":
    case "proposed":
      return "open";
    case "claimed":
      return "work";
    case "submitted":
      return reviewVerdict(t) === "accept" ? "accepted" : "review";
    case "done":
    case "failed":
    case "cancelled":
    case "rejected":
      return "done";
    default:
      return null;
  }
}

// The companion may write the priority with capitals or blanks around it.
export const isHighPriority = (t: Obj): boolean => str(t.priority).trim().toLowerCase() === "high";
const high = (t: Obj) => (isHighPriority(t) ? 0 : 1);

export function sortStage<T extends Obj>(stage: Stage | null, tasks: T[]): T[] {
  // Keys are read once per task, not once per comparison. The number shown
  // orders: a linked project's local task carries its own negated.
  // Done: newest first by "updated" as text (missing is empty), then the
  // highest number; elsewhere high priority first, then the lowest number.
  const keyed = tasks.map((t) => ({ t, a: high(t), u: str(t.updated), n: num(t.no) ?? num(t.number) ?? 0 }));
  if (stage === "done") keyed.sort((x, y) => (x.u < y.u ? 1 : x.u > y.u ? -1 : y.n - x.n));
  else keyed.sort((x, y) => x.a - y.a || x.n - y.n);
  return keyed.map((k) => k.t);
}

// All tasks stage by stage, each stage in its own order; those without a
// stage come last, as a project's tab lists them under "Other".
export function inStageOrder<T extends Obj>(tasks: readonly T[]): T[] {
  const ids: Array<Stage | null> = [...STAGES.map((s) => s.id), null];
  return ids.flatMap((id) =>
    sortStage(
      id,
      tasks.filter((t) => stageOf(t) === id),
    ),
  );
}

// Stages offered: all but "accepted", which is listed only while it holds tasks.
export function offeredStages(counts: Record<Stage, number>): Stage[] {
  return STAGES.map((s) => s.id).filter((s) => s !== "accepted" || counts.accepted > 0);
}

// ------------------------------------------------------------------ overlay of a single read

// The list and a read disagree: both name a state, the states differ, and
// the read is not known to be the later one by both `updated` times.
function readBehind(list: Obj, read: Obj): boolean {
  const ls = unlistedState.has(list) ? "" : str(list.state);
  const rs = str(read.state);
  if (!ls || !rs || ls === rs) return false;
  const lt = timeOf(list.updated);
  const rt = timeOf(read.updated);
  return !(lt !== null && rt !== null && rt > lt);
}

const isNone = (v: unknown): boolean => v === undefined || v === null || v === "" || (Array.isArray(v) && v.length === 0);

export function overlayRead(list: Obj, read: Obj | null | undefined): Obj {
  if (!read) return list;
  if (readBehind(list, read)) return list;
  const out: Obj = { ...list };
  for (const [k, v] of Object.entries(read)) {
    if (v === null || v === undefined || v === "") continue;
    if ((k === "priority" || k === "labels") && !isNone(list[k])) continue;
    if (k === "kind" || k === "no" || k === "number") continue;
    out[k] = v;
  }
  return out;
}

// The single reads a shared list asks for as it arrives: `again`, the tasks
// whose read fell behind the list's record, once for each pair of the
// list's state and `updated` (`pairs` holds those already asked for);
// `fresh`, the open or proposed tasks a person proposed that have no read.
export function readsToFollow(
  tasks: readonly Obj[],
  readOf: (n: number) => { busy: boolean; read: Obj | null; pairs: Set<string> } | null,
): { again: number[]; fresh: number[] } {
  const again: number[] = [];
  const fresh: number[] = [];
  for (const t of tasks) {
    const n = t.number;
    if (typeof n !== "number" || n <= 0) continue;
    const r = readOf(n);
    if (!r) {
      if (t.origin === "person" && (t.state === "open" || t.state === "proposed")) fresh.push(n);
      continue;
    }
    const read = r.read?.ok === true && r.read.task && typeof r.read.task === "object" ? (r.read.task as Obj) : null;
    if (r.busy || !read || !readBehind(t, read)) continue;
    const pair = `${str(t.state)}\u0000${str(t.updated)}`;
    if (r.pairs.has(pair)) continue;
    r.pairs.add(pair);
    again.push(n);
  }
  return { again, fresh };
}

// ------------------------------------------------------------------ texts

export function countsText(cloud: number, local: number): string {
  const n = cloud + local;
  if (!n) return "";
  const head = `${n} ${n === 1 ? "task" : "tasks"}`;
  if (cloud && local) return `${head}: ${cloud} shared with your team, ${local} only on this computer`;
  if (local) return `${head}, only on this computer`;
  return `${head}, ${n === 1 ? "shared with your team" : "all shared with your team"}`;
}

const STATE_LABELS: Record<string, string> = {
  proposed: "Proposed",
  open: "Open",
  claimed: "Claimed",
  submitted: "In review",
  done: "Done",
  failed: "Failed",
  cancelled: "Cancelled",
  rejected: "Declined",
};

export function stateLabel(state: string): string {
  return STATE_LABELS[state] ?? state;
}

const NOT_NAMES = new Set(["person", "agent", "unknown", "human", "user", "you"]);

export function proposerOf(t: Obj, mine: boolean): string {
  if (mine) return "you";
  const by = str(t.created_by).trim();
  if (by && !NOT_NAMES.has(by.toLowerCase())) return by;
  const origin = str(t.origin);
  if (origin === "person") return "a person";
  if (origin === "agent") return "an agent";
  return origin ? `a ${origin}` : "an agent";
}

export function stateLine(t: Obj, o: { mine: boolean }): string {
  const state = str(t.state);
  let line =
    state === "claimed" && t.running === true
      ? "Working"
      : (state === "submitted" || state === "done") && reviewVerdict(t) === "accept"
        ? "Accepted"
        : stateLabel(state);
  if (state === "open" || state === "proposed") line += ` · from ${proposerOf(t, o.mine)}`;
  else {
    const holder = t.mine === true ? "this computer" : str(t.claimed_by);
    if (holder) line += ` · ${holder}`;
  }
  return line;
}

// Rate limit in an error text: "rate limit", "too many requests", "retry in
// <n>", or an HTTP status 429. Only for text that came from outside with no
// code at all (an older Ondrel's bare output); see isRateLimited.
export function saysRateLimited(text: string): boolean {
  const t = text.toLowerCase();
  return (
    /rate.?limit/.test(t) ||
    t.includes("too many requests") ||
    /retry in\s*~?\s*\d/.test(t) ||
    /(?:http(?:\/[\d.]+)?|status)\s*[:=(]?\s*429(?![a-z0-9_])/.test(t)
  );
}

// A rate limit is told by the answer's code (or its stale note's). Any other
// code decides against; the words are read only where no code says anything:
// no code, or "failed", the core's mark for a companion's bare text.
export function isRateLimited(x: { code?: unknown; error?: unknown; stale?: unknown } | null | undefined): boolean {
  if (!x) return false;
  const stale = x.stale && typeof x.stale === "object" ? (x.stale as Obj) : null;
  const staleCode = str(stale?.code) || str(stale?.reason);
  if (str(x.code) === "rate_limited" || staleCode === "rate_limited") return true;
  // A stale answer's code is its stale note's.
  const code = str(x.code) || staleCode;
  if (code && code !== "failed") return false;
  return saysRateLimited(`${str(x.error)} ${str(stale?.error) || str(stale?.reason)}`);
}

// Labels typed in the field.
export function readLabels(typed: string): { labels: string[]; error?: string } {
  const labels: string[] = [];
  for (const part of typed.split(",")) {
    const l = part.trim().toLowerCase().replace(/\s+/g, "-");
    if (l && !labels.includes(l)) labels.push(l);
  }
  const bad = labels.filter((l) => !/^[a-z0-9][a-z0-9-]{0,31}$/.test(l));
  if (bad.length)
    return {
      labels,
      error: `${bad.length === 1 ? "This label can only" : "These labels can only"} use letters a to z, digits and dashes, up to 32 characters: ${bad.join(", ")}`,
    };
  if (labels.length > 16) return { labels, error: "A task can have at most 16 labels." };
  return { labels };
}

// ------------------------------------------------------------------ account tag

export function hash53(text: string): string {
  let h1 = 0xdeadbeef;
  let h2 = 0x41c6ce57;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 2654435761);
    h2 = Math.imul(h2 ^ c, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  return (4294967296 * (h2 & 2097151) + (h1 >>> 0)).toString(36);
}

export function accountTag(account: string | null | undefined, salt: string | null): string | null {
  if (!account || !salt) return null;
  const parts: Array<[string, string]> = [];
  for (const raw of account.split(";")) {
    // A part without a key counts as "d"; of the named keys only o, s and u count.
    const eq = raw.indexOf("=");
    const [k, v] = eq <= 0 ? ["d", raw] : [raw.slice(0, eq), raw.slice(eq + 1)];
    if (eq > 0 && k !== "o" && k !== "s" && k !== "u") continue;
    if (!v) continue;
    parts.push([k, v]);
  }
  if (!parts.some(([k]) => k === "u")) return null;
  return parts.map(([k, v]) => `${k}=${hash53(`${salt}\0${k}\0${v}`)}`).join(";");
}

function tagParts(tag: string): Map<string, string> {
  const m = new Map<string, string>();
  for (const p of tag.split(";")) {
    const eq = p.indexOf("=");
    if (eq > 0) m.set(p.slice(0, eq), p.slice(eq + 1));
  }
  return m;
}

export function tagsMatch(a: string, b: string): boolean {
  const x = tagParts(a);
  const y = tagParts(b);
  if (!x.get("u") || x.get("u") !== y.get("u")) return false;
  for (const [k, v] of x) if (y.has(k) && y.get(k) !== v) return false;
  return true;
}

// ------------------------------------------------------------------ proposals made here

export interface HereEntry {
  k: string;
  a: string;
}
export interface QueuedEntry {
  vault: string;
  title: string;
  at: number;
  a: string;
}

export function readHere(v: unknown): HereEntry[] {
  return Array.isArray(v) ? v.filter((e): e is HereEntry => !!e && typeof e.k === "string" && typeof e.a === "string").slice(-500) : [];
}
export function readQueued(v: unknown): QueuedEntry[] {
  return Array.isArray(v)
    ? v
        .filter(
          (e): e is QueuedEntry =>
            !!e && typeof e.vault === "string" && typeof e.title === "string" && typeof e.at === "number" && typeof e.a === "string",
        )
        .slice(-50)
    : [];
}

export function rememberHere(list: HereEntry[], k: string, a: string): HereEntry[] {
  return [...list.filter((e) => e.k !== k || e.a !== a), { k, a }].slice(-500);
}

export function isProposedHere(list: HereEntry[], vault: string, n: number, tag: string | null): boolean {
  if (!tag) return false;
  return list.some((e) => e.k === `${vault}#${n}` && tagsMatch(e.a, tag));
}

const WEEK = 7 * 24 * 3600 * 1000;

// A title as queued proposals are compared by: trimmed, its first 240 code
// units, trimmed again.
const titleKey = (title: string): string => title.trim().slice(0, 240).trim();

// Matches queued proposals to a project's new shared list; answers the
// entries left and the task keys now proposed here.
export function matchQueued(o: { queued: QueuedEntry[]; here: HereEntry[]; vault: string; tag: string; tasks: Obj[]; now: number }): {
  queued: QueuedEntry[];
  here: HereEntry[];
} {
  let here = o.here;
  const queued: QueuedEntry[] = [];
  for (const e of o.queued) {
    if (o.now - e.at > WEEK) continue;
    if (e.vault !== o.vault || !tagsMatch(e.a, o.tag)) {
      queued.push(e);
      continue;
    }
    let best: number | null = null;
    for (const t of o.tasks) {
      const n = num(t.number);
      if (n === null || n <= 0) continue;
      const state = str(t.state);
      if (state !== "open" && state !== "proposed") continue;
      const origin = str(t.origin);
      if (!(origin === "agent" || (origin === "person" && t.created_by_own === true))) continue;
      if (isProposedHere(here, o.vault, n, o.tag)) continue;
      if (titleKey(str(t.title)) !== titleKey(e.title)) continue;
      const up = timeOf(t.updated);
      if (up !== null && up < e.at - 60_000) continue;
      if (best === null || n > best) best = n;
    }
    if (best === null) queued.push(e);
    else here = rememberHere(here, `${o.vault}#${best}`, e.a);
  }
  return { queued, here };
}

// ------------------------------------------------------------------ queued action outcomes

export function queuedVerb(p: Obj): string {
  const verb = str(p.verb);
  if (verb === "decide") return p.accept === false ? "decline" : "accept";
  if (verb === "verify") return p.accept === false ? "verification (reject)" : "verification (accept)";
  return verb;
}

export function retryOutcome(p: Obj): string {
  const n = num(p.number) ?? 0;
  const verb = queuedVerb(p);
  if (p.ok === true) return `#${n}: the queued ${verb} was sent after your team's rate limit.`;
  if (p.given_up === true)
    return `#${n}: the queued ${verb} was not sent: ${str(p.error) || "Your team's Ondrel kept rate-limiting this computer."}`;
  if (p.code === "cancelled") return `#${n}: the queued ${verb} was not sent: a newer action on this task replaced it.`;
  return `#${n}: the queued ${verb} was refused: ${str(p.error) || str(p.code) || "Ondrel refused the action."}`;
}

// ------------------------------------------------------------------ sessions of a task

// A session named "#12" or "#12 title" belongs to task 12 ("#123" and
// "#12é" do not: any letter or digit right after the number).
export function namesTask(name: string, n: number): boolean {
  const head = `#${n}`;
  return name.startsWith(head) && !/^[\p{L}\p{N}_]/u.test(name.slice(head.length));
}

// "#<number> <title>", the title's white space collapsed and the title
// (not the whole name) cut to 30 characters.
export function taskSessionName(n: number, title: string): string {
  const chars = [...(title.trim() || "task").replace(/\s+/g, " ")];
  return `#${n} ${chars.length > 30 ? `${chars.slice(0, 29).join("")}…` : chars.join("")}`;
}

export function firstPrompt(o: { kind: "cloud" | "local"; no: number; task: Obj; maybeStale: boolean; takeOver?: string | null }): string {
  const t = o.task;
  const lines = [`${o.kind === "local" ? "Local" : "Shared"} task #${o.no}: ${str(t.title)}`];
  if (str(t.goal)) lines.push(`Goal: ${str(t.goal)}`);
  if (str(t.acceptance)) lines.push(`Done when: ${str(t.acceptance)}`);
  let p = `Work on this shared task in this project.\n\n${lines.join("\n")}\n\nFirst claim it with ctx_tasks (action claim, number ${o.no}); register on the Ondrel bus with ctx_agent first if you have no agent id. If the claim is refused, stop and tell me why. Post progress with ctx_tasks action update. When it is done, submit the result with evidence (action submit): another agent verifies it before it counts as done.`;
  if (o.maybeStale) {
    const state = str(t.state) || "unknown";
    p += `\n\nThe task's state above (${state}) may be outdated: your team's Ondrel is rate-limiting this computer. Read the task with ctx_tasks (action show, number ${o.no}) first and stop if it is no longer ${state === "submitted" ? "submitted" : "open"}.`;
  }
  if (o.takeOver !== undefined)
    p += o.takeOver
      ? `\n\nFrom the person: The reviewer sent the last result back: ${o.takeOver}. Take the task over and fix that.`
      : "\n\nFrom the person: The reviewer sent the last result back. Take the task over and fix that.";
  return p;
}

// The worker references of a task: its result and its claims when they name
// an agent or a session, and its holder (of this computer's instance when
// this computer holds it).
function workerRefs(t: Obj, instance: string): Obj[] {
  const refs: Obj[] = [];
  const result = t.result as Obj | undefined;
  if (result && (str(result.agent) || str(result.session))) refs.push(result);
  if (Array.isArray(t.claims)) for (const c of t.claims as Obj[]) if (c && (str(c.agent) || str(c.session))) refs.push(c);
  if (str(t.holder_agent)) refs.push({ agent: t.holder_agent, ...(t.mine === true && instance ? { instance } : {}) });
  return refs;
}

const fold = (v: unknown) => str(v).trim().toLowerCase();

// Whether a reference names an agent that registered from the session on
// the bus, and no other computer's instance.
function namesSessionAgent(r: Obj, agents: readonly string[], instance: string): boolean {
  const inst = str(r.instance).trim();
  return !!fold(r.agent) && agents.some((a) => fold(a) === fold(r.agent)) && !(inst && instance && inst !== instance);
}

// How a session may be named in a task's records: its name, short name, key
// and conversation id; the agent ids that registered on the bus from it; this
// computer's instance id ("" when not known).
export interface AuthorNames {
  names: string[];
  agents: string[];
  instance: string;
}

// Whether the session is the author of a submitted task: a worker reference
// names it by session or names an agent that registered from it (of this
// computer's instance when both say one), or the task's holder or an update
// names it; null when the task has no worker reference at all.
export function authorOf(t: Obj, who: AuthorNames): boolean | null {
  const refs = workerRefs(t, who.instance);
  const own = who.names.map(fold).filter(Boolean);
  const same = (v: unknown) => fold(v) !== "" && own.includes(fold(v));
  if (refs.some((r) => same(r.session) || namesSessionAgent(r, who.agents, who.instance))) return true;
  if (same(t.claimed_by)) return true;
  if (Array.isArray(t.updates) && (t.updates as Obj[]).some((u) => same(u.by))) return true;
  return refs.length ? false : null;
}

// Who worked on a task, as its records name them: the result's and the
// claims' agents or sessions, its holder and its claimant.
export function taskWorkers(t: Obj): string[] {
  const out: string[] = [];
  const add = (v: unknown) => {
    const x = str(v).trim();
    if (x && !out.includes(x)) out.push(x);
  };
  const result = t.result as Obj | undefined;
  if (result) add(result.agent || result.session);
  if (Array.isArray(t.claims)) for (const c of t.claims as Obj[]) add(c.agent || c.session);
  add(t.holder_agent);
  add(t.claimed_by);
  return out;
}

// The brief of a session that verifies a submitted task: it reviews the
// result of the workers named and gives its verdict, changing nothing.
export function reviewPrompt(o: { no: number; task: Obj; maybeStale: boolean }): string {
  const t = o.task;
  const lines = [`Shared task #${o.no}: ${str(t.title) || "(untitled)"}`];
  if (str(t.goal)) lines.push(`Goal: ${str(t.goal)}`);
  if (str(t.acceptance)) lines.push(`Done when: ${str(t.acceptance)}`);
  const workers = taskWorkers(t);
  lines.push(`Worked on by: ${workers.length ? workers.join(", ") : "not named"}`);
  let p = `Verify the submitted result of this shared task in this project.\n\n${lines.join("\n")}\n\nYou review someone else's work: do not change it. Read the task and its result with ctx_tasks (action show, number ${o.no}); register on the Ondrel bus with ctx_agent first if you have no agent id. Check the result against what the task asks, then give your verdict with ctx_tasks (action verify, number ${o.no}): accept, or reject with a short reason.`;
  if (o.maybeStale)
    p += `\n\nThe task's state above (${str(t.state) || "unknown"}) may be outdated: your team's Ondrel is rate-limiting this computer. Read the task with ctx_tasks (action show, number ${o.no}) first and stop if it is no longer submitted.`;
  return p;
}

// ------------------------------------------------------------------ pickup runner

export interface Candidate {
  project: string;
  vault: string;
  task: Obj;
}

// High priority over normal; between equals the one found first, except that
// within one project the lower number wins.
export function chooseCandidate(cands: Candidate[]): Candidate | null {
  let best: Candidate | null = null;
  for (const c of cands) {
    if (!best) {
      best = c;
      continue;
    }
    const hc = high(c.task);
    const hb = high(best.task);
    if (hc < hb) best = c;
    else if (hc === hb && c.project === best.project && (num(c.task.number) ?? 0) < (num(best.task.number) ?? 0)) best = c;
  }
  return best;
}

export function runnerMayRun(status: Obj | null, teamStopped: boolean): boolean {
  if (teamStopped || !status || status.ok !== true || status.on !== true) return false;
  if (status.state !== undefined && status.state !== "active") return false;
  const cap = num(status.tasks_cap);
  return cap === null || (num(status.tasks_used) ?? 0) < cap;
}

export function isCandidate(t: Obj, o: { picked: Set<string>; key: string; hasSession: boolean; now: number }): boolean {
  const n = num(t.number);
  if (n === null || n <= 0 || str(t.state) !== "open" || t.running === true || str(t.claimed_by)) return false;
  const until = timeOf(t.claim_until);
  if (until !== null && until > o.now) return false;
  return !o.picked.has(o.key) && !o.hasSession;
}

export interface ClaimRefusal {
  title: string;
  fix: string;
  code: string;
}

// The pickup refusal a session's last words name: the first row of the
// status's table whose phrase they contain, in lower case.
export function refusedClaim(said: string, refusals: unknown): ClaimRefusal | null {
  const words = said.toLowerCase();
  if (!words.trim() || !Array.isArray(refusals)) return null;
  for (const r of refusals as Obj[]) {
    const when = str(r?.when);
    if (when && words.includes(when.toLowerCase())) return { title: str(r.title), fix: str(r.fix), code: str(r.code) };
  }
  return null;
}

// ------------------------------------------------------------------ a session's tasks

const OPEN_ORDER: Record<string, number> = { submitted: 0, claimed: 1, open: 2, proposed: 2 };

// Whether a worker reference of the task names the session: by its id, or,
// giving only an agent, by an agent that registered from it on the bus.
export function refersToSession(t: Obj, o: { id?: string; agents?: readonly string[]; instance?: string }): boolean {
  const id = o.id ?? "";
  if (!id) return false;
  return workerRefs(t, o.instance ?? "").some((r) =>
    str(r.session) ? str(r.session) === id : namesSessionAgent(r, o.agents ?? [], o.instance ?? ""),
  );
}

// A project's open tasks in the inspector's order (in review, then in
// progress, then open; high priority first; newest number first) and those
// of one session among them: the task it works on first (the one it was
// started on, else the one its name begins with), then those whose workers
// name it.
export function sessionTasks<T extends Obj & { no: number; number: number; state: string }>(
  tasks: readonly T[],
  o: { name: string; started: number | null; id?: string; agents?: readonly string[]; instance?: string },
): { open: T[]; own: T[] } {
  const open = tasks
    .filter((t) => t.state in OPEN_ORDER)
    .map((t) => ({ t, a: OPEN_ORDER[t.state]!, h: high(t), n: t.no }))
    .sort((x, y) => x.a - y.a || x.h - y.h || y.n - x.n)
    .map((k) => k.t);
  // A linked project's local task carries its number negated: a name's
  // "#<n>" is a shared task's number there.
  const named = (t: T) => namesTask(o.name, t.number);
  const startedOn = (t: T) => o.started !== null && t.number === o.started;
  const own = open.filter((t) => named(t) || startedOn(t) || refersToSession(t, o));
  const doing = own.findIndex(o.started !== null ? startedOn : named);
  if (doing > 0) own.unshift(...own.splice(doing, 1));
  return { open, own };
}

// The inspector's state word: as on the cards (an accepted one reads
// "Accepted"), but a claimed task is "In progress".
export function inspectorStateLabel(t: Obj): string {
  const state = str(t.state);
  if (state === "claimed") return "In progress";
  if ((state === "submitted" || state === "done") && reviewVerdict(t) === "accept") return "Accepted";
  return stateLabel(state);
}

// ------------------------------------------------------------------ bringing local tasks into the vault

export function bringQuestion(no: number, project: string, vault: string): { title: string; text: string } {
  return {
    title: `Bring local task #${no} into the vault?`,
    text: `Ondrel brings every open local task of ${project} that was never shared, and its local pages, into ${vault}, once each. Proposed, claimed and submitted local tasks stay local.`,
  };
}

// What the person reads after `task_bring` answered.
export type BringAnswer = AnswerOf<"task_bring">;
// A proposal's answer: the tool's text and what it says (the created task's
// number, open at once, or queued on this computer).

// What a proposal's text says: the created task's number ("Created task #"
// and a positive number as a word), whether it is open at once ("open now",
// with its case) and, without a number, whether it waits here ("queued").
export function readProposeText(text: string): { number: number | null; open: boolean; queued: boolean } {
  let number: number | null = null;
  for (const m of text.matchAll(/Created task #(\d+)(?!\w)/g)) {
    const n = Number(m[1]);
    if (Number.isSafeInteger(n) && n > 0) {
      number = n;
      break;
    }
  }
  return { number, open: number !== null && /\bopen now\b/.test(text), queued: number === null && /\bqueued\b/i.test(text) };
}
// Task pickup's status, read or after a resume.
export type PickupAnswer = AnswerOf<"worker_state">;

export function bringOutcome(a: BringAnswer, vault: string): { text: string; error: boolean } {
  if (a.ok && "brought" in a && a.brought.length)
    return {
      text: `Brought into ${vault}: local ${a.brought.map((n) => `#${n}`).join(", ")}. Your team sees them after the next sync.`,
      error: false,
    };
  if (a.ok) return { text: "Nothing to bring: only open local tasks go into the vault.", error: false };
  if ("code" in a && a.code === "unsupported")
    return { text: "Update to Ondrel 3.12.6 or newer to bring tasks into a vault. The update is in Settings › Ondrel.", error: true };
  return { text: `Not brought: ${a.error || "Ondrel refused it."}`, error: true };
}

// The Orchestrator's note on a submitted task nobody reviews, a list item
// however it reaches her: one reviewer here is refused when this computer
// submitted it.
export function reviewNudge(t: Obj, project: string): string {
  const head = (title: string) => `- Task #${num(t.no) ?? num(t.number) ?? ""} in ${project} (“${title}”)`;
  return t.mine === true
    ? `${head([...str(t.title)].slice(0, 120).join(""))} is submitted from this computer and no reviewer is on it. A reviewer here is refused (same-host verify, issue 261): hand it to a reviewer on another computer (message that computer's Orchestrator), then label it waiting.`
    : `${head(str(t.title))} is submitted and no reviewer is on it: start one on it (cloud_start_on_task, role reviewer). The person does not verify results.`;
}

// The submitted tasks to nudge about, oldest update first (those without a
// readable time last): no session on them, no pending action, no accepting
// review, and not nudged before.
export function tasksToNudge<T extends { key: string; task: Obj }>(
  items: readonly T[],
  o: { nudged: ReadonlySet<string>; busy: (item: T) => boolean },
): T[] {
  const due = items.filter(
    (i) => str(i.task.state) === "submitted" && !o.nudged.has(i.key) && reviewVerdict(i.task) !== "accept" && !o.busy(i),
  );
  const at = (i: T) => timeOf(i.task.updated) ?? Infinity;
  return due.sort((a, b) => at(a) - at(b));
}

// Whether a session of the list has ended: its program is over and it is not
// parked to be woken again. A session that runs in its chat has no terminal,
// so its activity says it.
export function sessionEnded(s: { state?: string; parked?: boolean; activity?: string }): boolean {
  return (s.activity || s.state) === "ended" && !s.parked;
}

// Why a session cannot get a task now: it ended, or it waits for the person.
export function givingRefusal(s: { name: string; state?: string; parked?: boolean; activity?: string }): string | null {
  if (sessionEnded(s)) return `${s.name} has ended.`;
  if (s.activity === "permission") return `${s.name} is waiting for the person (Needs approval).`;
  if (s.activity === "input") return `${s.name} is waiting for the person (Needs your answer).`;
  return null;
}
