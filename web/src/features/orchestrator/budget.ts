// The working-session budget (how many worker sessions the Orchestrator's
// conversations may run together, and each one's share), the queue of
// starts waiting for a slot, and the orchestrator log that makes a start
// or message safe to repeat. Pure of the page: time, saving and the tool
// runner are handed in.

export interface BudgetSettings {
  total: number;
  shares: Record<string, number>;
}

export const DEFAULT_TOTAL = 8;

export function normaliseSettings(v: unknown): BudgetSettings {
  const o = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  const total = typeof o.total === "number" && Number.isFinite(o.total) ? Math.min(64, Math.max(1, Math.round(o.total))) : DEFAULT_TOTAL;
  const shares: Record<string, number> = {};
  if (o.shares && typeof o.shares === "object")
    for (const [k, s] of Object.entries(o.shares as Record<string, unknown>))
      if (typeof s === "number" && Number.isFinite(s) && s >= 0) shares[k] = Math.min(64, Math.round(s));
  return { total, shares };
}

// The pacemaker settings after the one-time carry-over: a stored workspace
// whose settings lack `keptExisting` turns each of its conversations on; a
// new workspace only gets the flag. Null when nothing changes.
export function keptExisting(settings: unknown, stored: boolean, conversations: readonly string[]): Record<string, unknown> | null {
  const pace = settings && typeof settings === "object" ? { ...(settings as Record<string, unknown>) } : {};
  if (pace.keptExisting === true) return null;
  if (stored) {
    const ticking = pace.ticking && typeof pace.ticking === "object" ? { ...(pace.ticking as Record<string, unknown>) } : {};
    for (const c of conversations) ticking[c] = true;
    pace.ticking = ticking;
  }
  pace.keptExisting = true;
  return pace;
}

export function fairShare(conv: string, open: string[], s: BudgetSettings): { share: number; explicit: boolean } {
  if (conv in s.shares) return { share: s.shares[conv]!, explicit: true };
  // Over the open conversations only: one that is archived shares in what
  // they leave but does not make their parts smaller.
  const explicitSum = open.reduce((n, c) => n + (s.shares[c] ?? 0), 0);
  const unshared = open.filter((c) => !(c in s.shares)).length;
  const rest = Math.max(0, s.total - explicitSum);
  return { share: rest === 0 ? 0 : Math.max(1, Math.ceil(rest / Math.max(1, unshared))), explicit: false };
}

export interface GateSession {
  key: string;
  conv: string;
  name?: string;
  state?: string;
  // Since when it is in its state (a reservation: since it was made).
  since?: number;
  parked?: boolean;
  limitUntil?: number;
}

export class BudgetRefusal extends Error {
  constructor(
    message: string,
    readonly kind: "total" | "share",
  ) {
    super(message);
  }
}

export interface BudgetVerdict {
  ok: boolean;
  usage: number;
  share: number;
  global: number;
  kind?: "total" | "share";
  why?: string;
}

// A session takes a slot unless it is parked or waits out a usage limit.
export const counts = (x: GateSession, now: number) => !x.parked && !(x.limitUntil !== undefined && x.limitUntil > now);

export function budgetCheck(
  conv: string,
  title: string,
  sessions: GateSession[],
  s: BudgetSettings,
  open: string[],
  now: number,
): BudgetVerdict {
  const counted = sessions.filter((x) => counts(x, now));
  const global = counted.length;
  const usage = counted.filter((x) => x.conv === conv).length;
  const { share, explicit } = fairShare(conv, open, s);
  if (global >= s.total)
    return {
      ok: false,
      usage,
      share,
      global,
      kind: "total",
      why: `The working-session budget is used up: ${global} of ${s.total} sessions run across all Rovur conversations. Close a finished session first, or ask the Masterplan conversation (or the person) to raise the budget with cloud_budget.`,
    };
  if (usage >= share)
    return {
      ok: false,
      usage,
      share,
      global,
      kind: "share",
      why: `“${title || conv}” is at its ${explicit ? "" : "fair "}share of the working-session budget: ${usage} of ${share} running. Close a finished session first; the Masterplan conversation can reassign shares with cloud_budget.`,
    };
  return { ok: true, usage, share, global };
}

// Whether a session the usage limit stopped may go on: its conversation
// needs room for it, the slot it held while limited being its own.
export function resumeRoom(
  conv: string,
  title: string,
  key: string,
  sessions: GateSession[],
  s: BudgetSettings,
  open: string[],
  now: number,
): boolean {
  return budgetCheck(
    conv,
    title,
    sessions.filter((x) => x.key !== key),
    s,
    open,
    now,
  ).ok;
}

const RESERVATION_MS = 120_000;

// Slots held for starts under way, so that two quick starts see each other.
export class StartGate {
  private n = 0;
  private held: Array<{ conv: string; key: string; at: number }> = [];

  constructor(
    private readonly live: () => GateSession[],
    private readonly settings: () => BudgetSettings,
    private readonly open: () => string[],
    private readonly now: () => number,
  ) {}

  sessions(): GateSession[] {
    const live = this.live();
    const t = this.now();
    this.held = this.held.filter((r) => t - r.at < RESERVATION_MS && !live.some((x) => x.key === r.key && counts(x, t)));
    const starting = this.held.map((r) => ({ key: r.key, conv: r.conv, name: "(starting)", state: "starting", since: r.at }));
    return [...live, ...starting];
  }

  check(conv: string, title: string): BudgetVerdict {
    return budgetCheck(conv, title, this.sessions(), this.settings(), this.open(), this.now());
  }

  reserve(conv: string, title: string): string {
    const v = this.check(conv, title);
    if (!v.ok) throw new BudgetRefusal(v.why!, v.kind!);
    const key = `reserve-${++this.n}`;
    this.held.push({ conv, key, at: this.now() });
    return key;
  }

  settle(reservation: string, key: string): void {
    const r = this.held.find((x) => x.key === reservation);
    if (r) r.key = key;
  }

  release(key: string): void {
    this.held = this.held.filter((x) => x.key !== key);
  }

  holds(key: string): boolean {
    this.sessions();
    return this.held.some((x) => x.key === key);
  }
}

// ------------------------------------------------------------------ start queue

export interface QueuedStart {
  id: string;
  conv: string;
  tool: string;
  args: Record<string, unknown>;
  label: string;
  at: number;
  // The task a start on a task works on.
  task?: { project: string; number: number };
  order?: number;
}

// A start put in the queue instead of refused, and what its caller is told.
export function queuedStart(
  queue: Pick<StartQueue, "enqueue">,
  pump: () => void,
  conv: string,
  tool: string,
  args: Record<string, unknown>,
  why: string,
): Record<string, unknown> {
  const { entry, position, repeat } = queue.enqueue(conv, tool, args);
  pump();
  return {
    status: `queued (position ${position})`,
    queued: true,
    position,
    id: entry.id,
    start: entry.label,
    already_queued: repeat,
    why,
    next: 'It starts by itself with these arguments when a slot of this conversation frees; you then get one event ("queued start … started as session …"). Do not retry it. cloud_budget action queue lists the queue, action cancel with this id cancels it.',
  };
}

const QUEUE_MAX = 20;
const trimmed = (v: unknown) => (typeof v === "string" ? v.trim() : v === undefined || v === null ? "" : String(v));
// The task number a start on a task names: 398, 398.7, "398", "#398" and
// "task 398" name one task; null for anything else.
function taskNo(v: unknown): number | null {
  if (typeof v === "number") return Number.isFinite(v) && Math.floor(v) > 0 ? Math.floor(v) : null;
  const m = /^(?:task\s*)?#?\s*(\d+)$/i.exec(trimmed(v));
  const n = m ? Number(m[1]) : 0;
  return n > 0 && Number.isSafeInteger(n) ? n : null;
}

// What a start on a task names, as the tool reads it: `project` (else
// `vault`) and `task` (else `number`).
export function taskTarget(args: Record<string, unknown>): { project: string; number: number | null; task: string } {
  const task = args.task ?? args.number;
  return { project: trimmed(args.project ?? args.vault), number: taskNo(task), task: trimmed(task) };
}

export function queuedLabel(tool: string, args: Record<string, unknown>): string {
  let text: string;
  if (tool === "cloud_start_on_task") {
    const t = taskTarget(args);
    text = `#${t.number ?? t.task} in ${t.project.replace(/\/+$/, "").split("/").pop()}`;
  } else text = (trimmed(args.name) || trimmed(args.prompt)).split("\n")[0]!.trim() || "session";
  const chars = [...text];
  return chars.length > 60 ? `${chars.slice(0, 59).join("")}…` : text;
}

function sameTarget(a: QueuedStart, tool: string, args: Record<string, unknown>): boolean {
  if (a.tool !== tool) return false;
  if (tool === "cloud_start_on_task") {
    const [x, y] = [taskTarget(a.args), taskTarget(args)];
    return x.project === y.project && (x.number !== null ? x.number === y.number : y.number === null && x.task === y.task);
  }
  return ["cwd", "prompt", "role", "branch"].every((k) => trimmed(a.args[k]) === trimmed(args[k]));
}

function taskOf(v: unknown): { project: string; number: number } | null {
  const t = v as { project?: unknown; number?: unknown } | null;
  return t && typeof t.project === "string" && Number.isSafeInteger(t.number) ? { project: t.project, number: t.number as number } : null;
}

export class StartQueue {
  private n = 0;
  entries: QueuedStart[] = [];

  constructor(private readonly now: () => number) {}

  load(list: unknown): void {
    this.entries = [];
    if (!Array.isArray(list)) return;
    for (const e of list as Array<Record<string, unknown>>) {
      if (!e || !["cloud_start_session", "cloud_start_on_task", "automation"].includes(e.tool as string)) continue;
      if (typeof e.id !== "string" || !/^q-\d+$/.test(e.id) || typeof e.conv !== "string") continue;
      if (!e.args || typeof e.args !== "object" || Array.isArray(e.args)) continue;
      const args = e.args as Record<string, unknown>;
      this.entries.push({
        id: e.id,
        conv: e.conv,
        tool: e.tool as string,
        args,
        label: typeof e.label === "string" ? e.label : queuedLabel(e.tool as string, args),
        at: typeof e.at === "number" ? e.at : this.now(),
        ...(taskOf(e.task) ? { task: taskOf(e.task)! } : {}),
        ...(typeof e.order === "number" ? { order: e.order } : {}),
      });
      this.n = Math.max(this.n, Number(e.id.slice(2)));
    }
    this.sort();
  }

  // By time queued, then id; a conversation whose entries the person
  // ordered keeps its places but fills them in that order.
  private sort(): void {
    const num = (id: string) => Number(id.slice(2));
    const plain = (a: QueuedStart, b: QueuedStart) => a.at - b.at || num(a.id) - num(b.id);
    this.entries.sort(plain);
    for (const conv of new Set(this.entries.filter((e) => e.order !== undefined).map((e) => e.conv))) {
      const places = this.entries.flatMap((e, i) => (e.conv === conv ? [i] : []));
      const ordered = places.map((i) => this.entries[i]!).sort((a, b) => (a.order ?? Infinity) - (b.order ?? Infinity) || plain(a, b));
      places.forEach((place, n) => (this.entries[place] = ordered[n]!));
    }
  }

  // Moves an entry by `step` places within its conversation (negative is
  // up); every entry of that conversation then carries its place.
  move(id: string, step: number): boolean {
    const e = this.entries.find((x) => x.id === id);
    if (!e) return false;
    const mine = this.entries.filter((x) => x.conv === e.conv);
    const from = mine.indexOf(e);
    const to = Math.min(mine.length - 1, Math.max(0, from + step));
    if (to === from) return false;
    mine.splice(from, 1);
    mine.splice(to, 0, e);
    mine.forEach((x, n) => (x.order = n + 1));
    this.sort();
    return true;
  }

  // Puts cancelled entries back, skipping those back already (same id or
  // same target) and those whose conversation is no longer open.
  restore(entries: QueuedStart[], open: string[]): QueuedStart[] {
    const back = entries.filter(
      (e) => open.includes(e.conv) && !this.entries.some((x) => x.id === e.id || (x.conv === e.conv && sameTarget(x, e.tool, e.args))),
    );
    for (const e of back) this.entries.push(e);
    this.sort();
    return back;
  }

  list(conv?: string): Array<QueuedStart & { position: number }> {
    const pos = new Map<string, number>();
    return this.entries
      .filter((e) => conv === undefined || e.conv === conv)
      .map((e) => {
        const p = (pos.get(e.conv) ?? 0) + 1;
        pos.set(e.conv, p);
        return { ...e, position: p };
      });
  }

  pending(conv: string): number {
    return this.entries.filter((e) => e.conv === conv).length;
  }

  // The next start the Rovur's pump takes, in queue order, of a
  // conversation not blocked yet. An automation's entries are the
  // automations' to start and report, never taken here.
  nextToStart(blocked: ReadonlySet<string>): QueuedStart | undefined {
    return this.entries.find((e) => e.tool !== "automation" && !blocked.has(e.conv));
  }

  enqueue(conv: string, tool: string, args: Record<string, unknown>): { entry: QueuedStart; position: number; repeat: boolean } {
    const mine = this.list(conv);
    const same = mine.find((e) => sameTarget(e, tool, args));
    if (same) return { entry: same, position: same.position, repeat: true };
    if (mine.length >= QUEUE_MAX)
      throw new Error(
        "The start queue of this conversation is full (20 starts wait). Cancel one with cloud_budget action cancel, or wait for a slot.",
      );
    const entry: QueuedStart = { id: `q-${++this.n}`, conv, tool, args: { ...args }, label: queuedLabel(tool, args), at: this.now() };
    const target = taskTarget(args);
    if (tool === "cloud_start_on_task" && target.number !== null) entry.task = { project: target.project, number: target.number };
    // Behind the ones the person ordered.
    const orders = mine.flatMap((e) => (e.order !== undefined ? [e.order] : []));
    if (orders.length) entry.order = Math.max(...orders) + 1;
    this.entries.push(entry);
    this.sort();
    return { entry, position: this.list(conv).find((e) => e.id === entry.id)!.position, repeat: false };
  }

  remove(id: string): QueuedStart | null {
    const i = this.entries.findIndex((e) => e.id === id);
    return i < 0 ? null : this.entries.splice(i, 1)[0]!;
  }

  putBack(e: QueuedStart): void {
    if (!this.entries.some((x) => x.id === e.id)) this.entries.push(e);
    this.sort();
  }
}

export function ageText(ms: number, withAgo = true): string {
  const min = Math.floor(ms / 60_000);
  const ago = withAgo ? " ago" : "";
  if (min < 1) return "just now";
  if (min < 120) return `${min} min${ago}`;
  return `${Math.round(min / 60)} h${ago}`;
}

// ------------------------------------------------------------------ orchestrator log

// 32-bit FNV-1a over the UTF-16 code units, as 8 hex digits.
export function fnv1a(text: string): string {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h.toString(16).padStart(8, "0");
}

export interface LogContext {
  scope: string;
  // The tool call's own context, kept to run the command (again after a restart).
  call?: { fromQueen: boolean; caller?: string; worker?: string; from?: string; lead?: boolean; queued?: string; since?: number };
  role?: string;
  agent?: string;
  session?: string;
  queued?: string;
  // The folder a start on a task resolved its project to.
  project?: string;
}

export function commandKey(tool: string, args: Record<string, unknown>, c: LogContext): string | null {
  const low = (v: unknown) => trimmed(v).toLowerCase();
  if (tool === "cloud_start_on_task") {
    const t = taskTarget(args);
    return `task:${t.project.toLowerCase()}#${t.number ?? t.task}:role=${low(c.role)}:agent=${low(c.agent)}:session=${low(c.session ?? args.session)}`;
  }
  if (tool === "cloud_message_session")
    return trimmed(args.idempotency_key) ? `msg:${c.scope}:${low(c.session ?? args.session)}:${trimmed(args.idempotency_key)}` : null;
  if (tool === "cloud_start_session")
    return `start:${c.scope}:${trimmed(args.cwd)}:role=${low(c.role)}:agent=${low(c.agent)}:${trimmed(args.branch)}:${fnv1a(trimmed(args.prompt))}`;
  return null;
}

export type ReceiptStatus = "pending" | "running" | "done" | "failed" | "in_doubt";

export interface Receipt {
  cmd: string;
  key: string;
  tool: string;
  status: ReceiptStatus;
  at: number;
  doneAt?: number;
  result?: unknown;
  error?: string;
  session?: string;
  repeats: number;
}

export interface OutboxEntry {
  cmd: string;
  key: string;
  tool: string;
  args: Record<string, unknown>;
  ctx: LogContext;
  state: "pending" | "running";
}

export interface LogState {
  v: 1;
  seq: number;
  cmds: number;
  events: Array<{ seq: number; at: number; type: string; cmd: string; key: string; tool: string; detail?: string }>;
  projection: {
    inflight: Record<string, string>;
    lastStart: Record<string, { session: string; at: number }>;
    counts: Record<string, number>;
  };
  receipts: Record<string, Receipt>;
  outbox: OutboxEntry[];
}

export function emptyLog(): LogState {
  return {
    v: 1,
    seq: 0,
    cmds: 0,
    events: [],
    projection: {
      inflight: {},
      lastStart: {},
      counts: { accepted: 0, duplicates: 0, refused: 0, done: 0, failed: 0, interrupted: 0, reconciled: 0 },
    },
    receipts: {},
    outbox: [],
  };
}

const REPEAT_MS = 120_000;
const RECEIPT_MS = 24 * 3600_000;
// A tool call's caller waits ten minutes at most for its answer; the core
// then answers it with a time-out.
const CALLER_WAIT_MS = 600_000;
export const IN_DOUBT =
  "Interrupted by an app restart while it ran: whether it took effect is not known. The next identical command looks for its session first and runs again only when there is none.";
export const ALREADY = "Already answered: this command ran once; nothing was started or sent a second time.";
export const RECONCILED_NOTE =
  "Reconciled after an app restart: this start was running when the app stopped; its session is here, nothing was started again.";

// A session of this app as an in-doubt start would have left it.
export interface StartTrace {
  id: string;
  name: string;
  cwd: string;
  role?: string;
  agent?: string;
  branch?: string;
  task?: number;
  byAgent: boolean;
}

// The session that shows an in-doubt start took effect, or null. A start
// on a task is found by its folder (the project's, or a worktree beside
// it), task number, role when one was given and agent; any other start by
// its folder, role, agent and, when given, name and branch, among the
// sessions an agent started. `project` is the task start's resolved folder.
export function findStartEffect(
  tool: string,
  args: Record<string, unknown>,
  ctx: LogContext,
  sessions: readonly StartTrace[],
  project?: string | null,
): Record<string, unknown> | null {
  const agentOf = (x: StartTrace) => (x.agent || "claude").toLowerCase();
  const sameRole = (x: StartTrace) => !ctx.role || (x.role ?? "") === ctx.role;
  const sameAgent = (x: StartTrace) => !ctx.agent || agentOf(x) === ctx.agent;
  const under = (folder: string, root: string) => folder === root || (!!root && folder.startsWith(`${root}-wt/`));
  if (tool === "cloud_start_on_task") {
    // A hand-over to a session that exists leaves no trace of its own: its
    // brief may never have arrived, so it runs again.
    if (trimmed(args.session)) return null;
    const number = taskTarget(args).number;
    const root = (project ?? "").replace(/\/+$/, "");
    if (!root || number === null) return null;
    const x = sessions.find((s) => s.task === number && under(s.cwd, root) && sameRole(s) && sameAgent(s));
    return x ? { started: x.name, key: x.id, role: x.role ?? null, project: root, task: number } : null;
  }
  if (tool !== "cloud_start_session") return null;
  const cwd = trimmed(args.cwd).replace(/\/+$/, "");
  // A start stores its name cut to 48 characters.
  const name = [...trimmed(args.name)].slice(0, 48).join("");
  const branch = trimmed(args.branch);
  const x = sessions.find(
    (s) =>
      s.byAgent &&
      under(s.cwd, cwd) &&
      sameRole(s) &&
      sameAgent(s) &&
      (!name || s.name === name) &&
      (!branch || (s.branch ?? "") === branch),
  );
  return x ? { started: x.name, key: x.id } : null;
}

export interface LogDeps {
  now: () => number;
  save: (json: string) => Promise<void>;
  run: (tool: string, args: Record<string, unknown>, ctx: LogContext) => Promise<unknown>;
  // A live session that shows an in-doubt start took effect, or null.
  reconcile: (entry: { tool: string; args: Record<string, unknown>; ctx: LogContext }) => Record<string, unknown> | null;
  sessionLives: (key: string) => boolean;
}

const isQueued = (r: unknown) => !!r && typeof r === "object" && (r as Record<string, unknown>).queued === true;
const keyOf = (r: unknown) =>
  r && typeof r === "object" && typeof (r as Record<string, unknown>).key === "string"
    ? ((r as Record<string, unknown>).key as string)
    : undefined;

// Every change of the log is one commit: made on a copy of the state,
// written whole, and only then taken as the state. Commits run one after
// the other.
type Change = (s: LogState) => void;

const LOG_TOOLS = new Set(["cloud_start_session", "cloud_start_on_task", "cloud_message_session"]);

function addEvent(s: LogState, at: number, type: string, r: { cmd: string; key: string; tool: string }, detail?: string): void {
  s.events.push({ seq: ++s.seq, at, type, cmd: r.cmd, key: r.key, tool: r.tool, ...(detail ? { detail } : {}) });
  if (s.events.length > 300) s.events.splice(0, s.events.length - 300);
}

function addCount(s: LogState, k: string): void {
  s.projection.counts[k] = (s.projection.counts[k] ?? 0) + 1;
}

// Commands pass one at a time; each effect's start and end is written
// before the caller hears of it, so a restart neither loses nor repeats one.
export class OrchestratorLog {
  state: LogState = emptyLog();
  private chain: Promise<unknown> = Promise.resolve();
  private commits: Promise<unknown> = Promise.resolve();
  private running = new Map<string, Promise<unknown>>();
  // Until when the callers of a running command wait for its answer.
  private waited = new Map<string, number>();
  private args = new Map<string, { args: Record<string, unknown>; ctx: LogContext }>();

  constructor(private readonly d: LogDeps) {}

  // Loads the stored state: running effects become in doubt.
  load(text: string): void {
    let parsed: LogState | null = null;
    try {
      parsed = text ? (JSON.parse(text) as LogState) : null;
    } catch {
      parsed = null;
    }
    if (!parsed || parsed.v !== 1 || !Array.isArray(parsed.events) || !Array.isArray(parsed.outbox) || !parsed.receipts) {
      this.state = emptyLog();
      return;
    }
    // An older build kept the Lead's held messages here; they live in the
    // page's memory only.
    delete (parsed as { lead?: unknown }).lead;
    this.state = parsed;
    const now = this.d.now();
    for (const o of parsed.outbox) {
      if (!o || !LOG_TOOLS.has(o.tool)) continue;
      const r = parsed.receipts[o.key];
      this.args.set(o.key, { args: o.args, ctx: o.ctx });
      if (!r) continue;
      r.status = "in_doubt";
      r.doneAt = now;
      r.error = IN_DOUBT;
      addCount(this.state, "interrupted");
      addEvent(this.state, now, "effect.interrupted", r, "in doubt");
      delete this.state.projection.inflight[o.key];
    }
    this.state.outbox = [];
  }

  // Makes `change` on a copy of the state, writes the copy and only then
  // takes it. With `keep`, the copy is taken even when the write failed:
  // what it records has happened, and the next commit carries it.
  private commit(change: Change, keep = false): Promise<void> {
    const done = this.commits.then(async () => {
      const now = this.d.now();
      const next = structuredClone(this.state);
      change(next);
      for (const [k, r] of Object.entries(next.receipts))
        if (r.doneAt !== undefined && now - r.doneAt > RECEIPT_MS) delete next.receipts[k];
      try {
        await this.d.save(JSON.stringify(next));
      } catch (e) {
        if (keep) this.state = next;
        throw e;
      }
      this.state = next;
    });
    this.commits = done.catch(() => undefined);
    return done;
  }

  private marked(result: unknown, cmd: string): unknown {
    if (result && typeof result === "object" && !Array.isArray(result)) return { ...(result as object), duplicate_of: cmd, note: ALREADY };
    return result;
  }

  submit(tool: string, args: Record<string, unknown>, ctx: LogContext): Promise<unknown> {
    const taken = this.chain.then(() => this.take(tool, args, ctx));
    this.chain = taken.catch(() => undefined);
    return taken.then((run) => run());
  }

  // Until when this call's caller waits for its answer.
  private waitEnd(ctx: LogContext, now: number): number {
    return (ctx.call?.since ?? now) + CALLER_WAIT_MS;
  }

  // Decides under the one-at-a-time chain; the run itself happens after.
  private async take(tool: string, args: Record<string, unknown>, ctx: LogContext): Promise<() => Promise<unknown>> {
    const now = this.d.now();
    const key = commandKey(tool, args, ctx) ?? `once:${tool}:c-${this.state.cmds + 1}`;
    const r = this.state.receipts[key];
    if (r && (r.status === "pending" || r.status === "running")) {
      const going = this.running.get(key);
      if (ctx.queued || !going || now >= (this.waited.get(key) ?? 0)) {
        const detail = ctx.queued ? "replay from the start queue" : "running, its caller gone";
        await this.commit((s) => {
          addCount(s, "refused");
          addEvent(s, now, "command.refused", r, detail);
        }).catch(() => undefined);
        return () => Promise.reject(new Error(`The same command is already running (${r.cmd}); it does not run twice.`));
      }
      this.waited.set(key, Math.max(this.waited.get(key) ?? 0, this.waitEnd(ctx, now)));
      await this.commit((s) => {
        addCount(s, "duplicates");
        const x = s.receipts[key];
        if (x) x.repeats++;
        addEvent(s, now, "command.duplicate", r, "joined the running command");
      }).catch(() => undefined);
      return () => going.then((res) => this.marked(res, r.cmd));
    }
    let detail: string | undefined;
    if (r && r.status === "in_doubt") {
      const stored = this.args.get(key);
      const found =
        tool === "cloud_message_session" ? null : this.d.reconcile({ tool, args: stored?.args ?? args, ctx: stored?.ctx ?? ctx });
      if (found) {
        const result = { ...found, reconciled: true, note: RECONCILED_NOTE };
        const session = keyOf(found);
        await this.commit((s) => {
          const x = s.receipts[key];
          if (!x) return;
          x.status = "done";
          x.result = result;
          x.doneAt = now;
          if (session) {
            x.session = session;
            s.projection.lastStart[key] = { session, at: now };
          }
          addCount(s, "reconciled");
          addEvent(s, now, "effect.reconciled", x, session ? `found live session ${session}` : "found its effect");
        }).catch(() => undefined);
        return () => Promise.resolve(result);
      }
      detail = `${r.cmd} was in doubt and no live session shows it ran`;
    } else if (
      r &&
      r.status === "done" &&
      r.doneAt !== undefined &&
      now - r.doneAt < REPEAT_MS &&
      !isQueued(r.result) &&
      (tool === "cloud_message_session" || !r.session || this.d.sessionLives(r.session))
    ) {
      await this.commit((s) => {
        addCount(s, "duplicates");
        const x = s.receipts[key];
        if (x) x.repeats++;
        addEvent(s, now, "command.duplicate", r, "answered from the receipt");
      }).catch(() => undefined);
      const result = this.marked(r.result, r.cmd);
      return () => Promise.resolve(result);
    }
    // Accepted and set running in one commit: nothing runs before it is
    // written.
    const cmd = `c-${this.state.cmds + 1}`;
    const receipt: Receipt = { cmd, key, tool, status: "running", at: now, repeats: 0 };
    try {
      await this.commit((s) => {
        s.cmds = Number(cmd.slice(2));
        s.receipts[key] = { ...receipt };
        s.outbox.push({ cmd, key, tool, args: structuredClone(args), ctx: { ...ctx }, state: "running" });
        s.projection.inflight[key] = cmd;
        addCount(s, "accepted");
        addEvent(s, now, "command.accepted", receipt, detail);
        addEvent(s, now, "effect.started", receipt);
      });
    } catch (e) {
      const why = e instanceof Error ? e.message : String(e);
      return () => Promise.reject(new Error(`The command could not be recorded (${why}); nothing was started or sent.`));
    }
    this.waited.set(key, this.waitEnd(ctx, now));
    const going = this.execute(receipt, args, ctx);
    this.running.set(key, going);
    const over = () => {
      if (this.running.get(key) !== going) return;
      this.running.delete(key);
      this.waited.delete(key);
    };
    void going.then(over, over);
    return () => going;
  }

  private async execute(receipt: Receipt, args: Record<string, unknown>, ctx: LogContext): Promise<unknown> {
    let result: unknown;
    let failure: unknown = null;
    try {
      result = await this.d.run(receipt.tool, structuredClone(args), ctx);
    } catch (e) {
      failure = e;
    }
    const error = failure === null ? undefined : failure instanceof Error ? failure.message : String(failure);
    const now = this.d.now();
    await this.commit((s) => finish(s, now, receipt, result, error), true).catch(() =>
      console.warn("orchestrator log: outcome not written yet (the next commit carries it)"),
    );
    if (failure !== null) throw failure;
    return result;
  }
}

// The outcome of a command that ran: out of the outbox, its receipt done
// (with its session for a start) or failed.
function finish(s: LogState, now: number, receipt: Receipt, result: unknown, error: string | undefined): void {
  s.outbox = s.outbox.filter((o) => o.cmd !== receipt.cmd);
  delete s.projection.inflight[receipt.key];
  const r = s.receipts[receipt.key] ?? (s.receipts[receipt.key] = { ...receipt });
  r.doneAt = now;
  if (error === undefined) {
    r.status = "done";
    r.result = result;
    const session = keyOf(result);
    if (session) {
      r.session = session;
      if (r.tool !== "cloud_message_session") s.projection.lastStart[r.key] = { session, at: now };
    }
    addCount(s, "done");
    addEvent(s, now, "effect.done", r);
  } else {
    r.status = "failed";
    r.error = error;
    addCount(s, "failed");
    addEvent(s, now, "effect.failed", r, error);
  }
}
