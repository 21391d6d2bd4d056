// The plan pacemaker: once a minute it looks at each Orchestrator
// conversation whose check is due, works out from the app's own state
// whether anything there is actionable, and only then wakes it with one
// message that says what to do. A conversation busy too long without a new
// turn is interrupted. Pure of the page: clock, state and actions come in
// through `PaceDeps`, so time can be driven in tests.

const MIN = 60_000;

export interface PlanTask {
  project: string;
  root: string;
  number: number;
  title: string;
  state: "proposed" | "open" | "claimed" | "submitted";
  live: boolean;
  labels: string[];
  priority?: string;
  updated: number;
  authoredHere?: boolean;
  verdict?: string;
}

export interface PaceSession {
  key: string;
  name: string;
  state: string;
  since: number;
  role?: string;
  parked?: boolean;
  limited?: boolean;
  // When its provider's limit resets, and the provider.
  limitUntil?: number;
  limitProvider?: string;
}

// A conversation's plan scope as the tick needs it: the projects it names
// and the whole scope as JSON (for the plan key).
export interface PaceScope {
  projects: string[];
  json: string;
}

// An app project: its name and root, whether it is shared (null while its
// cloud status is unknown) and whether its task list is known.
export interface PaceProject {
  name: string;
  root: string;
  shared: boolean | null;
  tasksKnown: boolean;
}

export interface ConwipSettings {
  w0: number;
  capFactor: number;
  reopenFactor: number;
  reviewAgeMin: number;
  off: boolean;
}

const clamp = (v: unknown, lo: number, hi: number, d: number) =>
  typeof v === "number" && Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : d;

export function normaliseConwip(v: unknown): ConwipSettings {
  const o = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  const capFactor = clamp(o.capFactor, 1, 3, 1.2);
  return {
    w0: Math.round(clamp(o.w0, 1, 500, 17)),
    capFactor,
    reopenFactor: Math.min(capFactor, clamp(o.reopenFactor, 0.5, 3, 1)),
    reviewAgeMin: Math.round(clamp(o.reviewAgeMin, 1, 10080, 300)),
    off: o.off === true,
  };
}

export function conwipLimits(s: ConwipSettings): { cap: number; low: number } {
  const cap = Math.max(1, Math.round(s.w0 * s.capFactor));
  return { cap, low: Math.max(0, Math.min(cap - 1, Math.floor(s.w0 * s.reopenFactor))) };
}

// The work-in-progress gate for new coders: closed once WIP reaches the cap
// until it is back down to the reopen level, or while a result has waited
// too long for review. Unknown tasks keep the last state of the WIP part.
export function conwipGate(
  tasks: PlanTask[] | null,
  s: ConwipSettings,
  wasClosed: boolean,
  now: number,
): { closed: boolean; wipClosed: boolean; why: string } {
  if (s.off) return { closed: false, wipClosed: false, why: "" };
  const { cap, low } = conwipLimits(s);
  const why: string[] = [];
  let wipClosed = wasClosed;
  let reviewClosed = false;
  if (tasks) {
    const live = tasks.filter((t) => !taskMarks(t).held);
    const wip = live.filter((t) => t.state === "claimed" || t.state === "submitted" || (t.state === "open" && t.live)).length;
    wipClosed = wasClosed ? wip > low : wip >= cap;
    if (wipClosed)
      why.push(
        wasClosed && wip < cap
          ? `WIP ${wip} has not come down to ${low} since it reached the cap of ${cap}`
          : `WIP ${wip} is at the cap of ${cap}`,
      );
    const waiting = live.filter((t) => t.state === "submitted" && !t.verdict).map((t) => t.updated);
    if (waiting.length) {
      const age = Math.floor((now - Math.min(...waiting)) / MIN);
      if (age > s.reviewAgeMin) {
        reviewClosed = true;
        why.push(`a result has waited ${age} min for review (limit ${s.reviewAgeMin} min)`);
      }
    }
  }
  return { closed: wipClosed || reviewClosed, wipClosed, why: why.join("; ") };
}

export function taskMarks(t: PlanTask): { held: boolean; waits: string | null; repair: boolean; flake: boolean } {
  const labels = t.labels.map((l) => l.toLowerCase());
  const held = labels.includes("hold") || labels.includes("blocked");
  const waitLabel = labels.find((l) => ["waiting", "needs-owner", "owner", "pipeline", "accepted", "merge-ready"].includes(l));
  const waits = waitLabel
    ? `waits (${waitLabel})`
    : /[[(]\s*(?:on hold|hold|blocked|waiting)/i.test(t.title)
      ? "held in its title"
      : t.state === "submitted" && t.verdict === "accept"
        ? "accepted, waits for its merge"
        : null;
  const repair = (t.state === "submitted" && t.verdict === "reject") || (t.state === "open" && labels.includes("repair"));
  const flake = labels.includes("flake") || /^flake:/i.test(t.title);
  return { held, waits, repair, flake };
}

// How long a plan left standing waits before its n-th repeat wake.
export function standingRepeatMin(n: number): number {
  return Math.min(240, 30 * 2 ** Math.max(0, n - 1));
}

export function durationWords(ms: number): string {
  const m = Math.max(0, Math.round(ms / MIN));
  if (m < 60) return `${m} min`;
  return `${Math.floor(m / 60)} h${m % 60 ? ` ${m % 60} min` : ""}`;
}

const STATE_WORDS: Record<string, string> = {
  idle: "Ready",
  done: "Done",
  error: "Error",
  limited: "Limited",
  working: "Working",
  permission: "Needs approval",
  input: "Needs an answer",
  starting: "Starting",
};
const cut = (s: string, n: number) => (s.length > n ? `${s.slice(0, n - 1)}…` : s);
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export interface QueenState {
  state: string;
  turnStart?: number;
  lastOutput?: number;
  sending?: boolean;
  compacting?: boolean;
  inboxWaiting?: number;
}

export interface PaceDeps {
  now(): number;
  tickMin(): number;
  conwip(): ConwipSettings;
  conversations(): Array<{ id: string; title: string }>;
  queen(conv: string): QueenState | null;
  sessions(conv: string): PaceSession[];
  slots(conv: string): { usage: number; share: number; free: number; global: number; total: number };
  // The shared tasks of the app's projects; null while the task board is
  // not known.
  tasks(): PlanTask[] | null;
  inScope(conv: string, t: PlanTask): boolean;
  // Its plan scope; null when it has none.
  scope(conv: string): PaceScope | null;
  projects(): PaceProject[];
  // The Masterplan conversation (the person titled it so).
  masterplan(conv: string): boolean;
  // Whether an agent of a provider other than these is set up.
  otherProvider(limited: string[]): boolean;
  // Reads the cloud state of the projects a scope names (every project
  // when it names none) again, ahead of a check.
  refresh?(projects: string[]): void;
  hold(conv: string): string | null;
  queued(conv: string, t: PlanTask): boolean;
  wake(conv: string, text: string): void;
  interrupt(conv: string): void;
  logbook(kind: string, fields: Record<string, unknown>): void;
  save(memory: PaceMemory): void;
}

export interface PaceMemory {
  scoped: string[];
  asked: Record<string, { n: number; at: number }>;
  held: Record<string, Record<string, { at: number; n: number; keys: string[] }>>;
  empty: Record<string, { key: string; n: number; at: number }>;
  unmatchable: Record<string, string>;
  seen: Record<string, Record<string, { at: number; n: number; states: Record<string, string> }>>;
  conwip: { closed: boolean };
}

const emptyMemory = (): PaceMemory => ({
  scoped: [],
  asked: {},
  held: {},
  empty: {},
  unmatchable: {},
  seen: {},
  conwip: { closed: false },
});
const same = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase();
const HOUR = 60 * MIN;
const SCOPE_UNSET =
  "Your plan scope is not set, so no plan item counts for you: set it now with cloud_budget (action scope: the title prefixes or task numbers of your own Masterplan items, not a whole project another conversation shares), then start your next plan item in a free slot. On hold on purpose (no plan items until a date or a decision)? Then set cloud_budget action hold instead (hold: { reason, until: ISO date }): the tick stops asking and wakes you only for your own sessions; mail and the person still reach you.";
const PLAN_EMPTY =
  "Your plan scope has no open tasks (none open, in review or orphaned): turn your next Masterplan items into shared tasks (cloud_propose_task, titles with your scope prefix) and start them in a free slot. Your chapter done, or waiting on purpose until a date or a decision? Set cloud_budget action hold (hold: { reason, until: ISO date }) and the tick stops asking.";

export type Outcome = "unknown" | "hung" | "idle" | "deferred" | "repeat" | "woke";

const HUNG_MS = 20 * MIN;
const FINGERPRINTS_KEPT = 32;

function keepNewest<T extends { at: number }>(m: Record<string, T>): Record<string, T> {
  const entries = Object.entries(m).sort((a, b) => b[1].at - a[1].at);
  return Object.fromEntries(entries.slice(0, FINGERPRINTS_KEPT));
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => !!v && typeof v === "object" && !Array.isArray(v);
const entriesOf = (v: unknown): Array<[string, Obj]> => (isObj(v) ? Object.entries(v).filter((e): e is [string, Obj] => isObj(e[1])) : []);

// One conversation's entries with a count of at least 1 and a numeric time;
// counts capped at `max`, times in the future cut to now.
function countsOf<T>(v: unknown, max: number, now: number, rest: (e: Obj) => T): Record<string, T & { n: number; at: number }> {
  const out: Record<string, T & { n: number; at: number }> = {};
  for (const [k, e] of entriesOf(v))
    if (typeof e.n === "number" && e.n >= 1 && typeof e.at === "number" && Number.isFinite(e.at))
      out[k] = { ...rest(e), n: Math.min(max, e.n), at: Math.min(now, e.at) };
  return out;
}

function fingerprintsOf<T>(v: unknown, now: number, rest: (e: Obj) => T) {
  return Object.fromEntries(entriesOf(v).map(([conv, fps]) => [conv, keepNewest(countsOf(fps, 999, now, rest))]));
}

const stringsOf = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

// The stored pace memory, checked entry by entry: a bad entry is dropped
// without touching the others.
export function paceMemoryOf(m: unknown, now: number): PaceMemory {
  const o = isObj(m) ? m : {};
  const unmatchable: Record<string, string> = {};
  if (isObj(o.unmatchable)) for (const [c, v] of Object.entries(o.unmatchable)) if (typeof v === "string") unmatchable[c] = v;
  return {
    scoped: stringsOf(o.scoped),
    asked: countsOf(o.asked, 64, now, () => ({})),
    held: fingerprintsOf(o.held, now, (e) => ({ keys: stringsOf(e.keys).slice(0, 200) })),
    empty: countsOf(o.empty, 64, now, (e) => ({ key: typeof e.key === "string" ? e.key : "" })),
    unmatchable,
    seen: fingerprintsOf(o.seen, now, (e) => ({
      states: Object.fromEntries(
        Object.entries(isObj(e.states) ? e.states : {}).filter((x): x is [string, string] => typeof x[1] === "string"),
      ),
    })),
    conwip: { closed: isObj(o.conwip) && o.conwip.closed === true },
  };
}

// The pace memory as the workspace stores it: the maps that only sometimes
// hold something are left out while empty, and the gate only while open.
export function paceMemoryDoc(m: PaceMemory): Obj {
  const doc: Obj = { scoped: m.scoped, asked: m.asked, held: m.held };
  if (Object.keys(m.empty).length) doc.empty = m.empty;
  if (Object.keys(m.unmatchable).length) doc.unmatchable = m.unmatchable;
  if (Object.keys(m.seen).length) doc.seen = m.seen;
  if (m.conwip.closed) doc.conwip = { closed: true };
  return doc;
}

export class Pacemaker {
  memory: PaceMemory = emptyMemory();
  // The sets of limits each conversation was told about.
  private limitsTold = new Map<string, string>();
  private due = new Map<string, number>();
  private busySince = new Map<string, number>();
  private lastWake = new Map<string, number>();
  private lastWhy = new Map<string, string>();
  // The due time each conversation's projects were last read again for.
  private refreshedFor = new Map<string, number>();

  constructor(private readonly d: PaceDeps) {}

  load(m: unknown): void {
    this.memory = paceMemoryOf(m, this.d.now());
  }

  dueAt(conv: string): number | null {
    return this.due.get(conv) ?? null;
  }

  // One pass of the minute loop: forget gone conversations, spread new
  // ones over the period, and check each one that is due.
  loop(): void {
    const now = this.d.now();
    const convs = this.d.conversations();
    const ids = new Set(convs.map((c) => c.id));
    let forgot = false;
    const m = this.memory;
    for (const map of [m.held, m.seen, m.asked, m.empty, m.unmatchable] as Array<Record<string, unknown>>)
      for (const k of Object.keys(map))
        if (!ids.has(k)) {
          delete map[k];
          forgot = true;
        }
    if (m.scoped.some((k) => !ids.has(k))) {
      m.scoped = m.scoped.filter((k) => ids.has(k));
      forgot = true;
    }
    if (forgot) this.d.save(this.memory);
    const fresh = convs.filter((c) => !this.due.has(c.id));
    fresh.forEach((c, i) => this.due.set(c.id, Math.round(now + (this.d.tickMin() * MIN * (i + 1)) / (fresh.length + 1))));
    for (const c of convs) {
      const due = this.due.get(c.id) ?? Infinity;
      const scope = due - now <= MIN ? this.d.scope(c.id) : null;
      if (scope && this.refreshedFor.get(c.id) !== due) {
        this.refreshedFor.set(c.id, due);
        this.d.refresh?.(scope.projects);
      }
      if (due <= now) this.tick(c.id);
    }
  }

  tick(conv: string): Outcome {
    const now = this.d.now();
    const c = this.d.conversations().find((x) => x.id === conv);
    if (!c) return "unknown";
    const period = this.d.tickMin() * MIN;
    const q = this.d.queen(conv);
    const next = (ms: number) => this.due.set(conv, now + ms);

    // A conversation busy for 20 minutes without a new turn or output is
    // interrupted and checked again shortly.
    const running = !!q && (q.state === "working" || q.state === "starting" || !!q.sending || !!q.compacting);
    if (running) {
      let since = this.busySince.get(conv) ?? now;
      since = Math.max(since, q!.turnStart ?? 0, q!.lastOutput ?? 0);
      this.busySince.set(conv, since);
      if (now - since >= HUNG_MS) {
        this.d.interrupt(conv);
        this.busySince.set(conv, now);
        this.d.logbook("pacemaker.hung", {
          conv,
          by: "Pacemaker",
          summary: `${c.title}: busy ${durationWords(now - since)} without a new turn or output; interrupted and resumed`,
        });
        next(2 * MIN);
        return "hung";
      }
    } else this.busySince.delete(conv);
    const busy = running || (!!q && (q.state === "permission" || q.state === "input" || (q.inboxWaiting ?? 0) > 0));

    const view = this.planView(conv, now);
    const logNoWake = (why: string) => {
      if (this.lastWhy.get(conv) === why) return;
      this.lastWhy.set(conv, why);
      this.d.logbook("pacemaker.tick", { conv, by: "Pacemaker", summary: `${c.title}: no wake: ${why}; ${view.summaryTail}` });
    };
    const mem = this.memory;
    const quiet = this.scopeMemory(conv, view, now);
    if (quiet) {
      next(period);
      logNoWake(quiet);
      return "idle";
    }
    const projectsKey = view.scope ? JSON.stringify(view.scope.projects) : "";

    if (!view.reasons.length) {
      if (this.memory.seen[conv]) {
        delete this.memory.seen[conv];
        this.d.save(this.memory);
      }
      next(period);
      const hold = this.d.hold(conv);
      logNoWake(hold ? `${hold}; woken only by mail, the person or its own sessions` : "nothing actionable");
      return "idle";
    }
    const woken = this.lastWake.get(conv);
    const uncollected = view.wantLook.filter((s) => !s.parked && (s.state === "idle" || s.state === "done") && now - s.since >= 30 * MIN);
    const uncollectedCount = woken === undefined || now - woken >= 30 * MIN ? uncollected.length : 0;
    if (busy && !uncollectedCount) {
      next(2 * MIN);
      logNoWake("it is busy");
      return "deferred";
    }
    if (woken !== undefined && now - woken < 10 * MIN) {
      this.due.set(conv, woken + 10 * MIN);
      logNoWake("woken less than 10 min ago");
      return "deferred";
    }

    const reasons = [...view.reasons];
    const standing =
      !view.wantLook.length && !view.orphans.length && !!view.fingerprint && reasons.every((r) => /^(start|review|repair|flake):/.test(r));
    const keys = view.sessions.map((s) => s.key);
    if (standing) {
      const held = (this.memory.held[conv] ??= {});
      const before = held[view.fingerprint];
      if (before) {
        const newSession = keys.some((k) => !before.keys.includes(k));
        const wait = newSession ? 30 * MIN : standingRepeatMin(before.n) * MIN;
        if (now - before.at < wait) {
          this.due.set(conv, Math.min(before.at + wait, now + period));
          logNoWake(
            newSession
              ? "nothing new since the last tick"
              : `plan items left standing in free slots; idle re-wake ${durationWords(before.at + wait - now)} from now`,
          );
          return "repeat";
        }
        reasons.push(`idle:${before.n}`);
      }
    } else {
      const seen = (this.memory.seen[conv] ??= {});
      for (const [fp, e] of Object.entries(seen))
        if (view.sessions.some((s) => e.states[s.key] !== undefined && e.states[s.key] !== s.state)) delete seen[fp];
      const before = seen[view.fingerprint];
      // Parked sessions wait for the person: asking about them backs off.
      const parkedOnly =
        view.wantLook.length > 0 && view.wantLook.every((s) => s.parked) && reasons.every((r) => /^(sessions|scope|plan):/.test(r));
      const wait = before && parkedOnly ? 60 * MIN * 2 ** (Math.min(before.n, 3) - 1) : 30 * MIN;
      if (before && !uncollectedCount && now - before.at < wait) {
        this.due.set(conv, Math.min(before.at + wait, now + period));
        logNoWake("nothing new since the last tick");
        return "repeat";
      }
    }
    if (uncollectedCount) reasons.push(`uncollected:${uncollectedCount}`);

    this.d.wake(conv, this.message(conv, c.title, view, reasons, uncollected.slice(0, uncollectedCount), now));
    if (reasons.includes("scope:unset")) mem.asked[conv] = { n: Math.min(64, (mem.asked[conv]?.n ?? 0) + 1), at: now };
    if (reasons.includes("plan:empty")) {
      const before = mem.empty[conv];
      mem.empty[conv] = { key: view.planKey, n: Math.min(64, (before?.key === view.planKey ? before.n : 0) + 1), at: now };
    }
    if (reasons.includes("scope:unmatchable")) mem.unmatchable[conv] = projectsKey;
    this.lastWake.set(conv, now);
    this.lastWhy.delete(conv);
    if (standing) {
      const held = this.memory.held[conv]!;
      const n = Math.min(999, (held[view.fingerprint]?.n ?? 0) + 1);
      held[view.fingerprint] = { at: now, n, keys: keys.slice(0, 200) };
      this.memory.held[conv] = keepNewest(held);
    } else {
      const seen = this.memory.seen[conv]!;
      seen[view.fingerprint] = {
        at: now,
        n: (seen[view.fingerprint]?.n ?? 0) + 1,
        states: Object.fromEntries(view.sessions.map((s) => [s.key, s.state])),
      };
      this.memory.seen[conv] = keepNewest(seen);
    }
    this.d.save(this.memory);
    next(period);
    this.d.logbook("pacemaker.tick", { conv, by: "Pacemaker", summary: `${c.title}: woke: ${reasons.join(", ")}; ${view.summaryTail}` });
    return "woke";
  }

  // What the conversation was asked about its scope before: an empty plan
  // is asked about twice, then ever more rarely; an unmatchable scope once;
  // a missing scope twice, then ever more rarely. Gives the why of a check
  // that wakes no one for that, else null (and drops the reasons said
  // often enough from the view).
  private scopeMemory(conv: string, view: ReturnType<Pacemaker["planView"]>, now: number): string | null {
    const mem = this.memory;
    let remembered = false;
    const emptyAsk = mem.empty[conv];
    if (emptyAsk && (view.open.length || !view.scope || view.hold || emptyAsk.key !== view.planKey)) {
      delete mem.empty[conv];
      remembered = true;
    }
    let dropped: string | null = null;
    const drop = (reason: string, why: string) => {
      view.reasons.splice(view.reasons.indexOf(reason), 1);
      dropped = why;
    };
    const asked = mem.empty[conv];
    if (
      view.reasons.includes("plan:empty") &&
      asked &&
      asked.n >= 2 &&
      now - asked.at < Math.min(24 * HOUR, 240 * MIN * 2 ** (asked.n - 2))
    )
      drop("plan:empty", "no open task in its plan scope; asked enough for now");
    const projectsKey = view.scope ? JSON.stringify(view.scope.projects) : "";
    if (mem.unmatchable[conv] !== undefined && mem.unmatchable[conv] !== projectsKey && !view.unmatchable.length) {
      delete mem.unmatchable[conv];
      remembered = true;
    }
    if (view.reasons.includes("scope:unmatchable") && mem.unmatchable[conv] === projectsKey)
      drop("scope:unmatchable", "its plan scope cannot match; asked once");
    // Having a scope clears the asks; losing it starts them at two.
    if (view.scope) {
      if (!mem.scoped.includes(conv)) mem.scoped.push(conv);
      delete mem.asked[conv];
      remembered = true;
    } else if (view.hold) {
      if (mem.asked[conv]) {
        delete mem.asked[conv];
        remembered = true;
      }
    } else if (mem.scoped.includes(conv) && !mem.asked[conv]) {
      mem.asked[conv] = { n: 2, at: 0 };
      remembered = true;
    }
    if (remembered) this.d.save(mem);
    const scopeAsk = mem.asked[conv];
    if (
      view.reasons.length === 1 &&
      view.reasons[0] === "scope:unset" &&
      scopeAsk &&
      scopeAsk.n >= 2 &&
      now - scopeAsk.at < Math.min(24 * HOUR, HOUR * 2 ** (scopeAsk.n - 2))
    )
      return "no plan scope; asked enough for now";
    return dropped && !view.reasons.length ? dropped : null;
  }

  private planView(conv: string, now: number) {
    const sessions = this.d.sessions(conv);
    const slots = this.d.slots(conv);
    const hold = this.d.hold(conv);
    const all = this.d.tasks();
    const inScope = hold || !all ? [] : all.filter((t) => this.d.inScope(conv, t));
    inScope.sort((a, b) => Number(b.priority === "high") - Number(a.priority === "high") || a.number - b.number);
    const gate = conwipGate(all, this.d.conwip(), this.memory.conwip.closed, now);
    if (gate.wipClosed !== this.memory.conwip.closed) {
      this.memory.conwip.closed = gate.wipClosed;
      this.d.save(this.memory);
    }
    const wantLook = sessions.filter(
      (s) =>
        !s.limited && (["idle", "done", "error", "limited"].includes(s.state) || (s.state === "working" && now - s.since >= 120 * MIN)),
    );
    const orphans = inScope.filter((t) => t.state === "claimed" && !t.live);
    const blocked: Array<{ t: PlanTask; why: string }> = [];
    const startable = (list: PlanTask[], coder = false) =>
      list.filter((t) => {
        const m = taskMarks(t);
        const why =
          m.waits ??
          (this.d.queued(conv, t)
            ? "queued to start (start queue)"
            : coder && gate.closed
              ? "new coders held by the WIP cap (CONWIP)"
              : null);
        if (why) blocked.push({ t, why });
        return !why;
      });
    const open = inScope.filter((t) => t.state === "open" && !t.live && !taskMarks(t).held);
    const submitted = inScope.filter((t) => t.state === "submitted" && !t.live && !taskMarks(t).held);
    const repair = startable([...open, ...submitted].filter((t) => taskMarks(t).repair));
    const flake = startable(open.filter((t) => !taskMarks(t).repair && taskMarks(t).flake));
    const coders = startable(
      open.filter((t) => !taskMarks(t).repair && !taskMarks(t).flake),
      true,
    );
    const toReview = startable(submitted.filter((t) => !taskMarks(t).repair));
    const review = toReview.filter((t) => !t.authoredHere);
    const elsewhere = toReview.filter((t) => t.authoredHere);
    let free = slots.free;
    const give = (n: number) => {
      const g = Math.min(free, n);
      free -= g;
      return g;
    };
    const got = {
      repair: give(repair.length),
      review: give(review.length),
      flake: give(flake.length),
      start: gate.closed ? 0 : give(coders.length),
    };
    const reasons: string[] = [];
    if (wantLook.length) reasons.push(`sessions:${wantLook.length}`);
    if (orphans.length) reasons.push(`orphans:${orphans.length}`);
    if (got.repair) reasons.push(`repair:${got.repair}`);
    if (got.start) reasons.push(`start:${got.start}`);
    if (got.review) reasons.push(`review:${got.review}`);
    if (got.flake) reasons.push(`flake:${got.flake}`);
    if (elsewhere.length) reasons.push(`review-elsewhere:${elsewhere.length}`);
    // Its plan scope: not set, naming projects no shared task can match,
    // or matching no task that is left to do.
    const scope = this.d.scope(conv);
    const projects = this.d.projects();
    const projectOf = (name: string) => projects.find((p) => same(p.name, name) || same(p.root, name));
    const unmatchable = scope ? scope.projects.filter((n) => projectOf(n)?.shared === false || !projectOf(n)) : [];
    const exemptAlways = conv === "cloud" || this.d.masterplan(conv);
    if (
      slots.free > 0 &&
      !scope &&
      !hold &&
      (all ?? []).some((t) => t.state === "open" && !t.live && !taskMarks(t).held) &&
      !(exemptAlways && !this.memory.scoped.includes(conv))
    )
      reasons.push("scope:unset");
    if (unmatchable.length) reasons.push("scope:unmatchable");
    const matchable = scope ? scope.projects.filter((n) => !unmatchable.includes(n)) : [];
    const tasksKnown = scope && scope.projects.length ? matchable.every((n) => projectOf(n)?.tasksKnown === true) : !!all;
    if (
      slots.free > 0 &&
      scope &&
      all &&
      tasksKnown &&
      !hold &&
      !(scope.projects.length && !matchable.length) &&
      !inScope.some(
        (t) => ["open", "submitted", "proposed"].includes(t.state) || (t.state === "claimed" && !t.live) || taskMarks(t).held,
      ) &&
      !exemptAlways
    )
      reasons.push("plan:empty");
    const planKey = `${scope?.json ?? "null"}|${inScope
      .map((t) => `${t.root}#${t.number}:${t.state}`)
      .sort()
      .join(",")}`;
    const ref = (t: PlanTask) => `${t.root}#${t.number}`;
    const fp = [
      ...wantLook.map((s) => `s:${s.key}:${s.state}`),
      ...orphans.map((t) => `o:${ref(t)}`),
      ...(got.repair ? repair.slice(0, 5).map((t) => `p:${ref(t)}`) : []),
      ...(got.start ? coders.slice(0, 5).map((t) => `n:${ref(t)}`) : []),
      ...(got.review ? review.slice(0, 5).map((t) => `r:${ref(t)}`) : []),
      ...(got.flake ? flake.slice(0, 5).map((t) => `f:${ref(t)}`) : []),
      ...elsewhere.slice(0, 5).map((t) => `e:${ref(t)}@${t.updated}`),
    ].sort();
    const parked = sessions.filter((s) => s.parked).length;
    const summaryTail =
      `${plural(sessions.length, "session", "sessions")} (${wantLook.length} want a look${parked ? `, ${parked} parked` : ""}), ${plural(slots.free, "free slot", "free slots")}` +
      `${hold ? `, ${hold}` : ""}${!all ? ", plan items unknown" : !scope ? ", no plan scope" : ""}${gate.closed && coders.length ? ", new coders held (CONWIP)" : ""}`;
    return {
      sessions,
      slots,
      hold,
      gate,
      wantLook,
      orphans,
      repair,
      coders,
      review,
      flake,
      elsewhere,
      blocked,
      got,
      reasons,
      fingerprint: fp.join("|"),
      summaryTail,
      tasksKnown: !!all,
      open,
      scope,
      unmatchable,
      planKey,
    };
  }

  private message(
    conv: string,
    title: string,
    v: ReturnType<Pacemaker["planView"]>,
    reasons: string[],
    uncollected: PaceSession[],
    now: number,
  ): string {
    const parts: string[] = [];
    if (v.wantLook.length) parts.push(`${v.wantLook.length} ${v.wantLook.length === 1 ? "session wants" : "sessions want"} a look`);
    if (v.orphans.length) parts.push(plural(v.orphans.length, "orphaned item", "orphaned items"));
    if (v.got.repair) parts.push(plural(v.got.repair, "result to repair", "results to repair"));
    if (v.got.review) parts.push(plural(v.got.review, "result a reviewer can start on", "results a reviewer can start on"));
    if (v.got.flake) parts.push(plural(v.got.flake, "flaky check to fix", "flaky checks to fix"));
    if (v.got.start) parts.push(plural(v.got.start, "open item to start", "open items to start"));
    if (v.elsewhere.length)
      parts.push(
        plural(v.elsewhere.length, "result to hand to a reviewer on another computer", "results to hand to a reviewer on another computer"),
      );
    if (reasons.some((r) => r.startsWith("scope:") || r === "plan:empty")) parts.push("your plan scope needs you");
    const lines = [
      `- **Plan tick** (“${cut(title, 40)}”, every ${this.d.tickMin()} min): ${parts.join(", ") || "something here is actionable now"}.`,
    ];
    lines.push(
      `Slots: ${v.slots.usage} of ${v.slots.share} in use, ${v.slots.free} free (all conversations: ${v.slots.global} of ${v.slots.total}).`,
    );
    if (v.sessions.length) {
      const want = new Set(v.wantLook.map((s) => s.key));
      const row = (s: PaceSession) =>
        `${cut(s.name, 40)}${s.role ? ` (${s.role})` : ""} ${STATE_WORDS[s.state] ?? s.state}${s.parked ? " (parked)" : ""}${s.limited ? " (limited)" : ""} ${durationWords(now - s.since)}${want.has(s.key) ? " *" : ""}`;
      const more = v.sessions.length > 10 ? `; +${v.sessions.length - 10} more` : "";
      lines.push(`Your sessions (* wants a look): ${v.sessions.slice(0, 10).map(row).join("; ")}${more}.`);
    } else lines.push("Your sessions: none running.");
    const limited = v.sessions.filter((s) => s.limited);
    if (limited.length) {
      const shown = limited.map((s) => {
        const about = [s.limitProvider, s.limitUntil !== undefined ? `in ${durationWords(s.limitUntil - now)}` : ""].filter(Boolean);
        return `${s.name}${about.length ? ` (${about.join(", ")})` : ""}`;
      });
      let line = `Limited (their plan's limit, no slot held, each continues by itself): ${shown.join("; ")}.`;
      const set = limited
        .map((s) => `${s.key}@${s.limitUntil ?? ""}`)
        .sort()
        .join("|");
      if (this.limitsTold.get(conv) !== set) {
        this.limitsTold.set(conv, set);
        const providers = [...new Set(limited.map((s) => s.limitProvider).filter((p): p is string => !!p))];
        const resets = limited.map((s) => s.limitUntil).filter((t): t is number => t !== undefined);
        if (this.d.otherProvider(providers) || !resets.length)
          line +=
            " Do not wait on them: start other work on an agent of another provider; a start on a limited provider is refused until its reset.";
        else {
          const at = new Date(Math.min(...resets));
          const hhmm = `${String(at.getHours()).padStart(2, "0")}:${String(at.getMinutes()).padStart(2, "0")}`;
          line += ` No agent of another provider is set up: wait until ${hhmm}; a start on a limited provider is refused until its reset.`;
        }
      }
      lines.push(line);
    }
    if (uncollected.length)
      lines.push(
        `Finished and not collected for over 30 min: ${uncollected.map((s) => `${s.name} (${STATE_WORDS[s.state] ?? s.state} ${durationWords(now - s.since)})`).join("; ")}. Review its result and close or reuse the session.`,
      );
    const task = (t: PlanTask) => `#${t.number} ${cut(t.title, 90)} (${cut(t.project, 40)}${t.priority === "high" ? ", high" : ""})`;
    const list = (ts: PlanTask[]) => ts.slice(0, 5).map(task).join("; ");
    if (v.orphans.length) lines.push(`Orphaned (claimed, no live worker): ${list(v.orphans)}.`);
    if (v.got.repair) lines.push(`Repair first (rejected or labelled repair; back to its coder, or a fresh one): ${list(v.repair)}.`);
    if (v.got.review) lines.push(`Submitted, no reviewer on it: ${list(v.review)}.`);
    if (v.got.flake)
      lines.push(
        `Flaky checks to fix (from the flake register; a fix task is titled “flake: <id>”, and once it lands the entry leaves the register): ${list(v.flake)}.`,
      );
    if (v.got.start) lines.push(`Next open items: ${list(v.coders)}.`);
    if (v.gate.closed) {
      const { low } = conwipLimits(this.d.conwip());
      lines.push(
        `New coders held (CONWIP): ${v.gate.why}. Fill free slots with repair, review and flake work; new coders start again once WIP is down to ${low} and no review is older than ${this.d.conwip().reviewAgeMin} min.`,
      );
    }
    if (v.elsewhere.length)
      lines.push(
        `Submitted from this computer, so no reviewer here may verify it (same-host verify is refused, issue 261): ${list(v.elsewhere)}. Hand each to a reviewer on another computer (message that computer's Orchestrator); once handed, label it waiting and the tick leaves it out.`,
      );
    if (v.blocked.length)
      lines.push(
        `Not startable now (left out, no action): ${v.blocked
          .slice(0, 5)
          .map((b) => `#${b.t.number} ${b.why}`)
          .join("; ")}${v.blocked.length > 5 ? `; +${v.blocked.length - 5} more` : ""}.`,
      );
    if (reasons.includes("scope:unset")) lines.push(SCOPE_UNSET);
    if (v.hold) lines.push(`You are ${v.hold}: plan items are left out; cloud_budget action hold with hold: null ends it.`);
    else if (v.scope && !v.tasksKnown) lines.push("Plan items: unknown (Ondrel on this computer did not answer).");
    if (reasons.includes("scope:unmatchable"))
      lines.push(
        `Your plan scope names ${v.unmatchable.map((p) => `“${p}”`).join(", ")}, which is not a project shared with a vault here, so no shared task can ever match it: fix your scope now with cloud_budget action scope (the name of a shared project from cloud_tasks, or no projects and only your title prefixes or task numbers).`,
      );
    if (reasons.includes("plan:empty")) lines.push(PLAN_EMPTY);
    const idle = reasons.find((r) => r.startsWith("idle:"));
    if (idle)
      lines.push(
        `Idle (${idle}): ${v.slots.free} free ${v.slots.free === 1 ? "slot" : "slots"} and the plan items above stand, and you started nothing since the last tick. Fill your free slots with the next plan item now (start the next open item, or a reviewer on a submitted one). An item you cannot or should not start: label its task hold or blocked with a one-sentence reason, and the tick leaves it out.`,
      );
    lines.push(
      "Act on what is listed (review or close finished sessions, restart or reassign orphans, start the next item in a free slot), then stop. Owner decisions stay with the person; never bypass consent.",
    );
    if (!idle)
      lines.push(
        "Nothing here needs you now (you leave these items standing on purpose)? Answer in one line and stop: record no decision for “no action”, and rewrite your hand-off only when its content changed. An item you hold on purpose: label its task hold or blocked, and the tick leaves it out.",
      );
    return lines.join("\n  ");
  }
}

// Whether a task is one of a plan scope's items: of a project it names
// (any when it names none), and with a label, a title prefix or a number
// it names (every task of those projects when it names none of them).
export function planScopeMatches(
  scope: { projects?: string[]; labels?: string[]; prefixes?: string[]; tasks?: number[] },
  t: PlanTask,
): boolean {
  const projects = scope.projects ?? [];
  if (projects.length && !projects.some((p) => same(p, t.project) || same(p, t.root))) return false;
  const labels = scope.labels ?? [];
  const prefixes = scope.prefixes ?? [];
  const numbers = scope.tasks ?? [];
  if (!labels.length && !prefixes.length && !numbers.length) return true;
  const title = t.title.trim().toLowerCase();
  return (
    t.labels.some((l) => labels.some((x) => same(x, l))) ||
    prefixes.some((p) => p.trim() && title.startsWith(p.trim().toLowerCase())) ||
    numbers.includes(t.number)
  );
}

// The hold a conversation is under, as the tick words it: its own hold in
// force, else "scheduled checks off" while the person has not turned its
// checks on; null when it is not held.
export function holdText(o: { hold: { reason?: string; until?: string } | null; on: boolean }): string | null {
  if (o.hold) return `on hold${o.hold.until ? ` until ${o.hold.until}` : ""}${o.hold.reason ? ` (${o.hold.reason})` : ""}`;
  return o.on ? null : "on hold (scheduled checks off)";
}

// What interrupting a hung conversation takes from the page.
export interface HungPorts {
  cancel(id: string): Promise<unknown>;
  type(id: string, text: string): Promise<unknown>;
  frozen(host: string, id: string): Promise<boolean>;
  later(fn: () => void, ms: number): void;
}

// Interrupts her hung session and gives her what waited for her 1.5 s
// later: her ACP agent's turn is cancelled; on a host, tmux there sends
// Escape only when her screen has stood still, and nothing follows when it
// moved; here Escape goes into her terminal.
export function interruptHung(s: Record<string, unknown> | null, flush: () => void, p: HungPorts): void {
  if (!s) return;
  const id = typeof s.id === "string" ? s.id : "";
  const host = typeof s.host === "string" && s.host !== "local" ? s.host : "";
  const deliver = () => p.later(flush, 1500);
  if (s.acp === true) {
    void p.cancel(id).catch(() => undefined);
    return deliver();
  }
  if (host) {
    void p.frozen(host, id).then(
      (frozen) => frozen && deliver(),
      () => undefined,
    );
    return;
  }
  void p.type(id, "\x1b").catch(() => undefined);
  deliver();
}
