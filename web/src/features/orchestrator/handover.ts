// Hand-over records: what a session that hands its work over passes to the
// session that goes on with it. The record is composed here, kept within
// 3900 UTF-16 code units (the core takes 4000 characters), and turned into
// the receiver's first message together with the patch.
import { type Item, shownUserText } from "../agent_pane/logic";
import { cardQuestionsOf } from "./card_answers";

export const HANDOVER_V = "cloud.handover/1";
export const RECORD_LIMIT = 3900;

type Obj = Record<string, unknown>;

export interface HandoverGit {
  branch: string | null;
  base: string | null;
  head: string | null;
  tree: string;
  files: Array<{ p: string; a: number | null; d: number | null; u?: boolean }>;
  uncommitted: number;
  patch: string;
  patch_cut: boolean;
}

export interface BusLine {
  from: string;
  to: string | null;
  at: string; // hour and minute
  text: string;
}

export interface HandoverInput {
  now: number;
  uuid: string;
  from: { name: string; session?: string; claude?: string; host?: string; cwd: string };
  to: { name: string; session?: string } | null;
  then: "pause" | "end";
  task: number | null;
  stage: string | null;
  goal: string;
  status: string;
  git: HandoverGit | null;
  questions: string[];
  bus: BusLine[];
}

const chars = (s: string) => [...s];

// The first n-1 characters and "…" when the text is longer than n.
export function shorten(s: string, n: number): string {
  const c = chars(s);
  return c.length > n ? c.slice(0, n - 1).join("") + "…" : s;
}

// Over `n` characters: the first n and " …".
function clip(s: string, n: number): string {
  const c = chars(s.trim());
  return c.length > n ? c.slice(0, n).join("") + " …" : c.join("");
}

// An open question as the record holds it.
export function questionText(q: { text?: string; options?: string[]; tool?: string; detail?: string }): string {
  if (q.text !== undefined) return q.options?.length ? `${q.text} (options: ${q.options.join(" / ")})` : q.text;
  const detail = q.detail ? `: ${chars(q.detail).slice(0, 200).join("")}` : "";
  return `Asks for approval: ${q.tool || "a tool"}${detail}`;
}

// The open questions of a transcript's pending AskUserQuestion call, as the
// record words them.
export function openQuestions(pendingAsk: unknown): string[] {
  return cardQuestionsOf(pendingAsk).map((q) => questionText({ text: q.question, options: q.options.map((o) => o.label) }));
}

// What a session waits on the person for: open questions (each with the
// labels of its options), or the approval of a tool call.
export type Waiting = { questions: Array<{ text: string; options: string[] }> } | { tool: string; detail: string };

export function waitingQuestions(w: Waiting | null): string[] {
  if (!w) return [];
  return "questions" in w ? w.questions.map((q) => questionText(q)) : [questionText({ tool: w.tool, detail: w.detail })];
}

// The person's last message and the agent's last answer of a conversation
// as its pane holds it (a session over ACP keeps no transcript to read them
// from); a message that held only a brief is not the person's.
export function paneWords(items: readonly Item[]): { goal: string; status: string } {
  const last = (k: "user" | "ai") => {
    for (let i = items.length - 1; i >= 0; i--) {
      const it = items[i]!;
      if (it.k !== k) continue;
      const text = k === "user" ? shownUserText(it.text) : it.text;
      if (text?.trim()) return text;
    }
    return "";
  };
  return { goal: last("user"), status: last("ai") };
}

const when = (ts: unknown) => {
  const t = typeof ts === "string" ? Date.parse(ts) : NaN;
  return Number.isFinite(t) ? t : 0;
};

// A bus message as the snapshot gives it (only what the thread needs).
export interface BusEntry {
  from: string;
  to: string | null;
  message: unknown;
  timestamp: unknown;
  from_session: string | null;
  to_session: string | null;
}

export interface BusPeer {
  name: string;
  ids: string[]; // the app's session id and the agent's conversation id, those known
  agents: string[]; // the bus agent ids registered for the session
}

// The latest messages between the two sessions (of the handing session
// alone without a receiver), oldest first, named by the sessions' names.
export function busThread(messages: BusEntry[], from: BusPeer, to: BusPeer | null, names: (agent: string) => string): BusLine[] {
  const is = (p: BusPeer, agent: string | null, session: string | null) =>
    (session !== null && p.ids.includes(session)) || (agent !== null && p.agents.includes(agent));
  const name = (agent: string | null, session: string | null) =>
    agent === null ? null : is(from, agent, session) ? from.name : to && is(to, agent, session) ? to.name : names(agent);
  const hhmm = (ts: unknown) => {
    const t = typeof ts === "string" ? new Date(ts) : null;
    return t && Number.isFinite(t.getTime()) ? `${String(t.getHours()).padStart(2, "0")}:${String(t.getMinutes()).padStart(2, "0")}` : "";
  };
  const picked = messages
    .filter((m) => {
      const a = is(from, m.from, m.from_session);
      const b = m.to !== null && is(from, m.to, m.to_session);
      if (!to) return a || b;
      return (a && m.to !== null && is(to, m.to, m.to_session)) || (b && is(to, m.from, m.from_session));
    })
    .sort((x, y) => when(x.timestamp) - when(y.timestamp))
    .slice(-8);
  return picked.map((m) => ({
    from: name(m.from, m.from_session)!,
    to: name(m.to, m.to_session),
    at: hhmm(m.timestamp),
    text: typeof m.message === "string" ? m.message : m.message == null ? "" : JSON.stringify(m.message),
  }));
}

function busText(l: BusLine): string {
  const prefix = new RegExp(`^\\s*${escapeRe(l.from)}\\s*(?:→|->)\\s*${l.to ? escapeRe(l.to) : "[^:]{1,80}"}\\s*:\\s*`, "i");
  return clip(l.text.replace(prefix, "").replace(/\s+/g, " "), 400);
}

function escapeRe(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// The whole record, fields in their order, before any shortening.
export function handoverRecord(i: HandoverInput): Obj {
  const from: Obj = { name: i.from.name };
  if (i.from.session) from.session = i.from.session;
  if (i.from.claude) from.claude = i.from.claude;
  if (i.from.host) from.host = i.from.host;
  from.cwd = i.from.cwd;
  const to = i.to ? { name: i.to.name, ...(i.to.session ? { session: i.to.session } : {}) } : null;
  const git = i.git
    ? { branch: i.git.branch, base: i.git.base, head: i.git.head, tree: i.git.tree, files: i.git.files, uncommitted: i.git.uncommitted }
    : null;
  const sessions = [i.from.claude || i.from.session, i.to?.session].filter((s): s is string => !!s);
  return {
    v: HANDOVER_V,
    id: `${i.now.toString(36)}-${i.uuid.replace(/-/g, "").slice(0, 8)}`,
    at: new Date(i.now).toISOString(),
    from,
    to,
    then: i.then,
    task: i.task === null ? null : { number: i.task },
    stage: i.stage,
    goal: clip(i.goal, 1500),
    status: clip(i.status, 2000),
    git,
    questions: i.questions,
    bus: i.bus.slice(-8).map((l) => ({ from: l.from, to: l.to, at: l.at, text: busText(l) })),
    tests: null,
    facts: [],
    sessions,
  };
}

type Step = (r: Obj) => void;

const cutTexts =
  (n: number): Step =>
  (r) => {
    r.status = shorten(String(r.status ?? ""), n);
    r.goal = shorten(String(r.goal ?? ""), n);
  };
const lastBus =
  (k: number, n?: number): Step =>
  (r) => {
    const bus = (r.bus as BusLine[]).slice(-k);
    r.bus = n === undefined ? bus : bus.map((l) => ({ ...l, text: shorten(l.text, n) }));
  };
const firstFiles =
  (k: number): Step =>
  (r) => {
    if (r.git) r.git = { ...(r.git as Obj), files: ((r.git as Obj).files as unknown[]).slice(0, k) };
  };
const questions =
  (k: number | null, n: number): Step =>
  (r) => {
    r.questions = (r.questions as string[]).slice(0, k ?? undefined).map((q) => shorten(q, n));
  };

// Cumulative, one at a time, up to the first that fits.
const STEPS: Step[] = [
  cutTexts(900),
  lastBus(6, 240),
  firstFiles(40),
  questions(6, 300),
  cutTexts(400),
  lastBus(4, 120),
  firstFiles(15),
  (r) => {
    questions(null, 140)(r);
    cutTexts(200)(r);
  },
  lastBus(2),
  (r) => {
    firstFiles(5)(r);
    r.bus = [];
  },
];

// The record's text within the limit, and whether it was shortened.
export function fitRecord(full: Obj): { text: string; record: Obj } {
  let text = JSON.stringify(full);
  if (text.length <= RECORD_LIMIT) return { text, record: full };
  const r = JSON.parse(text) as Obj;
  r.cut = true;
  for (const step of STEPS) {
    step(r);
    text = JSON.stringify(r);
    if (text.length <= RECORD_LIMIT) return { text, record: r };
  }
  cutTexts(80)(r);
  r.questions = (r.questions as string[]).slice(0, 2);
  r.facts = (r.facts as unknown[]).slice(0, 4);
  firstFiles(0)(r);
  return { text: JSON.stringify(r), record: r };
}

// The receiver's first message: the record's facts, the knowledge key when
// it was kept, the patch, and the instruction to go on without asking back.
export function firstMessage(r: Obj, key: string | null, git: HandoverGit | null): string {
  const from = (r.from as Obj).name as string;
  const lines = [`Hand-over from ${from}: you continue its work now.`];
  if (key) lines.push(`The hand-over record is kept in the project's knowledge as "${key}" (recall it by that key).`);
  if (r.goal) lines.push(`Goal: ${r.goal}`);
  if (r.status) lines.push(`Where it stands: ${r.status}`);
  const g = r.git as Obj | null;
  if (g) {
    const files = (g.files as Array<{ p: string; a: number | null; d: number | null; u?: boolean }>).map(
      (f) => `${f.p} (${f.a === null ? "binary" : `+${f.a} -${f.d}`}${f.u ? ", not committed" : ""})`,
    );
    lines.push(
      `Git: branch ${g.branch ?? "(detached)"}, head ${g.head ?? "(none)"}, base ${g.base ?? "(none)"}, ${g.uncommitted} uncommitted path(s).`,
    );
    if (files.length) lines.push(`Changed files: ${files.join(", ")}`);
  }
  const qs = r.questions as string[];
  if (qs.length) lines.push(`Open questions:\n${qs.map((q) => `- ${q}`).join("\n")}`);
  const bus = r.bus as BusLine[];
  if (bus.length) lines.push(`Bus thread:\n${bus.map((l) => `- ${l.at} ${l.from}${l.to ? ` → ${l.to}` : ""}: ${l.text}`).join("\n")}`);
  if (git?.patch) lines.push(`Patch${git.patch_cut ? " (cut)" : ""}:\n${git.patch}`);
  // Without the facts at hand (a reload since), the patch is the diff to
  // the record's snapshot.
  else if (!git && g && typeof g.tree === "string" && (g.base ?? g.head))
    lines.push(`Patch: git diff ${String(g.base ?? g.head)} ${g.tree} (in ${String((r.from as Obj).cwd ?? "its folder")}) shows it.`);
  lines.push("Go on with the work without asking back; what you need is above.");
  return lines.join("\n\n");
}

// The message as it is pasted into the receiver's terminal: control
// characters other than line feeds and tabs are dropped, so nothing in a
// patch or an answer can end the paste early or act as a key.
export function pasteSafe(text: string): string {
  // eslint-disable-next-line no-control-regex
  return text.replace(/\r\n?/g, "\n").replace(/[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/g, "");
}

// A session that could take the work over, as the picker lists it.
export interface ReceiverFacts {
  id: string;
  name: string;
  kind: string; // "agent" or "shell"
  queen?: boolean;
  state: "starting" | "running" | "ended" | null;
  driven: boolean; // in a pane (stream or ACP), not a terminal
}

// How the first message reaches a receiver: pasted into its terminal, or
// given to its agent as a prompt.
export type Receiver = { id: string; name: string; road: "terminal" | "prompt" };

// The running agent sessions other than the handing one (never an
// Orchestrator conversation), in list order.
export function receiversOf(fromId: string, sessions: ReceiverFacts[]): Receiver[] {
  return sessions
    .filter((s) => s.id !== fromId && s.kind === "agent" && s.queen !== true && s.state === "running")
    .map((s) => ({ id: s.id, name: s.name, road: s.driven ? "prompt" : "terminal" }));
}

// The record of a new session that takes the work over in the same folder
// on the same agent, started from the hand-over record.
export function continuingSession(from: Obj, rec: Obj, id: string, claudeId: string): Obj {
  const s = (k: string) => (typeof from[k] === "string" && from[k] ? (from[k] as string) : undefined);
  const agent = s("agent") ?? "claude";
  const name = [...`${s("name") ?? "Session"} · continued`].slice(0, 48).join("");
  return {
    id,
    name,
    kind: "agent",
    agent,
    cwd: s("cwd") ?? "",
    ...(agent === "claude" ? { claudeSessionId: claudeId } : {}),
    ...(from.stream === true ? { stream: true } : {}),
    ...(from.acp === true ? { acp: true } : {}),
    ...(s("host") ? { host: s("host") } : {}),
    ...(s("rcwd") ? { rcwd: s("rcwd") } : {}),
    ...(s("role") ? { role: s("role") } : {}),
    handover: rec,
  };
}
