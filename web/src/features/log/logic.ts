// The Log view's pure logic: one sentence per logbook event, the sections
// they fall in, the day's source line, the day bar's dates and the
// memory cache's rule. Nothing here touches the page.

export interface LogbookEvent {
  t: number;
  kind: string;
  session?: string;
  key?: string;
  project?: string;
  folder?: string;
  to?: string;
  state?: string;
  tool?: string;
  by?: string;
  round?: string;
  conv?: string;
  summary?: string;
  count?: number;
  pid?: number;
  members?: { session: string; outcome: string }[];
}

// What is not asked for is null (or left out).
export interface LogbookQuery {
  since?: number | null;
  until?: number | null;
  project?: string | null;
  session?: string | null;
  query?: string | null;
  limit?: number | null;
  kind?: string | null;
  conv?: string | null;
  notConv?: string | null;
}

export interface QueryResult {
  events: LogbookEvent[];
  total: number;
  shown: number;
}

export interface Fact {
  key?: string;
  text?: string;
  updated?: string;
  category?: string;
}

export interface LogbookMemory {
  ok: boolean | null;
  reason: string | null;
  episodes: Fact[];
  procedures: Fact[];
  gotchas: Fact[];
}

export type Section = "you" | "blocked" | "reached";
export type Lead = "needs" | "blocked" | "pass" | "working" | "fail";

export interface Statement {
  section: Section;
  text: string;
  time: string;
  lead: Lead;
  open?: string;
  recorded?: boolean;
  live?: boolean;
  // Shared tasks the sentence links to.
  links?: { task: number; label: string }[];
  // The session the sentence is about (its key, else its name), for
  // keeping only the last "finished" and "asked" sentence of a session.
  who?: string;
}

const DEFAULT_LEAD: Record<Section, Lead> = { you: "needs", blocked: "blocked", reached: "pass" };

// A summary as the person reads it: product words plain, one line, at most
// 240 characters, first letter upper case.
export function cleanSummary(text: string): string {
  let s = text;
  s = s.replace(/ondrel cloud/gi, "Ondrel");
  s = s.replace(/\bThis Mac\b/g, "This computer").replace(/\bthis Mac\b/g, "this computer");
  s = s.replace(/[\s,]*excl\. VAT/gi, "");
  s = s.replace(/\bRovur\b/g, "Orchestrator");
  s = s
    .replace(/\bvarlo\b/gi, "team")
    .replace(/\bretries\b/gi, "tries")
    .replace(/\bretry\b/gi, "try again");
  s = s.replace(/\bengines?\b/gi, "Ondrel");
  s = s.replace(/\bcloud_[a-z_]+\b/g, "a tool");
  s = s.replace(/\bOndrel(?:\s+Ondrel\b)+/g, "Ondrel");
  s = s.replace(/\s+/g, " ").trim();
  const chars = Array.from(s);
  if (chars.length > 240) s = chars.slice(0, 239).join("") + "\u2026";
  return s ? s.charAt(0).toUpperCase() + s.slice(1) : s;
}

function lastPart(path: string): string {
  const parts = path.split("/").filter(Boolean);
  return parts.length ? parts[parts.length - 1]! : path;
}

export function hhmm(t: number): string {
  const d = new Date(t);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

const BUS_REACHED = new Set([
  "pipeline.merged",
  "bus.merge",
  "bus.install",
  "task.fused",
  "task.separate",
  "queen.executed",
  "queen.action",
  "agent.action",
  "app.updated",
  "app.rolled_back",
]);

function stoppedKind(kind: string): boolean {
  return /[._](refused|dropped|failed|held)$/.test(kind) || kind.endsWith("update_conflict");
}

// The sentence of one event, or none for kinds the view does not tell.
export function statementOf(ev: LogbookEvent): Statement | null {
  const who = ev.session?.trim() || "A session";
  const where = ev.project ? ` in ${lastPart(ev.project)}` : "";
  const said = ev.summary ? cleanSummary(ev.summary) : "";
  const time = hhmm(ev.t);
  const make = (section: Section, text: string, lead?: Lead): Statement => ({
    section,
    text,
    time,
    lead: lead ?? DEFAULT_LEAD[section],
    recorded: true,
    who: ev.key || ev.session || undefined,
    ...(ev.key ? { open: ev.key } : {}),
  });
  switch (ev.kind) {
    case "session.started":
      return make("reached", `${who} ${ev.state === "Resumed" ? "resumed" : "started"}${where}`, "working");
    case "session.finished":
      return make("reached", `${who} finished its work${where}`);
    case "session.asked":
      return make("you", `${who} waited for your answer${where}`);
    case "session.failed":
      return make("blocked", `${who} stopped with an error${where}`, "fail");
    case "session.limited":
      return make("blocked", `${who} reached its usage limit${where}`);
    case "session.ended":
      return make("reached", `${who} ended${where}`);
    case "session.closed":
      return make("reached", `${who} was closed${where}`);
    case "round.done": {
      const head = ev.folder ? `The sessions in ${ev.folder} finished` : "A group of sessions finished";
      return make("reached", said ? `${head}: ${said}` : head);
    }
    case "cloud.refused":
      return make("blocked", "A session tried to use an Orchestrator tool and was refused");
    case "message.dropped":
      return make(
        "blocked",
        ev.session?.trim()
          ? `A message to ${who} from an unverified sender was stopped`
          : "A message from an unverified sender was stopped",
      );
  }
  if (stoppedKind(ev.kind)) return make("blocked", said || `${who} was stopped`);
  if (BUS_REACHED.has(ev.kind)) {
    // No summary, no sentence; one that cleans to nothing is counted as left out.
    if (!ev.summary) return null;
    return make("reached", ev.kind.startsWith("bus.") && ev.by ? `${ev.by}: ${said}` : said);
  }
  return null;
}

// A day's sentences in time order; only the last "finished" and "asked"
// sentence of each session stays, and `open` only for open sessions.
export function statementsOfDay(events: LogbookEvent[], isOpen: (key: string) => boolean): Statement[] {
  const sorted = [...events].sort((a, b) => a.t - b.t);
  const out: (Statement & { kind: string })[] = [];
  for (const ev of sorted) {
    const s = statementOf(ev);
    if (!s) continue;
    if (s.open && !isOpen(s.open)) delete s.open;
    out.push({ ...s, kind: ev.kind });
  }
  const lastOf = new Map<string, number>();
  out.forEach((s, i) => {
    if ((s.kind === "session.finished" || s.kind === "session.asked") && s.who) lastOf.set(`${s.kind}|${s.who}`, i);
  });
  return out
    .filter((s, i) => !((s.kind === "session.finished" || s.kind === "session.asked") && s.who) || lastOf.get(`${s.kind}|${s.who}`) === i)
    .map(({ kind: _kind, ...s }) => s);
}

export function provenance(total: number, shown: number): string {
  let text = "This computer's activity log: agent sessions and what was stopped.";
  const k = total - shown;
  if (k > 0) text += ` The ${k} earliest ${k === 1 ? "entry" : "entries"} of this day ${k === 1 ? "is" : "are"} not shown.`;
  return text;
}

export function leftOutLine(n: number): string {
  return n === 1 ? "1 sentence left out: it links no record." : `${n} sentences left out: they link no record.`;
}

// ---- days (local time)

export function dayKey(d: Date): string {
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

export function dayStart(day: string): number {
  const [y, m, d] = day.split("-").map(Number);
  return new Date(y!, m! - 1, d!).getTime();
}

export function nextDay(day: string): string {
  const [y, m, d] = day.split("-").map(Number);
  return dayKey(new Date(y!, m! - 1, d! + 1));
}

// The day before: the day of the shown day's start minus 12 hours, so a
// day of 23 or 25 hours still lands on the day before.
export function previousDay(day: string): string {
  return dayKey(new Date(dayStart(day) - 12 * 3_600_000));
}

export function longDay(day: string): string {
  return new Date(dayStart(day)).toLocaleDateString("en-US", { weekday: "long", day: "numeric", month: "long" });
}

export function waitingTime(ms: number): string {
  const min = Math.floor(ms / 60_000);
  if (min < 1) return "just now";
  if (min < 60) return `waiting ${min} min`;
  const h = Math.floor(min / 60);
  if (h < 48) return `waiting ${h} h`;
  return `waiting ${Math.floor(h / 24)} d`;
}

// The episode of a day: the first whose key (else "updated") names it.
export function episodeOfDay(memory: LogbookMemory | null, day: string): { fact: Fact; time: string | null } | null {
  if (!memory || memory.ok !== true) return null;
  for (const fact of memory.episodes) {
    const fromKey = /\d{4}-\d{2}-\d{2}/.exec(fact.key ?? "")?.[0];
    const updated = fact.updated ? Date.parse(fact.updated) : NaN;
    const factDay = fromKey ?? (Number.isNaN(updated) ? null : dayKey(new Date(updated)));
    if (factDay === day) return { fact, time: Number.isNaN(updated) ? null : hhmm(updated) };
  }
  return null;
}

// ---- the memory cache: one call per five minutes unless forced

export class MemoryCache {
  private cache: LogbookMemory | null = null;
  private fetchedAt = -Infinity;
  constructor(
    private readonly fetch: (force: boolean) => Promise<LogbookMemory>,
    private readonly now: () => number = Date.now,
  ) {}

  get current(): LogbookMemory | null {
    return this.cache;
  }

  stale(): boolean {
    return this.now() - this.fetchedAt >= 5 * 60_000;
  }

  async read(force: boolean): Promise<LogbookMemory | null> {
    if (!force && this.cache && !this.stale()) return this.cache;
    this.fetchedAt = this.now();
    try {
      this.cache = await this.fetch(force);
    } catch {
      // A failed read keeps the last good answer.
    }
    this.fetchedAt = this.now();
    return this.cache;
  }
}

// ---- the navigation's line: today's count and the age of the last episode

export function episodeLabel(memory: LogbookMemory | null, now: Date): string {
  if (!memory || memory.ok !== true) return "";
  const first = memory.episodes[0];
  if (!first?.updated) return "No episode yet";
  const t = Date.parse(first.updated);
  if (Number.isNaN(t)) return "Last episode";
  const day = dayKey(new Date(t));
  const today = dayKey(now);
  if (day === today) return `Episode ${hhmm(t)}`;
  if (day === previousDay(today)) return "Last episode Yesterday";
  return `Last episode ${new Date(t).toLocaleDateString("en-US", { weekday: "short", day: "numeric", month: "short" })}`;
}

export function navLine(n: number, episode: string): string {
  const parts = [n >= 0 ? `${n} event${n === 1 ? "" : "s"}` : "", episode].filter(Boolean);
  return parts.length ? parts.join(" · ") : "Nothing logged yet";
}
