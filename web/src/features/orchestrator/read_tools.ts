// The Orchestrator's reading tools: every session at a glance, one session's
// recent conversation, the message feed, the team's cloud status and an
// offer to open a session. The three long answers measure themselves and
// shrink until they fit the output budget, saying in `more` what was left
// out. The page's state comes in through `ReadAdapter`, so the rules run
// without a page in tests.
import type { AnswerOf } from "../../core/ipc";
import { type Conflict, withinWindow } from "./conflicts";
import type { CallContext, ToolFn } from "./executor";
import { headlineCut } from "../../core/text";

type Obj = Record<string, unknown>;

export const DEFAULT_READ_BUDGET = 8000;

// ------------------------------------------------------------------ measures and cuts

// Characters of the compact JSON over four: a character outside the Basic
// Multilingual Plane (two UTF-16 units) counts once.
export function answerTokenEstimate(v: unknown): number {
  const text = JSON.stringify(v) ?? "";
  const pairs = text.match(/[\uD800-\uDBFF][\uDC00-\uDFFF]/g)?.length ?? 0;
  return Math.ceil((text.length - pairs) / 4);
}

export function readTokenBudget(maxTokens: unknown): number {
  const n = typeof maxTokens === "number" ? Math.floor(maxTokens) : Number.NaN;
  return Number.isFinite(n) && n > 0 ? Math.min(n, DEFAULT_READ_BUDGET) : DEFAULT_READ_BUDGET;
}

export function textCut(s: string, n: number, tail = "…"): string {
  return s.length > n ? `${s.slice(0, n)}${tail}` : s;
}

export function durationText(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 48 * 3600) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

// The next count when shrinking an answer of estimate `est` to `budget`.
export function proportionalStep(c: number, budget: number, est: number): number {
  return Math.max(0, Math.min(c - 1, Math.floor((c * budget) / Math.max(1, est))));
}

const isoOf = (t: number) => new Date(t).toISOString();

// ------------------------------------------------------------------ what the adapter gives

export interface SessionFactsRecord {
  key: string;
  name: string;
  role: string | null;
  where: "this app";
  host: string;
  folder: string | null;
  project: string;
  cwd: string;
  state: string;
  for: string;
  doing: string | null;
  asking: string | null;
  last_reply: string | null;
  files_changed_lately: string[];
  overlaps: Array<{ file: string; also: string[] }>;
}

export interface OverviewSession extends SessionFactsRecord {
  said: string;
  files: string[];
  tokens?: string;
}

export interface OverviewData {
  now: string;
  counts: { sessions: number; working: number; need_you: number; done_unseen: number; unread_messages: number };
  need_you: string[];
  conflicts: Conflict[];
  sessions: OverviewSession[];
  hosts: Obj[];
  remote: { note: string; agents: number; working: number; list: Obj[] };
  folders: Array<{ name: string; project: string | null; authority: string; sessions: string[] }>;
  projects: Array<{ name: string; root: string; authority: string; priority: number }>;
  authority: Obj;
  recently_closed: Obj[];
  queens: Obj[];
  tokens?: Obj;
}

export interface ConversationItem {
  kind: string;
  at: string;
  text?: string;
  steps?: string[];
  from?: string;
}

export interface SessionRead {
  facts: SessionFactsRecord;
  model: string | null;
  context_tokens: number | null;
  items: ConversationItem[];
  truncated: boolean;
}

export interface MessageRow {
  at: string;
  from: string;
  from_raw?: string;
  to: string;
  kind: string;
  text: string;
}

// The Messages view's feed as message rows; with a filter only the entries
// the named one sent or received.
export function feedRows(
  feed: readonly { t: number; from: string; fromRaw?: string; to: string | null; category: string; text: string }[],
  filter?: string,
): MessageRow[] {
  const rows: MessageRow[] = [];
  for (const i of feed) {
    if (filter !== undefined && i.from !== filter && i.fromRaw !== filter && i.to !== filter) continue;
    rows.push({ at: new Date(i.t).toISOString(), from: i.from, to: i.to ?? "everyone", kind: i.category, text: i.text });
  }
  return rows;
}

export interface ReadAdapter {
  overview(): Promise<OverviewData>;
  session(nameOrKey: string): { queen: boolean; read(): Promise<SessionRead> } | null;
  sessionName(nameOrKey: string): string | null;
  messages(filter?: string): MessageRow[];
  offer(nameOrKey: string): string | null;
  placeOf(folder: string): { cwd: string | null; host: string | null };
  home: string;
  cloudStatus(args: Obj): Promise<unknown>;
}

// ------------------------------------------------------------------ cloud_overview

const COMPACT_NOTE =
  "Compact form: no file lists, recently closed conversations or directories, replies cut to one line. Pass detail: true for the full form.";
const DETAIL_TAIL = "… (cut; ask cloud_session for the full text)";

function overviewRow(s: OverviewSession, detail: boolean): Obj {
  if (!detail) {
    const row: Obj = { name: s.name, role: s.role, host: s.host, folder: s.folder, project: s.project, state: s.state, for: s.for };
    if (s.doing) row.doing = textCut(s.doing, 100);
    if (s.asking) row.asking = textCut(s.asking, 140);
    const reply = headlineCut(s.said, 100);
    if (reply) row.last_reply = reply;
    if (s.overlaps.length) row.overlaps = s.overlaps.map((o) => `${o.file} with ${o.also.join(", ")}`);
    if (s.tokens) row.tokens = s.tokens;
    return row;
  }
  const row: Obj = {
    key: s.key,
    name: s.name,
    role: s.role,
    where: s.where,
    host: s.host,
    folder: s.folder,
    project: s.project,
    cwd: s.cwd,
    state: s.state,
    for: s.for,
    doing: s.doing === null ? null : textCut(s.doing, 2000, DETAIL_TAIL),
    asking: s.asking === null ? null : textCut(s.asking, 2000, DETAIL_TAIL),
    last_reply: headlineCut(s.said, 400) || null,
    files_changed_lately: s.files.slice(0, 8),
    overlaps: s.overlaps,
  };
  if (s.tokens) row.tokens = s.tokens;
  return row;
}

export function fitOverview(data: OverviewData, budget: number, detail: boolean): Obj {
  const rows = data.sessions.map((s) => overviewRow(s, detail));
  const urgentOf = (s: OverviewSession) => data.need_you.includes(s.name) || !!s.asking;
  const order = [...data.sessions.keys()].sort(
    (a, b) => Number(urgentOf(data.sessions[b]!)) - Number(urgentOf(data.sessions[a]!)) || a - b,
  );
  const urgentCount = data.sessions.filter(urgentOf).length;

  const remoteList = detail ? data.remote.list : data.remote.list.slice(0, 10);
  const remoteDropped = data.remote.list.length - remoteList.length;

  let conflicts: Obj[] = (detail ? data.conflicts.slice(0, 20) : data.conflicts.slice(0, 6)).map((c) => {
    if (detail) return { ...c };
    const { reasons: _reasons, ...rest } = c;
    return rest;
  });
  while (conflicts.length > 1 && answerTokenEstimate(conflicts) > budget / 4) conflicts = conflicts.slice(0, -1);
  const conflictsDropped = data.conflicts.length - conflicts.length;

  const folders = detail
    ? data.folders
    : data.folders.map((f) => ({ name: f.name, project: f.project, authority: f.authority, sessions: f.sessions.length }));
  const projects = detail ? data.projects : data.projects.map((p) => ({ name: p.name, authority: p.authority, priority: p.priority }));

  const build = (shown: Set<number>, named: number): Obj => {
    const hidden = order.filter((i) => !shown.has(i));
    const notShown = hidden.slice(0, named).map((i) => data.sessions[i]!.name);
    const hiddenUrgent = hidden.filter((i) => urgentOf(data.sessions[i]!)).length;
    const notes: string[] = [];
    if (!detail) notes.push(COMPACT_NOTE);
    if (hidden.length) {
      notes.push(
        `${hidden.length} more sessions not shown to stay within ${budget} tokens; sessions that need you or ask a question are kept first.`,
      );
      notes.push(
        notShown.length === hidden.length
          ? "The cut sessions are named in not_shown."
          : `${notShown.length} of the cut sessions are named in not_shown; ${hidden.length - notShown.length} more are left out to stay within the cap.`,
      );
      if (hiddenUrgent) notes.push(`The first ${Math.min(hiddenUrgent, notShown.length)} names in not_shown need you or ask a question.`);
      notes.push("Ask cloud_session for one by name.");
    }
    if (conflictsDropped > 0)
      notes.push(
        detail
          ? `${conflictsDropped} more conflicts not listed (the strongest are kept); settle these first, then call again.`
          : `${conflictsDropped} more conflicts not listed (the strongest are kept); pass detail: true for more, with their reasons.`,
      );
    if (!detail && remoteDropped > 0) notes.push(`${remoteDropped} more remote agents not listed.`);
    const out: Obj = { now: data.now, counts: data.counts, need_you: data.need_you };
    if (conflicts.length) out.conflicts = conflicts;
    out.sessions = rows.filter((_, i) => shown.has(i));
    if (hidden.length) out.not_shown = notShown;
    out.hosts = data.hosts;
    out.remote = { ...data.remote, list: remoteList };
    out.folders = folders;
    out.projects = projects;
    out.queens = data.queens;
    if (data.tokens) out.tokens = data.tokens;
    if (detail) {
      out.authority = data.authority;
      out.recently_closed = data.recently_closed;
    }
    if (notes.length) out.more = notes.join(" ");
    return out;
  };
  const tooBig = (a: Obj) => answerTokenEstimate(a) > budget;
  const hiddenCount = (shown: Set<number>) => data.sessions.length - shown.size;
  // Shrinks the names of cut sessions down to `floor`.
  const shrinkNames = (shown: Set<number>, floor: number): Obj => {
    let named = hiddenCount(shown);
    let answer = build(shown, named);
    while (tooBig(answer) && named > floor) {
      named = Math.max(floor, proportionalStep(named, budget, answerTokenEstimate(answer)));
      answer = build(shown, named);
    }
    return answer;
  };

  let g = order.length;
  let shown = new Set(order);
  let answer = build(shown, 0);
  while (tooBig(answer) && g > urgentCount) {
    g = Math.max(urgentCount, proportionalStep(g, budget, answerTokenEstimate(answer)));
    shown = new Set(order.slice(0, g));
    answer = build(shown, hiddenCount(shown));
  }
  if (!tooBig(answer)) return answer;
  answer = shrinkNames(shown, 0);
  if (!tooBig(answer)) return answer;
  const bySize = [...shown].sort((a, b) => answerTokenEstimate(rows[b]) - answerTokenEstimate(rows[a]) || a - b);
  for (let k = 1; k <= bySize.length; k++) {
    shown.delete(bySize[k - 1]!);
    answer = shrinkNames(shown, k);
    if (!tooBig(answer)) return answer;
  }
  return shrinkNames(shown, 0);
}

// ------------------------------------------------------------------ cloud_session

const intArg = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? Math.floor(v) : null);

export function sessionPage(read: SessionRead, args: Obj, budget: number): Obj {
  const detail = args.detail === true;
  const n = read.items.length;
  const cursor = Math.min(n, Math.max(0, intArg(args.cursor) ?? 0));
  const asked = intArg(args.turns);
  let size = asked === null || asked === 0 ? 3 : Math.min(120, Math.max(1, asked));
  let cap = detail ? 4000 : 600;
  const stepLimit = detail ? 40 : 8;
  const { files_changed_lately: _files, ...facts } = read.facts;

  const build = (): Obj => {
    const end = n - cursor;
    const start = Math.max(0, end - size);
    const page = read.items.slice(start, end);
    const stepCap = Math.min(cap, detail ? 1000 : 300);
    let cut = false;
    const conversation = page.map((item) => {
      const rec: Obj = { kind: item.kind, at: item.at };
      if (item.kind === "work") {
        const steps = item.steps ?? [];
        const lines = steps.slice(0, stepLimit).map((s) => {
          if (s.length > stepCap) cut = true;
          return textCut(s, stepCap);
        });
        if (steps.length > stepLimit) {
          cut = true;
          lines.push(`… ${steps.length - stepLimit} more steps`);
        }
        rec.steps = lines;
      } else {
        const text = item.text ?? "";
        if (text.length > cap) cut = true;
        rec.text = textCut(text, cap);
      }
      if (item.from) rec.from = item.from;
      return rec;
    });
    const out: Obj = { ...facts, model: read.model, context_tokens: read.context_tokens, conversation, items_total: n };
    const notes: string[] = [];
    if (start > 0) {
      out.next_cursor = cursor + page.length;
      notes.push(`${start} earlier items. Pass cursor: ${cursor + page.length} for the next older page (turns sets the page size).`);
    } else if (read.truncated) notes.push("The transcript itself reaches no further back.");
    if (cut)
      notes.push(
        detail
          ? `Long texts cut to ${cap} characters, tool step lines to ${stepCap}.`
          : `Long texts cut to ${cap} characters, tool step lines to ${stepCap}; pass detail: true for up to 4000 (steps 1000).`,
      );
    if (notes.length) out.more = notes.join(" ");
    return out;
  };

  let answer = build();
  for (;;) {
    const pageLen = (answer.conversation as unknown[]).length;
    if (answerTokenEstimate(answer) <= budget || !(pageLen > 1 || cap > 200)) return answer;
    if (pageLen > 1) size = Math.max(1, proportionalStep(pageLen, budget, answerTokenEstimate(answer)));
    else cap = Math.floor(cap / 2);
    answer = build();
  }
}

// ------------------------------------------------------------------ cloud_messages

export function messageLine(raw: string, cap: number, detail: boolean): { text: string; cut: boolean } {
  const text = raw.trim();
  if (detail) return text.length <= cap ? { text, cut: false } : { text: `${text.slice(0, cap - 1)}…`, cut: true };
  const lines = text.split(/\r?\n/).filter((l) => l.trim());
  const first = headlineCut(text);
  if (lines.length <= 1 && first.length <= cap) return { text: first, cut: false };
  if (first.length > cap - 1) return { text: `${first.slice(0, cap - 1)}…`, cut: true };
  return { text: `${first}…`, cut: true };
}

export function messagePage(feed: MessageRow[], args: Obj, budget: number): Obj {
  const detail = args.detail === true;
  const n = feed.length;
  const cursor = Math.min(n, Math.max(0, intArg(args.cursor) ?? 0));
  const asked = intArg(args.limit);
  let size = asked === null || asked === 0 ? 25 : Math.min(200, Math.max(1, asked));
  let cap = !detail ? 200 : size === 1 ? Math.max(4000, budget * 4 - 1000) : 4000;

  const build = (): Obj => {
    const page = feed.slice(cursor, cursor + size);
    const cutAt: number[] = [];
    const messages = page.map((m, i) => {
      const line = messageLine(m.text, cap, detail);
      const row: Obj = { at: m.at, from: m.from, to: m.to, kind: m.kind, text: line.text };
      if (line.cut) {
        cutAt.push(cursor + i);
        row.cut = true;
        row.chars = m.text.trim().length;
      }
      return row;
    });
    const out: Obj = { messages, total: n };
    const notes: string[] = [];
    const after = cursor + page.length;
    if (after < n) {
      out.next_cursor = after;
      notes.push(`${n - after} older messages. Pass cursor: ${after} for the next page.`);
    }
    if (cutAt.length) {
      const k = `${cutAt.length} ${cutAt.length === 1 ? "message" : "messages"}`;
      notes.push(
        detail
          ? `${k} cut to ${cap} characters (cut: true; chars is the full length). Read one whole with detail: true, limit: 1 and cursor: its position (${cutAt.slice(0, 5).join(", ")}${cutAt.length > 5 ? ", …" : ""}).`
          : `${k} cut to one line (cut: true; chars is the full length). Pass detail: true for the full text (up to 4000 characters each).`,
      );
    }
    if (notes.length) out.more = notes.join(" ");
    return out;
  };

  let answer = build();
  for (;;) {
    const rows = (answer.messages as unknown[]).length;
    if (answerTokenEstimate(answer) <= budget || !(rows > 1 || cap > 200)) return answer;
    if (rows > 1) size = Math.max(1, proportionalStep(rows, budget, answerTokenEstimate(answer)));
    else cap = Math.max(200, Math.floor(cap / 2));
    answer = build();
  }
}

// The host registry as `remote_hosts_load` answers it.
export type HostsRegistry = AnswerOf<"remote_hosts_load">["registry"];

// The overview's computers: this one with its pool slots when a remote
// computer is the default, then each configured host with what runs and
// what is parked there (null where the host did not answer).
export function hostRows(
  reg: HostsRegistry | null,
  runningHere: number,
  remote: (alias: string) => { running: number; parked: number | null },
): Obj[] {
  const hosts = (reg?.hosts ?? []).filter((h) => typeof h.alias === "string" && !!h.alias);
  const def = reg?.default ?? "";
  const pooled = !!def && def !== "local" && hosts.some((h) => h.alias === def);
  const slots = pooled ? (reg?.mac_agents?.on === true ? (reg.mac_agents.slots ?? 4) : 0) : null;
  const rows: Obj[] = [
    {
      host: "this computer",
      label: "this computer",
      running_agents: runningHere,
      parked_agents: 0,
      slots,
      free_slots: slots === null ? null : Math.max(0, slots - runningHere),
    },
  ];
  for (const h of hosts) {
    const r = remote(h.alias);
    rows.push({
      host: h.alias,
      label: h.label || h.alias,
      running_agents: r.running + (r.parked ?? 0),
      parked_agents: r.parked,
      slots: null,
      free_slots: null,
    });
  }
  return rows;
}

export interface RemoteWorker {
  worker_id: string;
  kind?: string | null;
  name?: string | null;
  display_name?: string | null;
  role?: string | null;
  state?: string | null;
  address?: string | null;
  instance?: string | null;
  vault?: string | null;
  last_seen?: number | null;
}

// Agents on other machines as the presence list last showed them.
export function remoteAgents(workers: readonly RemoteWorker[], now: number): { agents: number; working: number; list: Obj[] } {
  const list = workers.map((w) => {
    const seen = typeof w.last_seen === "number" && Number.isFinite(w.last_seen) ? w.last_seen : null;
    return {
      agent: w.display_name || w.name || w.worker_id,
      kind: w.kind || "agent",
      role: w.role ?? null,
      machine: w.instance ?? null,
      vault: w.vault ?? null,
      state: w.state === "active" ? "working" : (w.state ?? null),
      address: w.address ?? null,
      last_seen: seen === null ? null : new Date(seen).toISOString(),
      minutes_ago: seen === null ? null : Math.max(0, Math.round((now - seen) / 60_000)),
    };
  });
  return { agents: list.length, working: list.filter((x) => x.state === "working").length, list };
}

// The overview's recently closed conversations: the 15 newest, each with
// its folder shown from home, the sidebar folder it is assigned to and,
// for one of a session on a host, that host.
export function recentlyClosed(
  list: readonly { id: string; cwd: string; name: string; updated: number; host?: string; rcwd?: string }[],
  home: string,
  folderOf: (conversationId: string) => string | null,
): Obj[] {
  const short = (p: string) => (home && (p === home || p.startsWith(`${home}/`)) ? `~${p.slice(home.length)}` : p);
  return [...list]
    .sort((a, b) => b.updated - a.updated)
    .slice(0, 15)
    .map((c) => ({
      id: c.id,
      title: c.name,
      project: short(c.cwd),
      ...(c.host ? { host: c.host } : {}),
      updated: c.updated > 0 ? new Date(c.updated).toISOString() : null,
      folder: folderOf(c.id),
    }));
}

// ------------------------------------------------------------------ the tools

const t = (v: unknown): string => (typeof v === "string" ? v.trim() : "");

export function makeReadTools(a: ReadAdapter): Record<string, ToolFn> {
  return {
    cloud_overview: async (args) => fitOverview(await a.overview(), readTokenBudget(args._max_tokens), args.detail === true),
    cloud_session: async (args, ctx: CallContext) => {
      const asked = t(args.session);
      const found = a.session(asked);
      if (!found) throw new Error(`No session called "${asked}". Call cloud_overview for the names.`);
      if (found.queen && !ctx.fromQueen) throw new Error("A Rovur conversation can be read only by the Rovur. This call was refused.");
      return sessionPage(await found.read(), args, readTokenBudget(args._max_tokens));
    },
    cloud_messages: async (args) => {
      const asked = t(args.session);
      const filter = asked ? (a.sessionName(asked) ?? asked) : undefined;
      return messagePage(a.messages(filter), args, readTokenBudget(args._max_tokens));
    },
    cloud_status: async (args) => {
      let cwd = t(args.cwd);
      if (cwd === "~" || cwd.startsWith("~/")) cwd = a.home + cwd.slice(1);
      const place = cwd ? a.placeOf(cwd) : { cwd: null, host: null };
      const r = ((await a.cloudStatus({ cwd: place.cwd, host: place.host, force: false })) ?? {}) as Obj;
      if (r.ok !== true) return { known: false, error: typeof r.error === "string" && r.error ? r.error : "Ondrel did not answer." };
      const { ok: _ok, checked_at, ...rest } = r;
      if (!cwd) delete rest.project;
      const at = typeof checked_at === "number" && checked_at > 0 ? checked_at : null;
      return { ...rest, checked: at === null ? null : isoOf(at < 1e12 ? at * 1000 : at) };
    },
    cloud_open: async (args) => {
      const asked = t(args.session);
      const name = a.offer(asked);
      if (!name) throw new Error(`No session called "${asked}".`);
      return { offered: name, note: "The person sees it with an Open button; the app never switches the view on its own." };
    },
  };
}

// Her memory, and for "all" and "reminder" the open reminders of her
// reminder store beside it.
export async function memoryWithReminders(
  memory: (args: Record<string, unknown>) => Promise<unknown>,
  reminders: Record<string, ToolFn>,
  args: Record<string, unknown>,
  ctx: CallContext,
): Promise<unknown> {
  const answer = (await memory(args)) as Record<string, unknown>;
  const kind = (typeof args.kind === "string" ? args.kind : "all").toLowerCase();
  if (answer.known !== true || (kind !== "all" && kind !== "reminder") || !reminders.cloud_reminders) return answer;
  const open = (await reminders.cloud_reminders({}, ctx)) as { reminders?: unknown[] };
  return { ...answer, open_reminders: open.reminders ?? [] };
}

// A session's role in the reading tools: its own role's name; without one,
// the role under which the agent registry lists the session's live agent
// (never "context-engine", and "coder" in any case counts as none); else
// none.
export function sessionRole(
  own: string,
  key: string,
  agents: ReadonlyArray<{ alive: boolean; session: string | null; app_session?: string | null; role?: unknown }>,
): string | null {
  if (own) return own;
  for (const a of agents) {
    if (!a.alive || (a.app_session ?? a.session) !== key || typeof a.role !== "string") continue;
    const role = a.role.trim();
    if (role && role !== "context-engine" && role.toLowerCase() !== "coder") return role;
  }
  return null;
}

// The files a session touched within the conflict window that other live
// sessions touched within it too (the same path, whatever each session's
// folder; scratchpad files left out; a session sharing its Claude
// conversation is no other), each with home written "~".
export function fileOverlaps(
  me: { id: string; conv: string },
  others: readonly { id: string; name: string; conv: string }[],
  files: ReadonlyMap<string, readonly { path: string; t: number }[]>,
  now: number,
  home: string,
): { file: string; also: string[] }[] {
  const recent = (id: string) => (files.get(id) ?? []).filter((f) => withinWindow(f.t, now) && !/(?:^|\/)scratchpad\//.test(f.path));
  const out: { file: string; also: string[] }[] = [];
  const seen = new Set<string>();
  for (const f of recent(me.id)) {
    if (seen.has(f.path)) continue;
    seen.add(f.path);
    const also = others
      .filter((o) => o.id !== me.id && (!o.conv || o.conv !== me.conv))
      .filter((o) => recent(o.id).some((g) => g.path === f.path))
      .map((o) => o.name);
    const shown = home && (f.path === home || f.path.startsWith(`${home}/`)) ? `~${f.path.slice(home.length)}` : f.path;
    if (also.length) out.push({ file: shown, also });
  }
  return out;
}
