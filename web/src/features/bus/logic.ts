// Rules of the Messages view that need no page: message items from the bus
// snapshots and direct messages, conversations with unread counts and the
// search, notes about hosts whose messages do not come in, task buttons,
// and the composer's plan of who gets a message.
import { sessionShortName } from "../lookup/names";

export interface BusMessage {
  id: unknown;
  from: string;
  to: string | null;
  category: unknown;
  priority?: unknown;
  message: unknown;
  timestamp: unknown;
  project_root?: unknown;
  from_session: string | null;
  to_session: string | null;
  read_by: unknown;
  task_id?: unknown;
  thread: unknown;
  remote: boolean;
  remote_address: string | null;
  task_action: unknown;
  machine?: string;
}

export interface BusAgent {
  agent_id: unknown;
  alive: boolean;
  session: string | null;
  app_session?: string | null;
  display_name?: string | null;
  role?: unknown;
  machine?: string;
}

export interface Snapshot {
  ok: boolean;
  error?: string;
  agents?: BusAgent[];
  messages?: BusMessage[];
}

export interface HostAnswer extends Snapshot {
  host?: string;
  // An error that begins "offline:": the host was not reached.
  degraded?: { reason: string; roots: number; failed: Array<{ root: string; error: string }> };
}

export interface DirectMessage {
  id: string;
  from: string; // display names
  to: string;
  text: string;
  t: number;
  fromSession?: string | null; // the live session of that name
}

export interface TaskAction {
  task: number;
  actions: string[];
  // A shared task ("cloud") or a local one ("local-tasks"), and the message's project.
  kind: "cloud" | "local";
  project: string | null;
}

export interface Item {
  id: string;
  kind: "bus" | "dm";
  from: string;
  // The sender as the bus names it, when the feed shows it by another name.
  fromRaw?: string;
  to: string | null;
  fromSession: string | null;
  // The sender is an agent whose record is no longer alive.
  fromEnded?: boolean;
  readers: string[];
  category: string;
  text: string;
  t: number;
  conv: string;
  remote: string | null;
  machine: string | null;
  task: TaskAction | null;
  fanout?: string[];
}

export interface SessionInfo {
  id: string;
  name: string;
}

export const ME = "cloud-person";
export const YOU = "You";
export const SHOWN_STEP = 150;
const TASK_SENDERS = new Set(["cloud", "local-tasks"]);
const ACTIONS = ["show", "claim", "verify", "accept", "decline"] as const;

export const ACTION_LABELS: Record<string, string> = {
  show: "View task",
  claim: "Take it on",
  verify: "Check result",
  accept: "Accept",
  decline: "Decline",
};

// The task buttons a message may carry: only from the two task senders,
// a safe whole task number above 0, the known actions in their order.
export function taskButtons(sender: string, raw: unknown, project: unknown = null): TaskAction | null {
  if (!TASK_SENDERS.has(sender) || !raw || typeof raw !== "object") return null;
  const r = raw as { task?: unknown; actions?: unknown };
  if (typeof r.task !== "number" || !Number.isSafeInteger(r.task) || r.task <= 0) return null;
  const given = Array.isArray(r.actions) ? r.actions.filter((a) => typeof a === "string") : [];
  const actions = ACTIONS.filter((a) => given.includes(a));
  if (!actions.length) return null;
  return {
    task: r.task,
    actions,
    kind: sender === "cloud" ? "cloud" : "local",
    project: typeof project === "string" && project ? project : null,
  };
}

// A task sender's text without the pointer to the task tool.
export function shortenTaskText(sender: string, text: string): string {
  if (!TASK_SENDERS.has(sender)) return text;
  // Only a pointer that ends the text, with the rest of its line.
  let out = text.replace(/\s*:\s*read it with ctx_tasks action=show number=\d+[^\n]*\s*$/, "");
  if (out === text) return text;
  out = out.replace(/^Ondrel Cloud task #(\d+)/, "Task #$1").replace(/[.:,;]+$/, "");
  return out.trim() ? `${out}.` : text;
}

export function timeOf(ts: unknown): number {
  if (typeof ts !== "string") return 0;
  const t = Date.parse(ts);
  return Number.isFinite(t) ? t : 0;
}

// Who a direct message went to: the live session with that conversation,
// else the recent conversation of that id (the name the person gave it,
// else its title with its project), else "Agent session".
export function directReceiver(
  to: string,
  sessions: readonly { claudeSessionId?: string; name: string; live: boolean }[],
  names: Record<string, string>,
  recent: readonly { id: string; cwd: string; name: string }[],
  project: (cwd: string) => string,
): string {
  const live = sessions.find((s) => s.live && s.claudeSessionId === to);
  if (live) return live.name;
  const low = to.toLowerCase();
  const c = recent.find((r) => r.id.toLowerCase() === low);
  if (!c) return "Agent session";
  const own = Object.entries(names).find(([id, n]) => id.toLowerCase() === low && typeof n === "string" && n.trim());
  if (own) return own[1].trim();
  const where = c.cwd ? project(c.cwd) : "";
  return where ? `${c.name} (${where})` : c.name;
}

export function dmKey(a: string, b: string): string {
  return `dm:${[a, b].sort().join("::")}`;
}

export interface NameContext {
  agents: BusAgent[];
  session: (id: string) => SessionInfo | null;
  // The team's workers on other computers (presence), by their worker ids.
  workers?: ReadonlyArray<{ worker_id: string; display_name?: string | null }>;
}

// The name a bus agent shows as: "You", its live session, else its own name.
export function displayName(agentId: string, ctx: NameContext, namedSession: string | null = null): string {
  if (agentId === ME) return YOU;
  const rec = ctx.agents.find((a) => a.agent_id === agentId);
  const sessionId = namedSession ?? (rec && rec.alive ? rec.session : null);
  const s = sessionId ? ctx.session(sessionId) : null;
  if (s) return s.name;
  if (rec?.display_name) return rec.display_name;
  const worker = ctx.workers?.find((w) => w.worker_id === agentId);
  if (worker?.display_name) return worker.display_name;
  return agentId;
}

function textOf(m: unknown): string {
  return typeof m === "string" ? m : m == null ? "" : JSON.stringify(m);
}

function convOf(m: BusMessage, from: string, to: string | null): string {
  if (m.remote_address && m.remote_address.startsWith("#")) return `cloud:${m.remote_address}`;
  if (m.to && m.to.startsWith("#")) return `cloud:${m.to}`;
  if (typeof m.thread === "string" && m.thread) return m.thread;
  if (to) return dmKey(from, to);
  return "broadcast";
}

// The session a bus agent's messages show as (and open): the one the
// message names, else the one its live record runs in, when the interface
// knows it.
function senderSession(agentId: string, ctx: NameContext, namedSession: string | null): string | null {
  if (agentId === ME) return null;
  const rec = ctx.agents.find((a) => a.agent_id === agentId);
  const sessionId = namedSession ?? (rec && rec.alive ? rec.session : null);
  return sessionId && ctx.session(sessionId) ? sessionId : null;
}

// A sender shown by its agent's own name whose record is not alive.
function senderEnded(agentId: string, ctx: NameContext, namedSession: string | null): boolean {
  if (agentId === ME || senderSession(agentId, ctx, namedSession)) return false;
  // A worker of the team that presence lists is live.
  if (ctx.workers?.some((w) => w.worker_id === agentId)) return false;
  const rec = ctx.agents.find((a) => a.agent_id === agentId);
  return !!rec && !rec.alive;
}

export function busItem(m: BusMessage, ctx: NameContext): Item {
  const from = displayName(m.from, ctx, m.from_session);
  const to = m.to ? displayName(m.to, ctx, m.to_session) : null;
  const readers: string[] = [];
  if (Array.isArray(m.read_by))
    for (const r of m.read_by) {
      if (typeof r !== "string" || r === m.from) continue;
      const n = displayName(r, ctx);
      if (!readers.includes(n)) readers.push(n);
    }
  return {
    id: typeof m.id === "string" ? m.id : JSON.stringify(m.id),
    kind: "bus",
    from,
    ...(m.from && m.from !== from ? { fromRaw: m.from } : {}),
    to,
    fromSession: senderSession(m.from, ctx, m.from_session ?? null),
    ...(senderEnded(m.from, ctx, m.from_session ?? null) ? { fromEnded: true } : {}),
    readers,
    category: typeof m.category === "string" ? m.category : "",
    text: shortenTaskText(m.from, textOf(m.message)),
    t: timeOf(m.timestamp),
    conv: convOf(m, from, to),
    remote: m.remote ? (m.remote_address ?? "") : null,
    machine: m.machine ?? null,
    task: taskButtons(m.from, m.task_action, m.project_root),
  };
}

const SLOT_MS = 120_000;
function slot(t: number): number {
  return Math.round(t / SLOT_MS);
}
function head200(s: string): string {
  return [...s.trim()].slice(0, 200).join("");
}

// Bus items, direct messages the bus did not carry, newest first, fan-outs
// grouped.
export function buildItems(busItems: Item[], directs: DirectMessage[], extra: Item[] = []): Item[] {
  const seen = new Set(busItems.map((i) => `${head200(i.text)}|${slot(i.t)}`));
  const items = [...busItems];
  for (const d of directs) {
    const key = head200(d.text);
    const s = slot(d.t);
    if (seen.has(`${key}|${s}`) || seen.has(`${key}|${s - 1}`)) continue;
    items.push({
      id: d.id,
      kind: "dm",
      from: d.from,
      to: d.to,
      fromSession: d.fromSession ?? null,
      readers: [],
      category: "direct",
      text: d.text,
      t: d.t,
      conv: dmKey(d.from, d.to),
      remote: null,
      machine: null,
      task: null,
    });
  }
  items.push(...extra);
  items.sort((a, b) => b.t - a.t);
  return groupFanout(items);
}

// A message's text without a leading "name -> names:" prefix.
export function shownText(text: string): string {
  return text.replace(/^\s*[^\n:]{1,80}?\s*(->|→)\s*[^\n:]{1,80}?:\s*/, "");
}

// Long texts fold behind "Show more".
export function isLong(text: string): boolean {
  return text.length > 800 || text.split("\n").length > 12;
}

function fanoutText(text: string): string {
  return [...shownText(text).replace(/\s+/g, " ").trim()].slice(0, 120).join("");
}

const RUN_GAP_MS = 20 * 60_000;

function isPlaceConv(conv: string): boolean {
  return conv.startsWith("folder:") || conv.startsWith("project:");
}

export function groupFanout(items: Item[]): Item[] {
  const groups = new Map<string, Item[]>();
  for (const i of items) {
    if (!i.to) continue;
    const place = isPlaceConv(i.conv) ? i.conv : "";
    const key = `${i.from}\u0000${place}\u0000${fanoutText(i.text)}`;
    const g = groups.get(key);
    if (g) g.push(i);
    else groups.set(key, [i]);
  }
  const replaced = new Map<Item, Item | null>();
  for (const g of groups.values()) {
    let run: Item[] = [];
    const close = () => {
      const recipients = [...new Set(run.map((r) => r.to!))];
      const place = isPlaceConv(run[0]?.conv ?? "");
      if (run.length && recipients.length >= (place ? 2 : 3)) {
        const newest = run[0]!;
        const readers = [...new Set(run.flatMap((r) => r.readers))];
        replaced.set(newest, { ...newest, to: null, conv: place ? newest.conv : "broadcast", fanout: recipients, readers });
        for (const r of run.slice(1)) replaced.set(r, null);
      }
      run = [];
    };
    for (const i of g) {
      if (run.length && run[run.length - 1]!.t - i.t > RUN_GAP_MS) close();
      run.push(i);
    }
    close();
  }
  const out: Item[] = [];
  for (const i of items) {
    if (!replaced.has(i)) out.push(i);
    else if (replaced.get(i)) out.push(replaced.get(i)!);
  }
  return out;
}

export interface Conversation {
  key: string;
  title: string;
  members: string[];
  newest: Item;
  count: number;
  unread: number;
}

// The names of folders and projects, as conversations of a place are titled.
export interface PlaceNames {
  folder: (id: string) => string | null;
  project: (root: string) => string | null;
}

export function convTitle(key: string, members: string[], names?: PlaceNames): string {
  if (key === "broadcast") return "To everyone";
  if (key.startsWith("cloud:")) return `Team · ${key.slice(6).replace(/^#/, "")}`;
  const place = key.startsWith("folder:") ? names?.folder(key.slice(7)) : key.startsWith("project:") ? names?.project(key.slice(8)) : null;
  return place || members.join(" · ");
}

export function conversations(items: Item[], since: number, seen: Set<string>, names?: PlaceNames): Conversation[] {
  const by = new Map<string, Conversation>();
  for (const i of items) {
    let c = by.get(i.conv);
    if (!c) {
      c = { key: i.conv, title: "", members: [], newest: i, count: 0, unread: 0 };
      by.set(i.conv, c);
    }
    c.count++;
    if (i.t > c.newest.t) c.newest = i;
    for (const m of [i.from, i.to]) if (m && !c.members.includes(m)) c.members.push(m);
    if (isUnread(i, since, seen)) c.unread++;
  }
  for (const c of by.values()) c.title = convTitle(c.key, c.key.startsWith("dm:") ? c.key.slice(3).split("::") : c.members, names);
  return [...by.values()].sort((a, b) => b.newest.t - a.newest.t);
}

export function isUnread(i: Item, since: number, seen: Set<string>): boolean {
  return i.t > since && i.from !== YOU && !seen.has(i.id);
}

export function countLabel(n: number): string {
  return n > 99 ? "99+" : String(n);
}

// The search text as typed (blanks included), in any case.
export function matchesConversation(c: Conversation, q: string): boolean {
  const s = q.toLowerCase();
  if (!s) return true;
  return [c.title, c.newest.text, ...c.members].some((t) => t.toLowerCase().includes(s));
}

export function matchesItem(i: Item, q: string): boolean {
  const s = q.toLowerCase();
  if (!s) return true;
  return [i.text, i.from, i.to ?? ""].some((t) => t.toLowerCase().includes(s));
}

// The first non-empty line of a row's preview, cut to 90 characters.
export function preview(i: Item): string {
  let line = i.text.split("\n").find((l) => l.trim()) ?? "";
  line = line
    .trim()
    .replace(/^(#+|[-*>]|\d+\.)\s+/, "")
    .replace(/\*\*/g, "");
  for (const p of [i.from, `ondrel-${i.from}`])
    if (line.toLowerCase().startsWith(p.toLowerCase())) line = line.slice(p.length).replace(/^[\s:,-]+/, "");
  const chars = [...line];
  return chars.length > 90 ? `${chars.slice(0, 89).join("")}…` : line;
}

// A list row's line: the sender's short name, then the newest item's line.
export function rowLine(i: Item): string {
  return `${sessionShortName(i.from)}: ${preview(i)}`;
}

// ------------------------------------------------------------------ host notes

export interface HostNote {
  key: string;
  tone: "error" | "warning";
  title: string;
  body: string;
  toast?: string;
}

function cleanError(text: string): string {
  const t = text.replace(/\s+/g, " ").trim();
  const chars = [...t];
  return chars.length > 240 ? `${chars.slice(0, 239).join("")}…` : t;
}

export function toastReason(error: string): string {
  const e = error.toLowerCase();
  const has = (...w: string[]) => w.some((x) => e.includes(x));
  if (has("connection refused", "connection reset", "connection closed", "broken pipe", "no route", "unreachable"))
    return "Ondrel there did not answer";
  if (has("publickey", "authentication", "host key verification")) return "The SSH sign-in to it failed";
  if (has("withheld", "unadmitted")) return "Ondrel there held the messages back by its release rules";
  if (has("not found", "no such file", "command not found", "not installed")) return "Ondrel is not installed there or not on the PATH";
  if (has("version", "unknown command", "unknown subcommand", "unrecognized", "too old")) return "Ondrel there is too old for this app";
  if (has("permission denied", "not allowed", "refused", "forbidden")) return "Ondrel there refused the read";
  if (has("timed out", "time out", "timeout")) return "Ondrel there did not answer in time";
  return "Ondrel there did not answer";
}

// The note of a host's answer; undefined keeps the previous note (a lost link).
export function hostNote(host: string, label: string, a: HostAnswer): HostNote | null | undefined {
  if (!a.ok) {
    const text = cleanError(a.error || "Ondrel on the computer did not answer.");
    // A lost link keeps the previous note.
    if (text.startsWith("offline:")) return undefined;
    return {
      key: `${host}|error|${text}`,
      tone: "error",
      title: `Messages from your computer ${label} (over SSH) are not coming in`,
      body: `${text}\nWorker and person mail on ${label} reaches no Orchestrator until this is fixed.`,
      toast: `Your computer ${label} (over SSH): messages are not coming in. ${toastReason(text)}.`,
    };
  }
  if (!a.degraded) return null;
  const reason = cleanError(a.degraded.reason);
  const n = a.degraded.roots;
  const lines = [
    `Ondrel on ${label} refused the every-project read: ${reason}`,
    `Reading ${n} project ${n === 1 ? "folder" : "folders"} there one by one instead.`,
  ];
  if (a.degraded.failed.length)
    lines.push(`Not readable: ${a.degraded.failed.map((f) => `${f.root} (${[...cleanError(f.error)].slice(0, 80).join("")})`).join(", ")}`);
  return {
    key: `${host}|degraded|${reason}|${a.degraded.failed.length}`,
    tone: "warning",
    title: `Messages from your computer ${label} (over SSH) are read per project`,
    body: lines.join("\n"),
  };
}

// The hosts that projects and sessions name, each with its folders there:
// a project's folder on the host it runs on or lies on, and the folder
// there of each live session. A host named without a known folder is kept
// with none.
export function hostFolders(
  projects: ReadonlyArray<Record<string, unknown>>,
  sessions: ReadonlyArray<{ host?: unknown; cwd?: unknown; rcwd?: unknown; live: boolean }>,
): Map<string, string[]> {
  const out = new Map<string, string[]>();
  const text = (v: unknown) => (typeof v === "string" && v ? v : null);
  const add = (host: unknown, folder: unknown) => {
    const h = text(host);
    if (!h || h === "local") return;
    const list = out.get(h) ?? [];
    const f = text(folder);
    if (f) list.push(f);
    out.set(h, list);
  };
  for (const p of projects) {
    add(p.runsOn, p.remoteRoot);
    add(p.host, p.root);
  }
  for (const s of sessions) add(s.host, s.live ? (text(s.rcwd) ?? s.cwd) : null);
  return out;
}

// The project folders of a host, cleaned as the core cleans them.
export function hostRoots(folders: string[]): string[] {
  const out: string[] = [];
  for (const f of folders) {
    const r = f.trim().replace(/\/+$/, "");
    if (!r || !(r.startsWith("/") || r.startsWith("~/")) || r.includes("\0") || out.includes(r)) continue;
    out.push(r);
    if (out.length === 16) break;
  }
  return out;
}

// ------------------------------------------------------------------ composer

export const REPLY_HEADER = "Message from the person, sent from Ondrel Messages (answer here, or on the Ondrel bus to cloud-person):";

export interface Recipient {
  key: string;
  name: string;
  label: string;
  agentId: string | null;
  host: string;
  folder: string | null; // folder conversation id
  project: string | null; // project root of its folder
  root: string; // its folder (on the host for host sessions)
  running: boolean; // its terminal or pane is there (starting, running or ended)
  ended: boolean;
  reason: string | null;
}

export type Target =
  | { kind: "session"; to: string }
  | { kind: "thread"; conv: string; to: string }
  | { kind: "folder"; id: string; name: string }
  | { kind: "project"; root: string; name: string };

export interface Post {
  host: string | null;
  to: string[];
  projectRoot: string | null;
  labels: string[];
}

export interface Plan {
  error?: string;
  posts: Post[];
  skipped: Array<{ label: string; reason: string }>;
  thread: string | null;
  conv: string;
}

export function sessionReason(label: string, s: { running: boolean; ended: boolean; waiting: boolean }): string | null {
  if (!s.running) return `${label} is not running.`;
  if (s.ended) return `${label} has ended.`;
  if (s.waiting) return `${label} needs you. Answer it first, then write.`;
  return null;
}

function groupPosts(kept: Recipient[]): Post[] {
  const posts: Post[] = [];
  for (const r of kept) {
    const host = r.host || null;
    const p = posts.find((x) => x.host === host && (!host || x.projectRoot === r.root));
    if (p) {
      if (r.agentId && !p.to.includes(r.agentId)) {
        p.to.push(r.agentId);
        p.labels.push(r.label);
      }
      continue;
    }
    posts.push({ host, to: [r.agentId!], projectRoot: host ? r.root : r.root, labels: [r.label] });
  }
  for (const p of posts) if (!p.host && p.to.length !== 1) p.projectRoot = null;
  return posts;
}

export function sendPlan(target: Target, recipients: Recipient[]): Plan {
  if (target.kind === "folder" || target.kind === "project") {
    const mine = (r: Recipient) => (target.kind === "folder" ? r.folder === target.id : r.project === target.root);
    const all = recipients.filter(mine);
    const candidates = all.filter((r) => !r.ended);
    const conv = target.kind === "folder" ? `folder:${target.id}` : `project:${target.root}`;
    if (!candidates.length)
      return {
        error: all.length ? `No session in ${target.name} is running.` : `${target.name} has no sessions.`,
        posts: [],
        skipped: [],
        thread: conv,
        conv,
      };
    const skipped: Plan["skipped"] = [];
    const kept: Recipient[] = [];
    const ids = new Set<string>();
    for (const r of candidates) {
      const why = r.reason ?? (r.agentId ? null : `${r.label} has no Ondrel on the bus, so the message cannot go through it.`);
      if (why) skipped.push({ label: r.label, reason: why });
      else if (!ids.has(r.agentId!)) {
        ids.add(r.agentId!);
        kept.push(r);
      }
    }
    if (!kept.length) return { error: `No session in ${target.name} can take a message now.`, posts: [], skipped, thread: conv, conv };
    return { posts: groupPosts(kept), skipped, thread: conv, conv };
  }
  const r = recipients.find((x) => x.name === target.to);
  const conv = target.kind === "thread" ? target.conv : dmKey(YOU, target.to);
  const thread =
    target.kind === "thread" && !(target.conv.startsWith("dm:") && target.conv.slice(3).split("::").includes(YOU)) ? target.conv : null;
  if (!r) return { error: `${target.to} is not a running session here.`, posts: [], skipped: [], thread, conv };
  if (r.reason) return { error: r.reason, posts: [], skipped: [], thread, conv };
  if (!r.agentId)
    return { error: `${r.label} has no Ondrel on the bus, so the message cannot go through it.`, posts: [], skipped: [], thread, conv };
  return { posts: groupPosts([r]), skipped: [], thread, conv };
}

// The note after a send.
export function sendNote(sent: string[], failed: Array<{ labels: string[]; error: string }>, skipped: Plan["skipped"]): string | null {
  if (failed.length) {
    const f = [...new Set(failed.map((x) => x.error))].join(" ");
    const labels = failed.flatMap((x) => x.labels).join(", ");
    return sent.length ? `Not sent to ${labels}: ${f} Sent to ${sent.join(", ")}.` : `Not sent: ${f}`;
  }
  if (skipped.length) return `Not delivered to ${skipped.map((s) => s.label).join(", ")} (${skipped.map((s) => s.reason).join(" ")})`;
  return null;
}

export function defaultTarget(conv: string, chosen: Target | undefined, items: Item[], names: PlaceNames): Target | null {
  if (chosen) return chosen;
  if (conv.startsWith("folder:")) {
    const id = conv.slice(7);
    return { kind: "folder", id, name: names.folder(id) ?? id };
  }
  if (conv.startsWith("project:")) {
    const root = conv.slice(8);
    return { kind: "project", root, name: names.project(root) ?? root };
  }
  if (conv.startsWith("dm:")) {
    const members = conv
      .slice(3)
      .split("::")
      .filter((m) => m !== YOU);
    if (!members.length) return null;
    const newest = items.filter((i) => i.conv === conv && i.from !== YOU).sort((a, b) => b.t - a.t)[0];
    return { kind: "thread", conv, to: newest && members.includes(newest.from) ? newest.from : members[0]! };
  }
  return null;
}

export interface MenuEntry {
  id: string;
  label: string;
  note?: string;
  disabled?: boolean;
  checked?: boolean;
  heading?: boolean;
  hint?: string;
  separator?: boolean;
  icon?: string;
}

// The "New message" menu: each folder (opens its conversation), then each
// session (opens the pair conversation with it).
export function newMessageEntries(
  recipients: Recipient[],
  folders: Array<{ id: string; name: string; project: string | null }>,
): MenuEntry[] {
  const out: MenuEntry[] = [];
  for (const f of folders) {
    const live = recipients.filter((r) => r.folder === f.id && r.running && !r.ended);
    const running = live.length;
    const u = live.filter((r) => !r.reason).length;
    out.push({
      id: `folder:${f.id}`,
      label: f.name,
      note: f.project ?? undefined,
      hint: running ? `${running} running` : "none running",
      disabled: u === 0,
    });
  }
  if (folders.length) out.push({ id: "sep", label: "", separator: true });
  for (const r of recipients) out.push({ id: dmKey(YOU, r.name), label: r.label, disabled: !!r.reason, icon: "reply" });
  if (!recipients.length) out.push({ id: "none", label: "No session is running", disabled: true });
  return out;
}

// Replies a session gave in its transcript to the person's messages typed
// into it: a user turn holding the message under the header, answered by the
// next assistant turn. Each reply joins the conversation of the message it
// answers, unless that session already said the same there.
export interface Turn {
  kind: string;
  text: string;
  ts: string;
}

export function transcriptReplies(session: string, turns: Turn[], items: Item[], fromSession: string | null = null): Item[] {
  const out: Item[] = [];
  const mine = items.filter((i) => i.from === YOU);
  const said = new Set(items.filter((i) => i.from === session).map((i) => `${i.conv}\u0000${i.text.trim()}`));
  for (let n = 0; n + 1 < turns.length; n++) {
    const turn = turns[n]!;
    const next = turns[n + 1]!;
    if (turn.kind !== "user" || next.kind !== "assistant" || !turn.text.startsWith(REPLY_HEADER)) continue;
    const text = turn.text.slice(REPLY_HEADER.length).trim();
    const reply = next.text.trim();
    if (!text || !reply) continue;
    const at = timeOf(turn.ts);
    const asked = mine.filter((i) => i.text.trim() === text && i.t <= at + 60_000).sort((a, b) => b.t - a.t)[0];
    if (!asked) continue;
    const key = `${asked.conv}\u0000${reply}`;
    if (said.has(key)) continue;
    said.add(key);
    out.push({
      id: `reply:${session}:${asked.id}:${n}`,
      kind: "dm",
      from: session,
      to: YOU,
      fromSession,
      readers: [],
      category: "direct",
      text: reply,
      t: Math.max(timeOf(next.ts), asked.t + 1),
      conv: asked.conv,
      remote: null,
      machine: null,
      task: null,
    });
  }
  return out;
}

export function chooserEntries(
  conv: string,
  target: Target | null,
  recipients: Recipient[],
  projects: Array<{ root: string; name: string }>,
  folders: Array<{ id: string; name: string }>,
): MenuEntry[] {
  const out: MenuEntry[] = [];
  if (conv.startsWith("dm:")) {
    const members = conv
      .slice(3)
      .split("::")
      .filter((m) => m !== YOU);
    if (members.length) {
      out.push({ id: "h-thread", label: "Reply in this thread", heading: true });
      for (const m of members) {
        const r = recipients.find((x) => x.name === m);
        const reason = r ? r.reason : `${m} is not a running session here.`;
        out.push({
          id: `thread:${m}`,
          label: m,
          note: reason ?? undefined,
          disabled: !!reason,
          checked: target?.kind === "thread" && target.to === m,
          icon: "reply",
        });
      }
      out.push({ id: "sep", label: "", separator: true });
    }
  }
  const live = recipients.filter((r) => r.running && !r.ended);
  out.push({
    id: "h-session",
    label: "A session",
    heading: true,
    note: live.length ? undefined : "No session is running",
    disabled: !live.length,
    hint: target?.kind === "session" ? target.to : undefined,
  });
  for (const r of live)
    out.push({
      id: `session:${r.name}`,
      label: r.label,
      note: r.reason ?? undefined,
      disabled: !!r.reason,
      checked: target?.kind === "session" && target.to === r.name,
    });
  const countOf = (list: Recipient[]) => {
    const d = list.filter((r) => !r.ended);
    const u = d.filter((r) => !r.reason).length;
    return { d: d.length, u };
  };
  out.push({
    id: "h-project",
    label: "Every session of a project",
    heading: true,
    note: projects.length ? undefined : "No project yet",
    disabled: !projects.length,
    hint: target?.kind === "project" ? target.name : undefined,
  });
  for (const p of projects) {
    const { d, u } = countOf(recipients.filter((r) => r.project === p.root));
    out.push({
      id: `project:${p.root}`,
      label: p.name,
      note: d ? `${u} of ${d} can take it now` : "No session is running",
      disabled: u === 0,
    });
  }
  if (folders.length) {
    out.push({ id: "h-folder", label: "Every session of a folder", heading: true });
    for (const f of folders) {
      const { d, u } = countOf(recipients.filter((r) => r.folder === f.id));
      out.push({ id: `folder:${f.id}`, label: f.name, note: `${u} of ${d} can take it now`, disabled: u === 0 });
    }
  }
  return out;
}

// ------------------------------------------------------------------ team posts

export interface PostProject {
  root: string;
  name: string;
  host: string | null; // the computer it is reached on, null for this one
  folder?: string; // its folder there, when not the root
}

export interface ProjectCloud {
  ok?: boolean;
  account?: unknown;
  project?: { shared?: boolean; vault?: string | null } | null;
}

const VAULT = /^[A-Za-z0-9][A-Za-z0-9_.-]*\/[A-Za-z0-9][A-Za-z0-9_.-]*$/;

// The vault a project is linked to, when its status names one of the right
// form and the status is not another account's.
export function vaultOf(status: ProjectCloud | null, sameAccount: (account: string) => boolean): string | null {
  const vault = status?.project?.vault;
  if (typeof vault !== "string" || !VAULT.test(vault)) return null;
  if (typeof status?.account === "string" && status.account && !sameAccount(status.account)) return null;
  return vault;
}

// The sentence the person sees for a refused post.
export function refusalText(a: { ok?: boolean; code?: string; error?: string }): string {
  const error = (a.error ?? "").trim();
  if (a.code === "withheld" || /\[ondrel gateway: content withheld[^\]]*\]/.test(error))
    return "Ondrel on that computer held the message back: it could not confirm the project's policy there, so nothing was sent. Your draft is kept.";
  if (a.code === "signature_required" && !error) return "Update Ondrel on this computer to send team messages.";
  return error || "Ondrel did not take the message.";
}

// ------------------------------------------------------------------ team

export interface LinkedVault {
  address: string; // "#" and workspace/vault
  root: string; // the project's root folder
  folder: string; // its working folder, on the host when it runs there
  host: string | null;
  foreign: boolean; // linked under another account
}

// The team addresses of the person's projects: the first project of each
// address wins, one of this account before one of another.
export function linkedVaults(
  projects: PostProject[],
  status: (p: PostProject) => ProjectCloud | null,
  sameAccount: (account: string) => boolean,
): LinkedVault[] {
  const out = new Map<string, LinkedVault>();
  for (const p of projects) {
    const st = status(p);
    const mine = vaultOf(st, sameAccount);
    const any = mine ?? vaultOf(st, () => true);
    if (!any) continue;
    const address = `#${any}`;
    const had = out.get(address);
    if (had && (!had.foreign || !mine)) continue;
    out.set(address, { address, root: p.root, folder: p.folder ?? p.root, host: p.host, foreign: !mine });
  }
  return [...out.values()];
}

// The vault a team conversation sends through, or why it cannot.
export function teamTarget(conv: string, vaults: LinkedVault[]): { vault: LinkedVault } | { disabled: string } {
  const v = vaults.find((x) => `cloud:${x.address}` === conv);
  if (v && !v.foreign) return { vault: v };
  if (v) return { disabled: "This channel belongs to another account. Sign in to that account to write here." };
  return { disabled: "No project here is linked to this vault, so no computer can send to it." };
}

export interface CloudState {
  state: string;
  reason: string | null;
}

const REASON_WORDS = new Map<string, string>(
  Object.entries({
    awaiting_cloud: "your team has not received it yet",
    not_vault_address: "not a vault address",
    not_enrolled: "this computer is not enrolled in your team",
    unknown_vault: "this computer does not follow that vault",
    type_unsupported: "Ondrel does not take this kind of message from a person",
    signature_required: "it was not signed by this computer; update Ondrel on this computer to send team messages",
    signature_invalid:
      "this computer's chat key no longer matches the one your team knows; remove this computer's chat key on the web, then connect this computer again",
  }),
);

export function reasonWords(reason: string | null): string | null {
  return reason ? (REASON_WORDS.get(reason) ?? reason) : null;
}

// The delivery badge of the person's own team message.
export function cloudBadge(
  cloud: CloudState | null,
  sentAt: number,
  now: number,
): { label: string; tone: "quiet" | "warn" | "accent"; title: string } {
  if (!cloud)
    return { label: "Cloud state unknown", tone: "quiet", title: "This Ondrel does not say whether the message leaves this computer." };
  const words = reasonWords(cloud.reason);
  if (cloud.state === "queued" && cloud.reason === "awaiting_cloud")
    return now - sentAt >= 2 * 60_000
      ? {
          label: "Not delivered yet",
          tone: "warn",
          title: "Your team has not received this message yet. It is kept on this computer and goes out once your team can receive it.",
        }
      : { label: "Waiting for your team", tone: "warn", title: `Waiting: ${words}. It is kept on this computer until then.` };
  if (cloud.state === "queued") return { label: "Sent to your team", tone: "accent", title: "Queued for the team's vault bus." };
  if (cloud.state === "withheld") return { label: "Withheld", tone: "quiet", title: words ? `Withheld: ${words}` : "Withheld" };
  return { label: "Stays on this computer", tone: "quiet", title: words ? `Stays on this computer: ${words}` : "Stays on this computer" };
}

// A time of day as HH:MM in local time.
export function hhmm(t: number): string {
  const d = new Date(t);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

// The delivery record behind a team message's cloud badge: the echo of the
// person's own post. Messages of others, and messages outside team
// conversations, have none.
export function teamBadgeRecord<T>(i: Pick<Item, "id" | "from" | "conv">, own: ReadonlyMap<string, T>): T | undefined {
  return i.conv.startsWith("cloud:") && i.from === YOU ? own.get(i.id) : undefined;
}

// The facts under a conversation's title (not "All activity" or "To everyone").
export function convFacts(
  conv: string,
  count: number,
  recipients: Array<Recipient & { role?: string | null }>,
  vaults: LinkedVault[],
): string[] {
  const messages = `${count} ${count === 1 ? "message" : "messages"}`;
  if (conv.startsWith("cloud:")) {
    const v = vaults.find((x) => `cloud:${x.address}` === conv);
    return [
      "Team channel",
      !v ? "No project here is linked to it" : v.foreign ? "Belongs to another account" : `Sent from ${v.host ?? "this computer"}`,
    ];
  }
  const place = conv.startsWith("folder:")
    ? recipients.filter((r) => r.folder === conv.slice(7))
    : conv.startsWith("project:")
      ? recipients.filter((r) => r.project === conv.slice(8))
      : null;
  if (place) {
    const live = place.filter((r) => !r.ended);
    const u = live.filter((r) => !r.reason).length;
    return [`${live.length} sessions`, u ? `${u} can take a message now` : "None can take a message now"];
  }
  if (conv.startsWith("dm:")) {
    const members = conv
      .slice(3)
      .split("::")
      .filter((m) => m !== YOU);
    return [
      ...members.map((m) => {
        const r = recipients.find((x) => x.name === m && !x.ended);
        return `${m}: ${!r || r.reason?.endsWith("is not running.") ? "not running" : r.role || "in Ondrel"}`;
      }),
      messages,
    ];
  }
  return [messages];
}

// What an empty conversation says, when it is one that can be written to.
export function emptyTarget(conv: string): { title: string; body: string } | null {
  if (conv.startsWith("cloud:"))
    return { title: "Nothing here yet", body: `A question or a progress note goes to every computer that follows ${conv.slice(7)}.` };
  if (conv.startsWith("folder:"))
    return { title: "Nothing written yet", body: "Your message goes into each running session of this folder." };
  if (conv.startsWith("project:"))
    return { title: "Nothing written yet", body: "Your message goes into each running session of this project." };
  if (conv.startsWith("dm:")) return { title: "Nothing written yet", body: "Your message goes into the session." };
  return null;
}
