// The Orchestrator's view and control of the working-session budget: the
// budget and shares (set only by the conversation the person titled
// "Masterplan"), a conversation's plan scope and hold, and the start queue.
// Every value of a set is checked before any is applied.
import { type StartGate, type StartQueue, counts, fairShare, normaliseSettings } from "./budget";
import type { CallContext, ToolFn } from "./executor";

type Obj = Record<string, unknown>;

export interface BudgetConversation {
  id: string;
  title: string;
  named?: string;
  archived?: boolean;
}

export interface BudgetPort {
  // Every conversation, archived ones too.
  conversations(): BudgetConversation[];
  conversationOf(session: string | undefined): string | null;
  // The stored pacemaker settings record, changed in place.
  settings(): Obj;
  save(): void;
  gate: StartGate;
  queue: StartQueue;
  saveQueue(): void;
  now(): number;
  nextTickInMin(conv: string): number | null;
  offerTurnOn(conv: string, title: string): "shown" | "asked_before" | "quiet_hours" | "not_shown";
}

const FAIR_RULE =
  "A conversation without an explicit share gets an equal part of what explicit shares leave (rounded up, at least 1 while anything is left); the total always caps everyone.";
const t = (v: unknown): string => (typeof v === "string" ? v.trim() : "");

export function isMasterplan(c: BudgetConversation | undefined): boolean {
  return !!c && c.named === "person" && c.title.trim().toLowerCase() === "masterplan";
}

// By id, else by the title in any case, else by the first title that holds
// the text as written. A blank text names none.
export function findConversation(open: BudgetConversation[], text: string): BudgetConversation | undefined {
  const want = text.trim();
  if (!want) return undefined;
  const lower = want.toLowerCase();
  return (
    open.find((c) => c.id === want) ?? open.find((c) => c.title.trim().toLowerCase() === lower) ?? open.find((c) => c.title.includes(want))
  );
}

// A hold: { reason?, until? } or true; null or anything else ends it.
export function readHold(v: unknown): { reason?: string; until?: string } | null {
  if (v === true) return {};
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Obj;
  const out: { reason?: string; until?: string } = {};
  const reason = t(o.reason).replace(/\s+/g, " ");
  if (reason) out.reason = [...reason].slice(0, 200).join("");
  if (o.until !== undefined && o.until !== null && o.until !== "") {
    const text = typeof o.until === "string" ? o.until.trim() : String(o.until);
    const cut40 = [...text].slice(0, 40).join("");
    if (!Number.isFinite(Date.parse(text))) throw new Error(`until is an ISO date or time (e.g. 2026-12-01), not “${cut40}”.`);
    // Kept as given: the hold ends when that moment has passed.
    if (text) out.until = cut40;
  }
  return out;
}

export function holdInForce(h: unknown, now: number): boolean {
  if (!h || typeof h !== "object") return false;
  const until = (h as Obj).until;
  return typeof until !== "string" || Date.parse(until) > now;
}

// A plan scope: projects, labels, title prefixes (lists, or one text of
// comma-separated entries) and task numbers; empty lists are left out and
// an empty scope is none.
export function readPlanScope(v: unknown): Obj | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Obj;
  const texts = (x: unknown) => {
    const list = typeof x === "string" ? x.split(",") : Array.isArray(x) ? x : [];
    return list
      .map((y) => t(typeof y === "number" ? String(y) : y))
      .filter(Boolean)
      .slice(0, 20)
      .map((s) => [...s].slice(0, 120).join(""));
  };
  const tasks = Array.isArray(o.tasks)
    ? o.tasks
        .map((n) => Math.floor(typeof n === "number" ? n : typeof n === "string" && n.trim() ? Number(n) : Number.NaN))
        .filter((n) => Number.isFinite(n) && n > 0)
        .slice(0, 200)
    : [];
  const scope: Obj = {};
  for (const k of ["projects", "labels", "prefixes"]) {
    const list = texts(o[k]);
    if (list.length) scope[k] = list;
  }
  if (tasks.length) scope.tasks = tasks;
  return Object.keys(scope).length ? scope : null;
}

export function makeBudgetTool(port: BudgetPort): Record<string, ToolFn> {
  const book = new BudgetBook(port);
  return {
    cloud_budget: async (args, ctx: CallContext) => {
      const action = t(args.action).toLowerCase() || "get";
      const mine = ctx.fromQueen ? (port.conversationOf(ctx.caller) ?? "cloud") : null;
      const call = new BudgetCall(book, args, mine);
      switch (action) {
        case "get":
          return book.view(mine);
        case "queue":
          return { start_queue: book.queueRows(call.target()?.id) };
        case "cancel":
          return cancelQueued(call);
        case "set":
          return setBudget(call);
        case "scope":
        case "hold":
          return setScopeOrHold(call, action);
        default:
          throw new Error("action is get, set, scope, hold, queue or cancel.");
      }
    },
  };
}

// The stored budget settings and start queue as the tool reads them.
class BudgetBook {
  readonly port: BudgetPort;

  constructor(port: BudgetPort) {
    this.port = port;
  }

  open(): BudgetConversation[] {
    return this.port.conversations().filter((c) => !c.archived);
  }

  titleOf(id: string): string {
    return this.port.conversations().find((c) => c.id === id)?.title ?? (id === "cloud" ? "General" : id);
  }

  record(): Obj {
    return this.port.settings();
  }

  mapOf(key: string): Obj {
    const r = this.record();
    if (!r[key] || typeof r[key] !== "object") r[key] = {};
    return r[key] as Obj;
  }

  queueRows(conv?: string) {
    const { port } = this;
    return port.queue.list(conv).map((e) => ({
      id: e.id,
      conversation: this.titleOf(e.conv),
      position: e.position,
      tool: e.tool,
      start: e.label,
      queued_min_ago: Math.max(0, Math.round((port.now() - e.at) / 60_000)),
      ...(t(e.args.role) ? { role: t(e.args.role) } : {}),
      ...(t(e.args.branch) ? { branch: t(e.args.branch) } : {}),
    }));
  }

  view(mine: string | null): Obj {
    const { port } = this;
    const record = this.record();
    const s = normaliseSettings(record);
    const now = port.now();
    const scopes = (record.scopes ?? {}) as Obj;
    const holds = (record.holds ?? {}) as Obj;
    const ids = this.open().map((c) => c.id);
    // What holds a slot: a ward waiting out its usage limit does not.
    const sessions = port.gate.sessions().filter((x) => counts(x, now));
    const tick = typeof record.tickMin === "number" ? Math.min(240, Math.max(5, Math.round(record.tickMin))) : 20;
    const out: Obj = {
      you: mine
        ? {
            conversation: this.titleOf(mine),
            id: mine,
            plan_scope: scopes[mine] ?? null,
            ...(holdInForce(holds[mine], now) ? { on_hold: holds[mine] } : {}),
          }
        : null,
      total: s.total,
      in_use: sessions.length,
      tick_minutes: tick,
      fair_share_rule: FAIR_RULE,
      conversations: this.open().map((c) => {
        const { share, explicit } = fairShare(c.id, ids, s);
        const queued = port.queue.pending(c.id);
        return {
          conversation: c.title,
          id: c.id,
          share,
          explicit,
          running: sessions.filter((x) => x.conv === c.id).length,
          ...(queued ? { queued } : {}),
          plan_scope: scopes[c.id] ?? null,
          ...(holdInForce(holds[c.id], now) ? { on_hold: holds[c.id] } : {}),
          next_tick_in_min: port.nextTickInMin(c.id),
        };
      }),
    };
    if (port.queue.entries.length) out.start_queue = this.queueRows();
    return out;
  }
}

// One call of the tool: its arguments and the caller's conversation (null
// for a caller that is none).
class BudgetCall {
  readonly book: BudgetBook;
  readonly args: Obj;
  readonly mine: string | null;
  readonly mineRec: BudgetConversation | undefined;
  readonly master: boolean;

  constructor(book: BudgetBook, args: Obj, mine: string | null) {
    this.book = book;
    this.args = args;
    this.mine = mine;
    this.mineRec = mine ? book.port.conversations().find((c) => c.id === mine) : undefined;
    this.master = isMasterplan(this.mineRec);
  }

  // The open conversation the call names, or undefined when it names none.
  target(): BudgetConversation | undefined {
    const named = t(this.args.conversation);
    if (!named) return undefined;
    const c = findConversation(this.book.open(), named);
    if (!c) throw new Error(`No open conversation “${named}”.`);
    return c;
  }
}

function cancelQueued(call: BudgetCall): Obj {
  const { book, mine } = call;
  const { queue } = book.port;
  const id = t(call.args.id);
  if (!id)
    throw new Error('Name the queued start to cancel: id (e.g. "q-3", see action queue), or "all" for every one of this conversation.');
  const mayAny = !mine || call.master;
  let gone: Array<{ id: string; start: string }>;
  if (id === "all") {
    const conv = call.target()?.id ?? mine;
    if (!conv) throw new Error("Name the conversation.");
    if (conv !== mine && !mayAny) throw new Error("A conversation cancels its own queued starts; only Masterplan cancels another's.");
    gone = queue.entries.filter((e) => e.conv === conv).map((e) => ({ id: e.id, start: e.label }));
    for (const g of gone) queue.remove(g.id);
  } else {
    const e = queue.entries.find((x) => x.id === id);
    if (!e) throw new Error(`No queued start “${id}” (it may have started or been cancelled). See cloud_budget action queue.`);
    if (e.conv !== mine && !mayAny) throw new Error("A conversation cancels its own queued starts; only Masterplan cancels another's.");
    queue.remove(id);
    gone = [{ id: e.id, start: e.label }];
  }
  book.port.saveQueue();
  return { cancelled: gone, start_queue: book.queueRows() };
}

interface BudgetChanges {
  total: number | null;
  tick: number | null;
  shares: Array<{ c: BudgetConversation; n: number | null }>;
}

// Every value of a set, checked before any is applied.
function readBudgetChanges(book: BudgetBook, args: Obj): BudgetChanges {
  const shares: BudgetChanges["shares"] = [];
  if (args.shares !== undefined && args.shares !== null) {
    if (typeof args.shares !== "object" || Array.isArray(args.shares))
      throw new Error("shares is an object: conversation title or id → number of sessions (null removes the share).");
    for (const [key, v] of Object.entries(args.shares as Obj)) {
      const c = findConversation(book.open(), key);
      if (!c) throw new Error(`No open conversation “${key}”.`);
      if (v === null) shares.push({ c, n: null });
      else {
        const n = typeof v === "number" ? Math.round(v) : Number.NaN;
        if (!(n >= 0 && n <= 64)) throw new Error(`The share of “${c.title}” is a number from 0 to 64.`);
        shares.push({ c, n });
      }
    }
  }
  let total: number | null = null;
  if (args.total !== undefined && args.total !== null) {
    total = typeof args.total === "number" ? Math.round(args.total) : Number.NaN;
    if (!(total >= 1 && total <= 64)) throw new Error("total is a number from 1 to 64.");
  }
  let tick: number | null = null;
  if (args.tick_minutes !== undefined && args.tick_minutes !== null) {
    tick = typeof args.tick_minutes === "number" ? Math.round(args.tick_minutes) : Number.NaN;
    if (!(tick >= 5 && tick <= 240)) throw new Error("tick_minutes is from 5 to 240.");
  }
  if (total === null && tick === null && !shares.length) throw new Error("Give total, tick_minutes or shares.");
  return { total, tick, shares };
}

function setBudget(call: BudgetCall): Obj {
  const { book, mine } = call;
  if (!call.master)
    throw new Error(
      `Only the Masterplan conversation (titled “Masterplan” by the person) or the person sets the working-session budget; “${mine ? (call.mineRec?.title ?? book.titleOf(mine)) : "this caller"}” can read it (action get) and ask Masterplan for more.`,
    );
  const { total, tick, shares: shareChanges } = readBudgetChanges(book, call.args);
  const changed: string[] = [];
  const r = book.record();
  if (total !== null) {
    r.total = total;
    changed.push(`total ${total}`);
  }
  if (tick !== null) {
    r.tickMin = tick;
    changed.push(`tick every ${tick} min`);
  }
  const shares = book.mapOf("shares");
  for (const { c, n } of shareChanges) {
    if (n === null) delete shares[c.id];
    else shares[c.id] = n;
    changed.push(`${c.title}: ${n === null ? "fair share" : n}`);
  }
  const exists = new Set(book.port.conversations().map((c) => c.id));
  for (const id of Object.keys(shares))
    if (!exists.has(id) && id !== "cloud") {
      delete shares[id];
      changed.push(`dropped the share of a removed conversation (${id})`);
    }
  book.port.save();
  return { changed, ...book.view(mine) };
}

function setScopeOrHold(call: BudgetCall, action: "scope" | "hold"): Obj {
  const { book, mine } = call;
  const what = action === "scope" ? "plan scope" : "plan hold";
  if (!mine) throw new Error(`Only a Rovur sets a ${what}.`);
  const c = call.target() ?? book.open().find((x) => x.id === mine) ?? (mine === "cloud" ? { id: "cloud", title: "General" } : undefined);
  if (!c) throw new Error("Name the conversation.");
  if (c.id !== mine && !call.master) throw new Error(`A conversation sets its own ${what}; only Masterplan sets another's.`);
  if (action === "hold") {
    const hold = readHold(call.args.hold);
    const holds = book.mapOf("holds");
    if (hold) holds[c.id] = hold;
    else delete holds[c.id];
    // No holds: the record carries none.
    if (!Object.keys(holds).length) delete book.record().holds;
    book.port.save();
    return { conversation: c.title, on_hold: hold };
  }
  const scope = readPlanScope(call.args.plan_scope);
  const scopes = book.mapOf("scopes");
  if (scope) scopes[c.id] = scope;
  else delete scopes[c.id];
  book.port.save();
  const r = book.record();
  const onItsOwn = r.allOn === true || ((r.ticking ?? {}) as Obj)[c.id] === true;
  const out: Obj = { conversation: c.title, plan_scope: scope, works_on_its_own: onItsOwn };
  if (scope && !onItsOwn) {
    const asked = book.port.offerTurnOn(c.id, c.title);
    out.asked_person = asked;
    out.next = `Your plan scope is set, but this conversation does not work on its own: a plan scope only says what its checks look at, it never turns them on. Only the person turns that on (Automations, or Settings).${TURN_ON_TAIL[asked]} Until then you work when asked.`;
  }
  return out;
}

// What the app did about turning the conversation on, as the reply tells it.
const TURN_ON_TAIL: Record<string, string> = {
  shown: " The app showed them a Turn on button; if you need it on, ask the person in your reply to turn it on in Automations.",
  asked_before:
    " The app already showed them a Turn on button for this conversation and does not show it again; if you still need it on, ask the person in your reply to turn it on in Automations.",
  quiet_hours:
    " The app did not show them anything now (quiet hours); if you need it on, ask the person in your reply to turn it on in Automations.",
  not_shown: " The app could not show them anything; if you need it on, ask the person in your reply to turn it on in Automations.",
};
