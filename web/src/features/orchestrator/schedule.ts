// The reminder schedule: triggers that fire at a time or on an event of the
// page and hand a line to an Orchestrator conversation (and, for the
// person's reminders, a desktop notification). Kept on this computer as
// schedule.json. Pure of the page: the clock, the store and the delivery
// come in through `ScheduleDeps`, so time can be driven in tests.
import { inQuietHours as quietAt, minuteOfDay, readQuiet, type QuietHours } from "../../core/notify";
import { headlineCut } from "../../core/text";

export type TriggerTime =
  | { kind: "once"; at: string }
  | { kind: "daily"; time: string }
  | { kind: "weekly"; day: number; time: string }
  | { kind: "interval"; ms: number; start: string };

export interface TriggerEvent {
  event: string;
  session?: string;
  folder?: string;
  repeat: boolean;
}

export interface Trigger {
  id: string;
  key?: string;
  owner: string;
  for: "queen" | "person";
  text: string;
  when?: TriggerTime;
  on?: TriggerEvent;
  session?: string;
  conversation: string;
  created: string;
  fires: number;
  run?: unknown;
  paused?: true;
  last?: unknown;
  next?: string;
  fired?: string;
  done?: true;
  tries?: number;
}

export type NewTrigger = Pick<Trigger, "owner" | "text"> &
  Partial<Pick<Trigger, "key" | "when" | "on" | "session" | "conversation" | "run" | "paused">> & { for?: string };

export const EVENTS = ["session.done", "session.asks", "session.fails", "folder.done", "note.merge", "note.install", "app.front"];
export const MAIN_CONVERSATION = "cloud";
const MIN_INTERVAL = 900_000;
const MAX_INTERVAL = 31_622_400_000;
const DAY = 86_400_000;
const LATE_MS = 120_000;
const KEEP_DONE_MS = 7 * DAY;
const DELIVERY_TRIES = 3;
const SAVE_DELAY_MS = 300;

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const DAYS_EN = ["sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"];
const DAYS_DE = ["sonntag", "montag", "dienstag", "mittwoch", "donnerstag", "freitag", "samstag"];
const pad = (n: number) => String(n).padStart(2, "0");

export function shortTime(t: number): string {
  const d = new Date(t);
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// ------------------------------------------------------------------ times

const TIME_OK = /^([01]\d|2[0-3]):([0-5]\d)$/;

function atLocalTime(base: number, time: string): Date {
  const m = TIME_OK.exec(time)!;
  const d = new Date(base);
  d.setHours(Number(m[1]), Number(m[2]), 0, 0);
  return d;
}

export function nextFireTime(when: TriggerTime, now: number): number | null {
  switch (when.kind) {
    case "once": {
      const t = Date.parse(when.at);
      return Number.isFinite(t) ? t : null;
    }
    case "interval": {
      const start = Date.parse(when.start);
      if (!Number.isFinite(start) || !(when.ms >= MIN_INTERVAL && when.ms <= MAX_INTERVAL)) return null;
      if (start > now) return start;
      const periods = Math.floor((now - start) / when.ms);
      if (when.ms % DAY === 0) {
        // Whole days move by the calendar, so the local time stays put
        // across daylight-saving changes.
        const days = when.ms / DAY;
        const d = new Date(start);
        d.setDate(d.getDate() + days * Math.max(0, periods - 1));
        while (d.getTime() <= now) d.setDate(d.getDate() + days);
        return d.getTime();
      }
      return start + (periods + 1) * when.ms;
    }
    case "daily":
    case "weekly": {
      if (typeof when.time !== "string" || !TIME_OK.test(when.time)) return null;
      const d = atLocalTime(now, when.time);
      if (when.kind === "daily") {
        if (d.getTime() <= now) d.setDate(d.getDate() + 1);
        return d.getTime();
      }
      if (!Number.isInteger(when.day) || when.day < 0 || when.day > 6) return null;
      d.setDate(d.getDate() + ((when.day - d.getDay() + 7) % 7));
      if (d.getTime() <= now) d.setDate(d.getDate() + 7);
      return d.getTime();
    }
  }
  return null;
}

const L = "\\p{L}\\p{N}_";
const word = (w: string) => new RegExp(`(?<![${L}])${w}(?![${L}])`, "iu");

function timeOfDay(at: string): string | null {
  for (const m of at.matchAll(new RegExp(`(?<![${L}])(\\d{1,2})[:.](\\d{2})(?![${L}])`, "gu"))) {
    const h = Number(m[1]);
    const min = Number(m[2]);
    if (h <= 23 && min <= 59) return `${pad(h)}:${pad(min)}`;
  }
  return null;
}

// The earliest weekday (Sunday first) named in English or German.
function weekdayIn(text: string): number | null {
  for (let i = 0; i < 7; i++) if (word(DAYS_EN[i]!).test(text) || word(DAYS_DE[i]!).test(text)) return i;
  return null;
}

const NUMBER = "(\\d+(?:[.,]\\d+)?)";
const num = (s: string) => Number(s.replace(",", "."));

function readOnce(at: string, now: number): TriggerTime {
  if (/^\d{4}-\d{2}-\d{2}/.test(at)) {
    const t = Date.parse(at);
    if (!Number.isFinite(t)) throw new Error(`"${at}" is not a valid ISO time.`);
    return { kind: "once", at: new Date(t).toISOString() };
  }
  const lower = at.toLowerCase();
  const rel = new RegExp(
    `^in\\s+${NUMBER}\\s*(m|min|mins|minute|minutes|minuten|h|hr|hrs|hour|hours|std|stunde|stunden|d|day|days|tag|tage|tagen)$`,
    "i",
  ).exec(lower);
  if (rel) {
    const unit = rel[2]![0];
    const span = num(rel[1]!) * (unit === "m" ? 60_000 : unit === "h" || unit === "s" ? 3600_000 : DAY);
    return { kind: "once", at: new Date(now + span).toISOString() };
  }
  const time = timeOfDay(lower);
  const day = weekdayIn(lower);
  const named = word("tomorrow").test(lower) || word("morgen").test(lower) || word("today").test(lower) || word("heute").test(lower);
  if (!time && day === null && !named)
    throw new Error(`Cannot read the time "${at}". Use ISO 8601, "in 20 min", "tomorrow 09:00", "monday 09:00" or "HH:MM".`);
  const d = atLocalTime(now, time ?? "09:00");
  if (/(?:^|\s)übermorgen/.test(lower)) d.setDate(d.getDate() + 2);
  else if (word("tomorrow").test(lower) || word("morgen").test(lower)) d.setDate(d.getDate() + 1);
  else if (day !== null) {
    d.setDate(d.getDate() + ((day - d.getDay() + 7) % 7));
    if (d.getTime() <= now) d.setDate(d.getDate() + 7);
  } else if (!word("today").test(lower) && !word("heute").test(lower) && d.getTime() <= now) d.setDate(d.getDate() + 1);
  if (d.getTime() <= now) throw new Error(`${shortTime(d.getTime())} has already passed.`);
  return { kind: "once", at: d.toISOString() };
}

export function readReminderTime(atRaw: string | undefined, everyRaw: string | undefined, now: number): TriggerTime {
  const at = (atRaw ?? "").trim();
  const every = (everyRaw ?? "").trim();
  const lowerEvery = every.toLowerCase();
  if (every) {
    const iv = new RegExp(`^(?:every\\s+)?${NUMBER}\\s*(m|min|mins|minute|minutes|h|hr|hrs|hour|hours|d|day|days)$`, "i").exec(lowerEvery);
    if (iv) {
      const unit = iv[2]![0];
      const ms = Math.round(num(iv[1]!) * (unit === "m" ? 60_000 : unit === "h" ? 3600_000 : DAY));
      if (ms < MIN_INTERVAL) throw new Error(`every is at least 15m, not "${every}".`);
      if (ms > MAX_INTERVAL) throw new Error(`every is at most 366d, not "${every}". For a reminder further out, give only at.`);
      const start = at ? Date.parse((readOnce(at, now) as { at: string }).at) : now + ms;
      return { kind: "interval", ms, start: new Date(start).toISOString() };
    }
    let kind: "daily" | "weekly" | "week" | null = null;
    let day: number | null = null;
    if (["day", "daily", "every day", "tag", "täglich"].includes(lowerEvery)) kind = "daily";
    else if (["week", "weekly", "woche"].includes(lowerEvery)) kind = "week";
    else {
      const i = DAYS_EN.indexOf(lowerEvery) >= 0 ? DAYS_EN.indexOf(lowerEvery) : DAYS_DE.indexOf(lowerEvery);
      const prefix = /^\p{L}{3,}$/u.test(lowerEvery) ? DAYS_EN.findIndex((d) => d.startsWith(lowerEvery.slice(0, 3))) : -1;
      day = i >= 0 ? i : prefix >= 0 ? prefix : null;
      if (day !== null) kind = "weekly";
    }
    if (!kind) throw new Error(`every is "day", a weekday or an interval like 30m, 2h or 1d, not "${every}".`);
    if (!at) throw new Error("Give at (a time) or on (an event).");
    const time = timeOfDay(at.toLowerCase()) ?? "09:00";
    if (kind === "daily") return { kind: "daily", time };
    if (kind === "weekly") return { kind: "weekly", day: day!, time };
    return { kind: "weekly", day: weekdayIn(at.toLowerCase()) ?? new Date(now).getDay(), time };
  }
  return readOnce(at, now);
}

// ------------------------------------------------------------------ texts

export interface Names {
  session(stored: string): string | null;
  folder(id: string): string | null;
}

const UUID = /^(?:ext:)?[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

function periodText(ms: number): string {
  if (ms % DAY === 0) return `${ms / DAY}d`;
  if (ms % 3600_000 === 0) return `${ms / 3600_000}h`;
  return `${Math.round(ms / 60_000)}m`;
}

export function whenText(t: Trigger, names: Names, now: number): string {
  if (t.on) {
    const s = t.on.session ? (names.session(t.on.session) ?? (UUID.test(t.on.session) ? "a session" : t.on.session)) : "a session";
    const f = t.on.folder ? (names.folder(t.on.folder) ?? "a folder") : "a folder";
    const base: Record<string, string> = {
      "session.done": `When ${s} finishes`,
      "session.asks": `When ${s} asks`,
      "session.fails": `When ${s} fails`,
      "folder.done": `When ${f} is done`,
      "note.merge": "On the next merge",
      "note.install": "On the next install",
      "app.front": "When you come back",
    };
    return `${base[t.on.event] ?? t.on.event}${t.on.repeat ? " · every time" : ""}`;
  }
  const w = t.when!;
  if (w.kind === "daily") return `Daily ${w.time}`;
  if (w.kind === "weekly") return `${DAYS_EN[w.day]!.slice(0, 3).replace(/^./, (c) => c.toUpperCase())} ${w.time} · weekly`;
  if (w.kind === "interval") return `Every ${periodText(w.ms)}${t.next ? ` · next ${shortTime(Date.parse(t.next))}` : ""}`;
  const at = Date.parse(t.next ?? w.at);
  const d = new Date(at);
  const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  const today = new Date(now);
  const tomorrow = new Date(now);
  tomorrow.setDate(tomorrow.getDate() + 1);
  const sameDay = (x: Date, y: Date) => x.toDateString() === y.toDateString();
  if (sameDay(d, today)) return `Today ${hm}`;
  if (sameDay(d, tomorrow)) return `Tomorrow ${hm}`;
  return `${DAYS_EN[d.getDay()]!.slice(0, 3).replace(/^./, (c) => c.toUpperCase())} ${d.getDate()} ${MONTHS[d.getMonth()]} ${hm}`;
}

// ------------------------------------------------------------------ the schedule

export interface Router {
  // `about`: the session whose event fired the line, when one did.
  wake(conversation: string, line: string, about?: string): boolean;
  conversationOf(session: string | undefined): string | null;
  resolve(text: string): string | null;
}

export interface ScheduleDeps {
  save(json: string): Promise<unknown>;
  load(): Promise<string>;
  now(): number;
  setTimeout(fn: () => void, ms: number): void;
  onChanged(): void;
  wakeMain(line: string): void;
  notifyPerson(text: string): void;
  warn(tag: string, error: unknown): void;
  randomHex6(): string;
}

export interface EventContext {
  session?: { key: string; name: string; claudeId?: string };
  folder?: { id: string; name: string };
  text?: string;
}

// A bus message, as the scan for merge and install notes reads it.
export interface BusNote {
  t: number;
  from: string;
  text: string;
}

// Whole words, any case: "merged", "merge done", "merge is done"; the
// same for install.
const MERGE_NOTE = /(?<![\p{L}\p{N}_])(?:merged|merge\s+(?:is\s+)?done)(?![\p{L}\p{N}_])/iu;
const INSTALL_NOTE = /(?<![\p{L}\p{N}_])(?:installed|install\s+(?:is\s+)?done)(?![\p{L}\p{N}_])/iu;

export const WEEKLY_CLEANUP: NewTrigger = {
  key: "consolidation.weekly",
  owner: "consolidation",
  for: "queen",
  when: { kind: "weekly", day: 0, time: "18:00" },
  conversation: MAIN_CONVERSATION,
  text: "Weekly clean-up: merge duplicates, mark outdated, bring contradictions to the person. In your folder and in each project worked on this week: `ondrel knowledge dedupe --json --project-root <dir>` (then `--apply` for clear duplicates), `ondrel knowledge outdated --json --project-root <dir>` and `ondrel knowledge stale --json --project-root <dir>` (verify or mark what is outdated), `ondrel knowledge conflicts --json --project-root <dir>` (never resolve these yourself: show both sides to the person). Report in short what you merged, marked and what needs the person.",
};

export class Schedule {
  triggers: Trigger[] = [];
  cancelledKeys: string[] = [];
  private isLoaded = false;
  // A stored schedule that could not be read is never overwritten.
  private loadFailed = false;
  private savePending = false;
  private router: Router | null = null;
  private hooks = new Map<string, (t: Trigger) => string>();
  // The time of the newest bus message seen, null before the first scan.
  private busSeen: number | null = null;

  constructor(private readonly d: ScheduleDeps) {}

  loaded(): boolean {
    return this.isLoaded;
  }

  async load(): Promise<void> {
    // Reminders set while the stored ones were still being read are kept,
    // after them: the caller was told they are set.
    const early = this.triggers;
    let stored: Trigger[] = [];
    try {
      const text = await this.d.load();
      if (text.trim()) {
        const doc = JSON.parse(text) as { triggers?: unknown; cancelledKeys?: unknown };
        const list = Array.isArray(doc.triggers) ? (doc.triggers as Trigger[]) : [];
        stored = list
          .filter((t) => t && typeof t === "object")
          .map((t) => ({
            ...t,
            conversation: typeof t.conversation === "string" && t.conversation.trim() ? t.conversation : MAIN_CONVERSATION,
          }));
        this.cancelledKeys = Array.isArray(doc.cancelledKeys) ? doc.cancelledKeys.filter((k): k is string => typeof k === "string") : [];
      }
    } catch (e) {
      this.loadFailed = true;
      stored = [];
      this.cancelledKeys = [];
      this.d.warn("schedule", e);
    }
    const kept = early.filter((e) => !stored.some((s) => s.id === e.id || (e.key !== undefined && s.key === e.key)));
    this.triggers = [...stored, ...kept];
    this.isLoaded = true;
    if (kept.length) this.changed();
  }

  route(r: Router): void {
    this.router = r;
  }

  onFire(owner: string, hook: (t: Trigger) => string): void {
    this.hooks.set(owner, hook);
  }

  stored(): string {
    return JSON.stringify({ v: 1, triggers: this.triggers, cancelledKeys: this.cancelledKeys });
  }

  register(n: NewTrigger): Trigger {
    return this.add(n, true);
  }

  // A default made here is saved like any other change, so the file holds
  // it from the first start on.
  ensure(n: NewTrigger): Trigger | null {
    if (n.key && this.cancelledKeys.includes(n.key)) return null;
    return this.triggers.find((t) => t.key === n.key) ?? this.add(n, true);
  }

  private add(n: NewTrigger, save: boolean): Trigger {
    const now = this.d.now();
    // A text with nothing left after the cut ("**", or "---" above the real
    // line) counts as empty: set anyway, the caller would be told it is set
    // while what it asked to be reminded of is gone.
    const text = headlineCut((n.text ?? "").trim(), 1000);
    if (!text) throw new Error("A reminder needs a text.");
    if (!n.owner) throw new Error("A reminder needs an owner.");
    if (!!n.when === !!n.on) throw new Error("Give exactly one of a time (at) or an event (on).");
    if (n.on && !EVENTS.includes(n.on.event)) throw new Error(`Unknown event "${n.on.event}". One of: ${EVENTS.join(", ")}.`);
    const next = n.when ? nextFireTime(n.when, now) : null;
    if (n.when && next === null) throw new Error("That time is not valid.");
    const old = n.key ? this.triggers.find((t) => t.key === n.key) : undefined;
    const t: Trigger = {
      id: old?.id ?? `r-${this.d.randomHex6()}`,
      ...(n.key ? { key: n.key } : {}),
      owner: n.owner,
      for: n.for === "person" ? "person" : "queen",
      text,
      ...(n.when ? { when: n.when } : {}),
      ...(n.on
        ? {
            on: {
              event: n.on.event,
              ...(n.on.session ? { session: n.on.session } : {}),
              ...(n.on.folder ? { folder: n.on.folder } : {}),
              repeat: n.on.repeat === true,
            },
          }
        : {}),
      ...(n.session ? { session: n.session } : {}),
      conversation: n.conversation?.trim() || MAIN_CONVERSATION,
      created: old?.created ?? new Date(now).toISOString(),
      fires: old?.fires ?? 0,
      ...(n.run !== undefined ? { run: n.run } : {}),
      ...((n.paused ?? old?.paused) ? { paused: true as const } : {}),
      ...(old?.last !== undefined ? { last: old.last } : {}),
      ...(next !== null ? { next: new Date(next).toISOString() } : {}),
    };
    // The store's own limits (500 triggers, 1 MiB) are the save's to
    // refuse: a reminder set past them still fires in this run.
    this.triggers = old ? this.triggers.map((x) => (x === old ? t : x)) : [...this.triggers, t];
    this.cancelledKeys = this.cancelledKeys.filter((k) => k !== n.key);
    if (save) this.changed();
    else this.d.onChanged();
    return t;
  }

  private find(idOrKey: string): Trigger | undefined {
    const k = idOrKey.trim();
    return k ? this.triggers.find((t) => t.id === k || t.key === k) : undefined;
  }

  cancel(idOrKey: string): boolean {
    const t = this.find(idOrKey);
    if (!t) return false;
    this.triggers = this.triggers.filter((x) => x !== t);
    if (t.key && !this.cancelledKeys.includes(t.key)) this.cancelledKeys.push(t.key);
    this.changed();
    return true;
  }

  // Puts a whole trigger back (an undone cancel, say), in place of any with
  // its id or key; its key is no longer a cancelled one.
  restore(t: Trigger): void {
    this.triggers = [...this.triggers.filter((x) => x.id !== t.id && !(t.key && x.key === t.key)), structuredClone(t)];
    if (t.key) this.cancelledKeys = this.cancelledKeys.filter((k) => k !== t.key);
    this.changed();
  }

  // Pauses a trigger, or lets it go on: a repeating time trigger that is
  // not done is due next from now. False when there is no such trigger.
  setPaused(idOrKey: string, paused: boolean): boolean {
    const t = this.find(idOrKey);
    if (!t) return false;
    if (paused) t.paused = true;
    else {
      delete t.paused;
      if (t.when && t.when.kind !== "once" && !t.done) {
        const next = nextFireTime(t.when, this.d.now());
        if (next !== null) t.next = new Date(next).toISOString();
      }
    }
    this.changed();
    return true;
  }

  // Keeps its owner's record of the last run: the error cut to 300
  // characters, and the sessions it ran in (the record's own list, else the
  // earlier one's; texts only, its own session last, at most 50).
  setLast(idOrKey: string, record: Record<string, unknown>): boolean {
    const t = this.find(idOrKey);
    if (!t) return false;
    const before = t.last && typeof t.last === "object" ? (t.last as Record<string, unknown>).sessions : undefined;
    const given = Array.isArray(record.sessions) ? record.sessions : Array.isArray(before) ? before : [];
    const own = typeof record.session === "string" ? record.session : undefined;
    const sessions = [...given.filter((x): x is string => typeof x === "string" && x !== own), ...(own ? [own] : [])].slice(-50);
    t.last = {
      ...record,
      ...(typeof record.error === "string" ? { error: headlineCut(record.error, 300) } : {}),
      sessions,
    };
    this.changed();
    return true;
  }

  list(all = false, owner?: string): Trigger[] {
    const now = this.d.now();
    return this.triggers
      .filter((t) => (all ? !t.done || now - Date.parse(t.fired ?? t.created) <= KEEP_DONE_MS : !t.done) && (!owner || t.owner === owner))
      .map((t, i) => ({ t, i, n: t.next ? Date.parse(t.next) : Number.POSITIVE_INFINITY }))
      .sort((a, b) => a.n - b.n || a.i - b.i)
      .map((x) => x.t);
  }

  tick(): void {
    if (!this.isLoaded) return;
    const now = this.d.now();
    for (const t of [...this.triggers]) {
      if (t.done || t.paused || !t.when || !t.next) continue;
      const due = Date.parse(t.next);
      if (!(due <= now)) continue;
      try {
        this.fire(t, undefined, now - due > LATE_MS ? shortTime(due) : undefined);
      } catch (e) {
        this.d.warn(`schedule trigger ${t.id}`, e);
      }
    }
    const before = this.triggers.length;
    this.triggers = this.triggers.filter((t) => !t.done || now - Date.parse(t.fired ?? t.created) <= KEEP_DONE_MS);
    if (this.triggers.length !== before) this.changed();
  }

  emit(event: string, ctx: EventContext): void {
    if (!this.isLoaded) return;
    const same = (a: string | undefined, b: string) => !!a && a.toLowerCase() === b.toLowerCase();
    for (const t of [...this.triggers]) {
      if (t.done || t.paused || !t.on || t.on.event !== event) continue;
      if (t.on.session) {
        const s = ctx.session;
        if (!s || !(same(s.key, t.on.session) || same(s.name, t.on.session) || same(s.claudeId, t.on.session))) continue;
      }
      if (t.on.folder) {
        const f = ctx.folder;
        if (!f || !(same(f.id, t.on.folder) || same(f.name, t.on.folder))) continue;
      }
      try {
        this.fire(t, ctx.text, undefined, ctx.session?.key);
      } catch (e) {
        this.d.warn(`schedule trigger ${t.id}`, e);
      }
    }
  }

  // Merge and install notes on the bus: a message newer than the newest
  // one seen raises note.merge or note.install (or both). The first scan
  // only takes the newest time, so what was on the bus before stays quiet.
  scanBus(messages: ReadonlyArray<BusNote>): void {
    if (!messages.length) return;
    const newest = Math.max(...messages.map((m) => m.t));
    const mark = this.busSeen;
    this.busSeen = mark === null ? newest : Math.max(mark, newest);
    if (mark === null) return;
    for (const m of [...messages].filter((x) => x.t > mark).sort((a, b) => a.t - b.t)) {
      const reason = `${m.from}: “${headlineCut(m.text, 120)}”`;
      if (MERGE_NOTE.test(m.text)) this.emit("note.merge", { text: reason });
      if (INSTALL_NOTE.test(m.text)) this.emit("note.install", { text: reason });
    }
  }

  reminderLine(t: Trigger, reason?: string, late?: string): string {
    return `- **Reminder ${t.id}** (set ${shortTime(Date.parse(t.created))}${t.for === "person" ? ", for the person" : ""}${late ? `, late — was due ${late}` : ""}): ${t.text}${reason ? ` — because ${reason}` : ""}`;
  }

  private fire(t: Trigger, reason?: string, late?: string, about?: string): void {
    let text = t.text;
    const hook = this.hooks.get(t.owner);
    if (hook)
      try {
        text = hook(t);
      } catch (e) {
        this.d.warn(`schedule hook ${t.owner}`, e);
      }
    if (text) {
      const line = this.reminderLine({ ...t, text }, reason, late);
      try {
        let conv = t.conversation || MAIN_CONVERSATION;
        try {
          conv = this.router?.resolve(conv) ?? conv;
        } catch {
          // An unknown conversation keeps the stored id.
        }
        const taken = this.router ? this.router.wake(conv, line, about) : false;
        if (!taken) this.d.wakeMain(this.router && conv !== MAIN_CONVERSATION ? `${line} (from a closed conversation)` : line);
      } catch (e) {
        this.d.warn(`schedule delivery ${t.id}`, e);
        if (t.when?.kind === "once") {
          t.tries = (t.tries ?? 0) + 1;
          if (t.tries < DELIVERY_TRIES) {
            this.changed();
            return;
          }
        }
      }
      if (t.for === "person")
        try {
          this.d.notifyPerson(text);
        } catch (e) {
          this.d.warn(`schedule notification ${t.id}`, e);
        }
    }
    const now = this.d.now();
    delete t.tries;
    t.fired = new Date(now).toISOString();
    t.fires = (t.fires ?? 0) + 1;
    if (t.when && t.when.kind !== "once") {
      const next = nextFireTime(t.when, now);
      if (next === null) {
        this.d.warn(`schedule trigger ${t.id}`, "no valid next time; switched off");
        t.done = true;
        delete t.next;
      } else t.next = new Date(next).toISOString();
    } else if (t.when || !t.on?.repeat) {
      t.done = true;
      delete t.next;
    }
    this.changed();
  }

  private changed(): void {
    this.d.onChanged();
    if (!this.isLoaded || this.loadFailed || this.savePending) return;
    this.savePending = true;
    this.d.setTimeout(() => {
      this.savePending = false;
      this.d.save(this.stored()).catch((e) => this.d.warn("schedule", e));
    }, SAVE_DELAY_MS);
  }
}

// The conversation a reminder goes to: one given by id or title, else the
// caller's own, else the main one.
export function pickReminderConversation(
  text: string,
  callerConversation: string | null,
  conversations: Array<{ id: string; title: string; archived?: boolean }>,
): string {
  const want = text.trim();
  if (!want) return callerConversation ?? MAIN_CONVERSATION;
  const byId = conversations.find((c) => c.id === want);
  if (byId) return byId.id;
  const titled = conversations.filter((c) => !c.archived && c.title.toLowerCase() === want.toLowerCase());
  if (titled.some((c) => c.id === MAIN_CONVERSATION)) return MAIN_CONVERSATION;
  if (titled.length > 1)
    throw new Error(`Several open conversations are called "${want}": give the id (${titled.map((c) => c.id).join(", ")}).`);
  if (titled.length === 1) return titled[0]!.id;
  if (["cloud", "general"].includes(want.toLowerCase())) return MAIN_CONVERSATION;
  throw new Error(`No Rovur conversation "${want}". Give its id or title, or leave conversation out for this one.`);
}

// ------------------------------------------------------------------ quiet hours

export function quietSetting(v: unknown): QuietHours {
  return readQuiet(v);
}

export function inQuietHours(q: QuietHours, now: number): boolean {
  return quietAt(q, minuteOfDay(now));
}

// Person notifications held through quiet hours go out as one.
export function heldNotification(texts: string[]): { title: string; body: string } | null {
  if (!texts.length) return null;
  return { title: texts.length === 1 ? "Reminder" : `${texts.length} reminders`, body: headlineCut(texts.join(" · "), 180) };
}
