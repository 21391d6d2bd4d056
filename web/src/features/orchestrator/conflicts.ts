// Pairs of live sessions whose recent work collides: the same shared task,
// the same files changed lately, or the same task or file announced on the
// agent bus. Pure: the caller hands in a snapshot of the page's state and
// gets the conflicts, strongest first, each with a drafted remedy.
import { timeOf } from "../bus/logic";

const CONFLICT_WINDOW_MS = 3 * 3600_000;

// A time within the window before now; one still ahead of now (a clock
// running fast) does not count yet.
export const withinWindow = (t: number, now: number) => t <= now && now - t <= CONFLICT_WINDOW_MS;

export interface ConflictSession {
  key: string;
  name: string;
  role: string | null;
  task?: number;
  conv: string | null;
  project?: string;
  since?: number;
}

export interface TouchedFile {
  path: string;
  t: number;
}

export interface TaskClaim {
  task: number;
  project: string;
  title: string | null;
  holder: string;
}

export interface BusMessage {
  from: string;
  to?: string;
  text: string;
  t: number;
}

// The bus snapshot's messages as the conflict check reads them: those whose
// sender is a live session of this app, by the session the message names
// (key or conversation id) or through the agent registry's record of the
// sending agent; the recipient maps the same way, or is left out.
export function busConflictMessages(
  messages: readonly {
    from: string;
    to: string | null;
    from_session: string | null;
    to_session: string | null;
    message: unknown;
    timestamp: unknown;
  }[],
  agents: readonly { agent_id: unknown; session: string | null; app_session?: string | null }[],
  sessions: readonly { id: string; conv?: string | null }[],
): BusMessage[] {
  const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");
  const liveOf = (ref: string) => (ref ? sessions.find((x) => x.id === ref || (!!x.conv && x.conv === ref))?.id : undefined);
  const agentOf = (ref: string) => {
    const a = ref ? agents.find((x) => text(x.agent_id) === ref) : undefined;
    return a ? (liveOf(text(a.app_session)) ?? liveOf(text(a.session))) : undefined;
  };
  const sessionOf = (session: unknown, agent: unknown) => liveOf(text(session)) ?? agentOf(text(agent));
  const out: BusMessage[] = [];
  for (const m of messages) {
    const from = sessionOf(m.from_session, m.from);
    const body = typeof m.message === "string" ? m.message : "";
    if (!from || !body) continue;
    const to = sessionOf(m.to_session, m.to);
    out.push({ from, ...(to ? { to } : {}), text: body, t: timeOf(m.timestamp) });
  }
  return out;
}

export interface ConflictInput {
  now: number;
  sessions: ConflictSession[];
  files: Record<string, TouchedFile[]>;
  claims: TaskClaim[];
  messages: BusMessage[];
  // Task titles by project, then by task number.
  titles: Record<string, Record<string, string>>;
}

export type ReasonKind = "task" | "bus_claim" | "files" | "bus_topic";
export type Level = "high" | "medium" | "low";

export interface ConflictReason {
  kind: ReasonKind;
  text: string;
  task?: number;
  project?: string;
  files?: string[];
  topic?: string;
  topics?: string[];
  quotes?: Array<{ name: string; said: string }>;
}

export interface ConflictFix {
  action: "handover" | "message_both";
  keep?: string;
  hand_over?: string;
  messages: Array<{ to: string; text: string }>;
  how: string;
}

export interface Conflict {
  sessions: [string, string];
  level: Level;
  reasons: ConflictReason[];
  why: string;
  suggest: ConflictFix;
}

const KIND_ORDER: ReasonKind[] = ["task", "bus_claim", "files", "bus_topic"];
const KIND_LEVEL: Record<ReasonKind, Level> = { task: "high", bus_claim: "high", files: "medium", bus_topic: "low" };
const LEVEL_WEIGHT: Record<Level, number> = { high: 3, medium: 2, low: 1 };

const collapse = (s: string) => s.replace(/\s+/g, " ").trim();
// Cut by characters, never inside one.
const cutTo = (s: string, n: number) => {
  const chars = [...s];
  return chars.length > n ? `${chars.slice(0, n - 1).join("")}…` : s;
};

export function isReviewRole(role: string | null | undefined): boolean {
  return !!role && /review|test|security|verif|qa/i.test(role);
}

export function listLabel(items: string[]): string {
  const shown = items.slice(0, 3).join(", ");
  return items.length > 3 ? `${shown} and ${items.length - 3} more` : shown;
}

export function quoteText(text: string): string {
  return cutTo(collapse(text), 140);
}

export function taskLabel(task: number, project: string | undefined, title: string | null | undefined): string {
  const t = title ? collapse(title) : "";
  return `#${task}${t ? ` "${cutTo(t, 60)}"` : ""}${project ? ` in ${project}` : ""}`;
}

// Where a bus message says it takes something: a claim phrase standing on
// its own, not negated before ("I will not") or after ("I'll leave it").
const CLAIM_PHRASES = [
  "i'll",
  "ill",
  "i will",
  "i'm taking",
  "im taking",
  "i'm doing",
  "im doing",
  "i'm on",
  "im on",
  "i'm working",
  "im working",
  "i take",
  "i own",
  "taking over",
  "working on",
  "my plan",
  "plan:",
  "i claim",
  "i claimed",
  "claiming",
  "i do",
  "i am doing",
  "ich übernehme",
  "ich mache",
  "ich nehme",
];
const WORD = /[\p{L}\p{N}_]/u;
const NEGATED_BEFORE = /(?:(?:^|[^\p{L}\p{N}_])(?:not|never|no longer|nicht|nie)|n't)(?:\s+[\p{L}\p{N}_']+)?\s*$/iu;
const NEGATED_AFTER = /^\s*(?:not|never|nicht|nie|stay off|keep off|leave|avoid|skip)(?![\p{L}\p{N}_])/iu;

export function claimPhraseFound(raw: string): boolean {
  const text = raw.toLowerCase();
  for (const phrase of CLAIM_PHRASES) {
    let at = text.indexOf(phrase);
    while (at >= 0) {
      const before = text.slice(0, at);
      const after = text.slice(at + phrase.length);
      const alone = !(before && WORD.test(before.slice(-1))) && !(after && WORD.test(after[0]!));
      if (alone && !NEGATED_BEFORE.test(before) && !NEGATED_AFTER.test(after)) return true;
      at = text.indexOf(phrase, at + 1);
    }
  }
  return false;
}

const TASK_REF = /(?<![\p{L}\p{N}_&!])#(\d{1,6})(?![\p{L}\p{N}])/gu;
// A path from its first character on, in letters of any script; its last
// component (a dot file too) is the topic.
const FILE_REF =
  /(?<![\p{L}\p{M}\p{N}_./@~+-])[\p{L}\p{M}\p{N}_./@~+-]*?([\p{L}\p{M}\p{N}_.@+-]*[\p{L}\p{M}\p{N}_@+-]\.(?:tsx|ts|mjs|js|rs|css|html|json|toml|md|py|go|yml|yaml|sh))(?::\d+)?(?![\p{L}\p{M}\p{N}_/@~+-]|\.[\p{L}\p{M}\p{N}_])/gu;

// The tasks ("#12") and file names a bus text mentions, first seen first.
export function busTopics(text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(TASK_REF)) if (!out.includes(`#${m[1]}`)) out.push(`#${m[1]}`);
  for (const m of text.matchAll(FILE_REF)) if (!out.includes(m[1]!)) out.push(m[1]!);
  return out;
}

const taskOfTopic = (topic: string): number | null => (/^#\d+$/.test(topic) ? Number(topic.slice(1)) : null);

const SKIPPED_PATH = /(?:^|\/)(?:scratchpad|\.claude)\//;

interface Pair {
  a: ConflictSession;
  b: ConflictSession;
  reasons: ConflictReason[];
  files: string[];
}

export function detectConflicts(input: ConflictInput): Conflict[] {
  const book = new PairBook(input);
  taskPass(book);
  filesPass(book);
  busPass(book);
  const out: Conflict[] = [];
  for (const p of book.pairs.values()) {
    const c = conflictOf(book, p);
    if (c) out.push(c);
  }
  const sortKey = new Map(out.map((c) => [c, c.sessions.join(",")]));
  return out.sort((x, y) => LEVEL_WEIGHT[y.level] - LEVEL_WEIGHT[x.level] || sortKey.get(x)!.localeCompare(sortKey.get(y)!));
}

// The pairs of sessions found so far, each with its reasons, in the order
// they were first found.
class PairBook {
  readonly input: ConflictInput;
  readonly byKey: Map<string, ConflictSession>;
  readonly pairs = new Map<string, Pair>();

  constructor(input: ConflictInput) {
    this.input = input;
    this.byKey = new Map(input.sessions.map((s) => [s.key, s]));
  }

  // Two sessions of one conversation never conflict with each other.
  pairOf(x: ConflictSession, y: ConflictSession): Pair | null {
    if (x.key === y.key || (x.conv && x.conv === y.conv)) return null;
    const [a, b] = x.key < y.key ? [x, y] : [y, x];
    const id = `${a.key}\u0000${b.key}`;
    let p = this.pairs.get(id);
    if (!p) this.pairs.set(id, (p = { a, b, reasons: [], files: [] }));
    return p;
  }

  addReason(p: Pair, r: ConflictReason): void {
    const same = p.reasons.some((x) => x.kind === r.kind && x.topic === r.topic && x.task === r.task && x.project === r.project);
    if (!same) p.reasons.push(r);
  }

  label(task: number, project: string | undefined): string {
    const { input } = this;
    const title =
      input.titles[project ?? ""]?.[String(task)] ??
      input.claims.find((c) => c.task === task && c.project === (project ?? ""))?.title ??
      null;
    return taskLabel(task, project, title);
  }
}

// Sessions started on one task, and the holders of its claim.
function taskPass(book: PairBook): void {
  const { input, byKey } = book;
  const groups = new Map<string, { task: number; project?: string; members: ConflictSession[]; holders: Set<string> }>();
  const group = (project: string | undefined, task: number) => {
    const id = `${project ?? ""}\u0000${task}`;
    let g = groups.get(id);
    if (!g) groups.set(id, (g = { task, ...(project ? { project } : {}), members: [], holders: new Set() }));
    return g;
  };
  for (const s of input.sessions) if (s.task !== undefined) group(s.project, s.task).members.push(s);
  for (const c of input.claims) {
    const s = byKey.get(c.holder);
    if (!s) continue;
    const g = group(c.project || undefined, c.task);
    g.holders.add(s.key);
    if (!g.members.includes(s)) g.members.push(s);
  }
  for (const g of groups.values())
    for (let i = 0; i < g.members.length; i++)
      for (let j = i + 1; j < g.members.length; j++) {
        const x = g.members[i]!;
        const y = g.members[j]!;
        const rx = isReviewRole(x.role);
        const ry = isReviewRole(y.role);
        if (rx !== ry || (rx && ry && x.role!.toLowerCase() !== y.role!.toLowerCase())) continue;
        const p = book.pairOf(x, y);
        if (!p) continue;
        const holder = g.holders.has(x.key) ? x : g.holders.has(y.key) ? y : null;
        book.addReason(p, {
          kind: "task",
          task: g.task,
          ...(g.project ? { project: g.project } : {}),
          text: `both work on task ${book.label(g.task, g.project)}${holder ? ` (${holder.name} holds the claim)` : ""}`,
        });
      }
}

// Paths both touched within the window.
function filesPass(book: PairBook): void {
  const { now, sessions, files } = book.input;
  const recent = new Map<string, string[]>();
  for (const s of sessions) {
    const list = new Set<string>();
    for (const f of files[s.key] ?? []) if (withinWindow(f.t, now) && !SKIPPED_PATH.test(f.path)) list.add(f.path);
    recent.set(s.key, [...list]);
  }
  // Each path to the sessions that touched it, so only sessions that share
  // a path are paired.
  const touchedBy = new Map<string, number[]>();
  sessions.forEach((s, i) => {
    for (const f of recent.get(s.key)!) touchedBy.set(f, [...(touchedBy.get(f) ?? []), i]);
  });
  const shared = new Map<string, { x: ConflictSession; y: ConflictSession; files: string[] }>();
  sessions.forEach((x, i) => {
    for (const f of recent.get(x.key)!)
      for (const j of touchedBy.get(f)!) {
        if (j <= i) continue;
        const id = `${i}\u0000${j}`;
        let e = shared.get(id);
        if (!e) shared.set(id, (e = { x, y: sessions[j]!, files: [] }));
        e.files.push(f);
      }
  });
  for (const { x, y, files: both } of shared.values()) {
    const p = book.pairOf(x, y);
    if (!p) continue;
    p.files = both;
    book.addReason(p, { kind: "files", files: both, text: `both changed ${listLabel(both)} in the last 3 h` });
  }
}

interface TopicGroup {
  project?: string;
  topic: string;
  senders: Map<string, BusMessage[]>;
}

// The bus messages within the window by project and topic, then by sender.
function topicGroups(book: PairBook): Map<string, TopicGroup> {
  const { input, byKey } = book;
  const groups = new Map<string, TopicGroup>();
  const inWindow = input.messages.filter((m) => byKey.has(m.from) && m.text && withinWindow(m.t, input.now));
  for (const m of inWindow) {
    const sender = byKey.get(m.from)!;
    for (const topic of busTopics(m.text)) {
      const id = `${sender.project ?? ""}\u0000${topic}`;
      let g = groups.get(id);
      if (!g) groups.set(id, (g = { ...(sender.project ? { project: sender.project } : {}), topic, senders: new Map() }));
      const list = g.senders.get(m.from) ?? [];
      list.push(m);
      g.senders.set(m.from, list);
    }
  }
  return groups;
}

// What the bus tells of two sessions: whether one spoke to the other after
// a time, and whether a message claims its topic.
function busTalk(book: PairBook) {
  const { input } = book;
  const sentBy = new Map<string, BusMessage[]>();
  for (const m of input.messages) sentBy.set(m.from, [...(sentBy.get(m.from) ?? []), m]);
  const taskRef = new Map(input.sessions.filter((s) => s.task !== undefined).map((s) => [s.key, new RegExp(`#${s.task}(?![0-9])`)]));
  const spokeTo = (from: ConflictSession, to: ConflictSession, after: number) =>
    (sentBy.get(from.key) ?? []).some(
      (m) => m.t > after && (m.to === to.key || (!m.to && (m.text.includes(to.name) || !!taskRef.get(to.key)?.test(m.text)))),
    );
  const claimed = new Map<BusMessage, boolean>();
  const isClaim = (m: BusMessage) => {
    let c = claimed.get(m);
    if (c === undefined) claimed.set(m, (c = claimPhraseFound(m.text)));
    return c;
  };
  return { spokeTo, isClaim };
}

// Two senders on one topic of one project.
function busPass(book: PairBook): void {
  const talk = busTalk(book);
  for (const g of topicGroups(book).values()) {
    const senders = [...g.senders.keys()];
    for (let i = 0; i < senders.length; i++)
      for (let j = i + 1; j < senders.length; j++) busPair(book, g, book.byKey.get(senders[i]!)!, book.byKey.get(senders[j]!)!, talk);
  }
}

function busPair(book: PairBook, g: TopicGroup, x: ConflictSession, y: ConflictSession, talk: ReturnType<typeof busTalk>): void {
  const mx = g.senders.get(x.key)!;
  const my = g.senders.get(y.key)!;
  const cx = mx.filter(talk.isClaim);
  const cy = my.filter(talk.isClaim);
  const bothClaimed = cx.length > 0 && cy.length > 0;
  const qx = (bothClaimed ? cx : mx).at(-1)!;
  const qy = (bothClaimed ? cy : my).at(-1)!;
  const later = Math.max(qx.t, qy.t);
  if (talk.spokeTo(x, y, later) || talk.spokeTo(y, x, later)) return;
  const task = taskOfTopic(g.topic);
  if (task !== null && !bothClaimed) return;
  if (task !== null && x.task === task && y.task === task) return;
  const p = book.pairOf(x, y);
  if (!p) return;
  const subject = task !== null ? `task ${book.label(task, g.project)}` : g.topic;
  const quoteOf = (s: ConflictSession) => ({ name: s.name, said: quoteText((s === x ? qx : qy).text) });
  const quotes = [quoteOf(p.a), quoteOf(p.b)];
  const common = { topic: g.topic, topics: [g.topic], ...(g.project ? { project: g.project } : {}) };
  if (bothClaimed)
    book.addReason(p, {
      kind: "bus_claim",
      ...common,
      ...(task !== null ? { task } : {}),
      quotes,
      text: `both said on the bus they take ${subject}`,
    });
  else book.addReason(p, { kind: "bus_topic", ...common, quotes, files: [g.topic], text: `both posted about ${subject} on the bus` });
}

// A pair's conflict: a bus topic that is a file both changed is left out,
// and several bus reasons of one kind become one; null when none is left.
function conflictOf(book: PairBook, p: Pair): Conflict | null {
  const sameFile = (topic: string) => p.files.some((f) => f === topic || f.endsWith(`/${topic}`) || topic.endsWith(`/${f}`));
  let reasons = p.reasons.filter((r) => !(r.kind === "bus_topic" && sameFile(r.topic!)));
  for (const kind of ["bus_claim", "bus_topic"] as const) {
    const of = reasons.filter((r) => r.kind === kind);
    if (of.length < 2) continue;
    const first = of[0]!;
    first.topics = of.flatMap((r) => r.topics ?? []);
    const subjects = of.map((r) =>
      r.task !== undefined || taskOfTopic(r.topic!) !== null ? `task ${book.label(taskOfTopic(r.topic!)!, r.project)}` : r.topic!,
    );
    first.text =
      kind === "bus_claim"
        ? `both said on the bus they take ${listLabel(subjects)}`
        : `both posted about ${listLabel(subjects)} on the bus`;
    if (kind === "bus_topic") first.files = [...first.topics];
    reasons = reasons.filter((r) => r.kind !== kind || r === first);
  }
  if (!reasons.length) return null;
  reasons.sort((r, s) => KIND_ORDER.indexOf(r.kind) - KIND_ORDER.indexOf(s.kind));
  const level = KIND_LEVEL[reasons[0]!.kind];
  return {
    sessions: [p.a.name, p.b.name],
    level,
    reasons,
    why: `${p.a.name} and ${p.b.name} ${reasons.map((r) => r.text).join("; ")}.`,
    suggest: suggestConflictFix(p.a, p.b, reasons[0]!, book.input.claims),
  };
}

export function suggestConflictFix(a: ConflictSession, b: ConflictSession, strongest: ConflictReason, claims: TaskClaim[]): ConflictFix {
  if (strongest.kind === "task") {
    const n = strongest.task!;
    const holds = (s: ConflictSession) =>
      claims.some((c) => c.task === n && c.holder === s.key && (c.project || undefined) === strongest.project);
    let keeper: ConflictSession;
    let why: string;
    if (holds(a) !== holds(b)) {
      keeper = holds(a) ? a : b;
      why = "it holds the claim";
    } else {
      const since = (s: ConflictSession) => s.since ?? Number.POSITIVE_INFINITY;
      keeper = since(b) < since(a) ? b : a;
      why = "it started first";
    }
    const other = keeper === a ? b : a;
    const inProject = strongest.project ? ` in ${strongest.project}` : "";
    return {
      action: "handover",
      keep: keeper.name,
      hand_over: other.name,
      messages: [
        {
          to: other.name,
          text: `${keeper.name} works on task #${n}${inProject} too and keeps it (${why}). Post what you have so far to ${keeper.name} on the bus (ctx_agent post to_agent ${keeper.name}): branch, commits, what is open. Then stop work on #${n} and reply here when the handover is posted.`,
        },
        {
          to: keeper.name,
          text: `${other.name} also worked on task #${n}${inProject}; it hands its work over to you on the bus. Take what is useful from it, keep the claim and carry on; tell ${other.name} on the bus once you have it.`,
        },
      ],
      how: `cloud_message_session each text to its session; once ${other.name} confirms, close it (cloud_close_session) if its work is handed over. Ask the person first where your authority needs it.`,
    };
  }
  const subject =
    strongest.kind === "files"
      ? listLabel(strongest.files ?? [])
      : listLabel((strongest.topics ?? []).map((t) => (taskOfTopic(t) !== null ? `task ${t}` : t)));
  const text = (other: string) => {
    if (strongest.kind === "bus_topic")
      return `FYI: ${other} posted about ${subject} on the bus too. Check with it there (ctx_agent post to_agent ${other}) that you are not doing the same work twice.`;
    const clause =
      strongest.kind === "bus_claim"
        ? `you and ${other} both said on the bus you take ${subject}`
        : `you and ${other} both changed ${subject} lately`;
    return `Heads-up: ${clause}. Settle on the bus with ${other} (ctx_agent post to_agent ${other}) who owns it before your next change; the other one stays off it or builds on the owner's commit.`;
  };
  return {
    action: "message_both",
    messages: [
      { to: a.name, text: text(b.name) },
      { to: b.name, text: text(a.name) },
    ],
    how:
      strongest.kind === "bus_topic"
        ? "Optional: cloud_message_session to both, or just watch it; it is related work, not yet a collision."
        : "cloud_message_session each text to its session; check the bus (cloud_messages) that they agreed.",
  };
}

// A touched file as conflicts compare it: inside the session's folder of a
// project, "<project>/<path in the folder>", so worktrees of one project
// share labels; any other path with the home folder written "~".
export function touchedLabel(path: string, cwd: string, project: string | undefined, home: string): string {
  const root = cwd.replace(/\/+$/, "");
  if (project && root && path.startsWith(`${root}/`)) return `${project}/${path.slice(root.length + 1)}`;
  if (home && (path === home || path.startsWith(`${home}/`))) return `~${path.slice(home.length)}`;
  return path;
}

// The task a session works on: the one it was started on, else the number
// at the start of its name ("#12 parser").
export function sessionTask(started: unknown, name: string): number | undefined {
  if (typeof started === "number" && Number.isInteger(started) && started > 0) return started;
  const m = /^#(\d+)(?![\p{L}\p{N}])/u.exec(name.trim());
  return m ? Number(m[1]) : undefined;
}

// The claims of one project's task board that live sessions hold, and the
// board's titles. A claim is active while its end lies ahead or, without
// an end, while a claim is unreleased or the task has a claimant; its
// holder is the first of the holder agent and the unreleased claims'
// agents or sessions that is a live session (by key or conversation id; an
// agent through the agent registry's record of its session).
export function boardClaims(
  project: string,
  tasks: readonly Record<string, unknown>[],
  live: readonly { key: string; conv?: string | null }[],
  now: number,
  agents: readonly { agent_id: unknown; session: string | null; app_session?: string | null }[] = [],
): { claims: TaskClaim[]; titles: Record<string, string> } {
  const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");
  const liveOf = (ref: string) => (ref ? live.find((s) => s.key === ref || (!!s.conv && s.conv === ref))?.key : undefined);
  const holderOf = (ref: string) => {
    const direct = liveOf(ref);
    if (direct || !ref) return direct;
    const a = agents.find((x) => text(x.agent_id) === ref);
    return a ? (liveOf(text(a.app_session)) ?? liveOf(text(a.session))) : undefined;
  };
  const claims: TaskClaim[] = [];
  const titles: Record<string, string> = {};
  for (const t of tasks) {
    const n = typeof t.number === "number" && Number.isInteger(t.number) && t.number > 0 ? t.number : null;
    if (n === null) continue;
    const title = text(t.title) || null;
    if (title) titles[String(n)] = title;
    const open = (Array.isArray(t.claims) ? (t.claims as Record<string, unknown>[]) : []).filter(
      (c) => c && typeof c === "object" && !text(c.released_at),
    );
    const until = Date.parse(text(t.claim_until));
    const active = Number.isNaN(until) ? open.length > 0 || !!text(t.claimed_by) : until > now;
    if (!active) continue;
    const refs = [text(t.holder_agent), ...open.flatMap((c) => [text(c.agent), text(c.session)])];
    const holder = refs.map(holderOf).find((k) => k !== undefined);
    if (holder) claims.push({ task: n, project, title, holder });
  }
  return { claims, titles };
}
