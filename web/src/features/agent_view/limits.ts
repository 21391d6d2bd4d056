// Usage limits per session: when the provider stopped it, when it can go
// on, and whether it continues by itself then. Kept in local storage.

export const STORAGE_KEY = "cloud.limits.v1";
const MINUTE = 60_000;
const REHIT_MS = 15 * MINUTE;
const LADDER_MS = [1, 5, 15, 60].map((m) => m * MINUTE);
const MARGIN_MS = MINUTE;
const NO_RESET_WAIT_MS = 60 * MINUTE;
const KEEP_MS = 7 * 24 * 60 * MINUTE;
const DAY = 24 * 60 * MINUTE;

export interface LimitRecord {
  key: string;
  provider: string;
  message: string;
  at: number;
  resetsAt?: number;
  armed: boolean;
  ended?: boolean;
  hits?: number;
  backoffMs?: number;
}

interface ResumeMark {
  at: number;
  hits: number;
}

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

const PROVIDER_NAMES: Record<string, string> = {
  anthropic: "Anthropic",
  openai: "OpenAI",
  google: "Google",
  github: "GitHub",
  xai: "xAI",
  openrouter: "OpenRouter",
  cursor: "Cursor",
  opencode: "OpenCode",
  custom: "Custom",
};

export function providerName(id: string): string {
  if (!id) return "Unknown";
  return PROVIDER_NAMES[id] ?? id[0]!.toUpperCase() + id.slice(1);
}

// The provider a session's model tells, else its agent's.
export function providerOf(model: string | undefined, agent: string): string {
  const m = (model ?? "").toLowerCase();
  if (m) {
    if (m.includes("/")) return "openrouter";
    if (m.startsWith("claude")) return "anthropic";
    if (m.startsWith("gpt") || /^o\d/.test(m) || m.startsWith("codex") || m.startsWith("chatgpt")) return "openai";
    if (m.startsWith("gemini")) return "google";
    if (m.startsWith("grok")) return "xai";
  }
  return { claude: "anthropic", codex: "openai", gemini: "google", copilot: "github" }[agent] ?? agent;
}

export function dueAt(r: LimitRecord): number {
  const wait = r.resetsAt !== undefined ? r.resetsAt + MARGIN_MS : r.at + (r.backoffMs ?? NO_RESET_WAIT_MS);
  return Math.max(wait, r.at + (r.backoffMs ?? MINUTE));
}

// ------------------------------------------------------------------ reset times

const LEAD = "(?:resets?|try again|available again)";
const ZONE = "(?:\\s*\\(([^)]+)\\))?";
const MONTHS = ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"];
const DAYS = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"];

function validZone(zone: string | undefined): string | undefined {
  if (!zone) return undefined;
  try {
    new Intl.DateTimeFormat("en-US", { timeZone: zone.trim() });
    return zone.trim();
  } catch {
    return undefined;
  }
}

// The wall-clock fields of an instant in a zone (local time without one).
function fieldsAt(t: number, zone: string | undefined): { y: number; mo: number; d: number; wd: number } {
  if (!zone) {
    const dt = new Date(t);
    return { y: dt.getFullYear(), mo: dt.getMonth(), d: dt.getDate(), wd: dt.getDay() };
  }
  const parts = new Intl.DateTimeFormat("en-US", {
    timeZone: zone,
    year: "numeric",
    month: "numeric",
    day: "numeric",
    weekday: "short",
  }).formatToParts(t);
  const get = (k: string) => parts.find((p) => p.type === k)?.value ?? "";
  return {
    y: Number(get("year")),
    mo: Number(get("month")) - 1,
    d: Number(get("day")),
    wd: DAYS.indexOf(get("weekday").toLowerCase().slice(0, 3)),
  };
}

function zoneOffset(t: number, zone: string): number {
  const parts = new Intl.DateTimeFormat("en-US", {
    timeZone: zone,
    hourCycle: "h23",
    year: "numeric",
    month: "numeric",
    day: "numeric",
    hour: "numeric",
    minute: "numeric",
    second: "numeric",
  }).formatToParts(t);
  const get = (k: string) => Number(parts.find((p) => p.type === k)?.value ?? 0);
  return Date.UTC(get("year"), get("month") - 1, get("day"), get("hour"), get("minute"), get("second")) - Math.floor(t / 1000) * 1000;
}

// The instant of a wall-clock time in a zone (local time without one).
function instant(y: number, mo: number, d: number, h: number, mi: number, zone: string | undefined): number {
  if (!zone) return new Date(y, mo, d, h, mi).getTime();
  const guess = Date.UTC(y, mo, d, h, mi);
  let t = guess - zoneOffset(guess, zone);
  t = guess - zoneOffset(t, zone);
  return t;
}

function hour24(h: number, ampm: string | undefined): number | null {
  const ap = ampm?.replace(/\./g, "").toLowerCase();
  if (ap) {
    if (h < 1 || h > 12) return null;
    return (h % 12) + (ap === "pm" ? 12 : 0);
  }
  return h <= 23 ? h : null;
}

function daysIn(y: number, mo: number): number {
  return new Date(Date.UTC(y, mo + 1, 0)).getUTCDate();
}

// The reset time a limit message names, or none.
export function readResetTime(message: string, now: number): number | undefined {
  const text = message.replace(/\s+/g, " ");
  const stamp = /\|(\d{10}|\d{13})\b/i.exec(text);
  if (stamp) return stamp[1]!.length === 10 ? Number(stamp[1]) * 1000 : Number(stamp[1]);

  const rel = new RegExp(`${LEAD}\\s+in\\s+((?:\\d+\\s*(?:d|days?|h|hrs?|hours?|m|mins?|minutes?)\\b\\s*(?:and\\s*)?)+)`, "i").exec(text);
  if (rel) {
    let ms = 0;
    for (const m of rel[1]!.matchAll(/(\d+)\s*([a-z]+)/gi)) {
      const unit = m[2]!.toLowerCase()[0];
      ms += Number(m[1]) * (unit === "d" ? DAY : unit === "h" ? 60 * MINUTE : MINUTE);
    }
    return ms > 0 ? now + ms : undefined;
  }

  const date = new RegExp(
    `${LEAD}\\s+(?:on\\s+)?(${MONTHS.join("|")})[a-z]*\\.?\\s+(\\d{1,2})\\b(?:,?\\s*(?:at\\s+)?(\\d{1,2})(?::(\\d{2}))?\\s*(am|pm)?)?${ZONE}`,
    "i",
  ).exec(text);
  if (date) {
    const mo = MONTHS.indexOf(date[1]!.toLowerCase());
    const day = Number(date[2]);
    const mi = date[4] ? Number(date[4]) : 0;
    if (mi > 59) return undefined;
    const h = date[3] ? hour24(Number(date[3]), date[5]) : 0;
    if (h === null || day < 1 || day > 31) return undefined;
    const zone = validZone(date[6]);
    const year = fieldsAt(now, zone).y;
    for (let y = year; y < year + 5; y++) {
      if (day > daysIn(y, mo)) continue;
      const t = instant(y, mo, day, h, mi, zone);
      if (t > now) return t;
    }
    return undefined;
  }

  const weekday = new RegExp(
    `${LEAD}\\s+(?:on\\s+)?(${DAYS.join("|")})[a-z]*\\.?,?\\s+(?:at\\s+)?(\\d{1,2})(?::(\\d{2}))?\\s*(am|pm|a\\.m\\.|p\\.m\\.)?${ZONE}`,
    "i",
  ).exec(text);
  if (weekday && (weekday[3] || weekday[4])) {
    const want = DAYS.indexOf(weekday[1]!.toLowerCase());
    return nextTimeOfDay(now, Number(weekday[2]), weekday[3], weekday[4], validZone(weekday[5]), want);
  }

  const time = new RegExp(`${LEAD}\\s+(?:at\\s+)?(\\d{1,2})(?::(\\d{2}))?\\s*(am|pm|a\\.m\\.|p\\.m\\.)?${ZONE}`, "i").exec(text);
  if (time && (time[2] || time[3])) return nextTimeOfDay(now, Number(time[1]), time[2], time[3], validZone(time[4]));
  return undefined;
}

function nextTimeOfDay(
  now: number,
  hour: number,
  minutes: string | undefined,
  ampm: string | undefined,
  zone: string | undefined,
  weekday?: number,
): number | undefined {
  const mi = minutes ? Number(minutes) : 0;
  const h = hour24(hour, ampm);
  if (h === null || mi > 59) return undefined;
  const today = fieldsAt(now, zone);
  for (let k = 0; k <= 8; k++) {
    const day = new Date(Date.UTC(today.y, today.mo, today.d + k));
    if (weekday !== undefined && day.getUTCDay() !== weekday) continue;
    const t = instant(day.getUTCFullYear(), day.getUTCMonth(), day.getUTCDate(), h, mi, zone);
    if (t > now) return t;
  }
  if (weekday === undefined) return undefined;
  const day = new Date(Date.UTC(today.y, today.mo, today.d + 7));
  return instant(day.getUTCFullYear(), day.getUTCMonth(), day.getUTCDate(), h, mi, zone);
}

// ------------------------------------------------------------------ the store

export class LimitStore {
  private limits = new Map<string, LimitRecord>();
  private resumes = new Map<string, ResumeMark>();

  constructor(
    private storage: KeyValueStore | null,
    now: number,
  ) {
    this.load(now);
  }

  private load(now: number): void {
    let raw: unknown = null;
    try {
      raw = JSON.parse(this.storage?.getItem(STORAGE_KEY) ?? "null");
    } catch {
      raw = null;
    }
    const records = Array.isArray(raw) ? raw : raw && typeof raw === "object" ? (raw as { limits?: unknown }).limits : null;
    const marks = raw && typeof raw === "object" && !Array.isArray(raw) ? (raw as { resumes?: unknown }).resumes : null;
    let changed = false;
    for (const r of Array.isArray(records) ? records : []) {
      if (!r || typeof r.key !== "string" || typeof r.at !== "number") continue;
      if (now - r.at > KEEP_MS) {
        changed = true;
        continue;
      }
      const rec = r as LimitRecord;
      if (rec.armed && !rec.ended && dueAt(rec) <= now) {
        rec.armed = false;
        rec.ended = true;
        changed = true;
      }
      this.limits.set(rec.key, rec);
    }
    for (const m of Array.isArray(marks) ? marks : []) {
      if (!Array.isArray(m) || typeof m[0] !== "string" || typeof m[1]?.at !== "number") continue;
      if (now - m[1].at > KEEP_MS) {
        changed = true;
        continue;
      }
      this.resumes.set(m[0], { at: m[1].at, hits: Number(m[1].hits) || 0 });
    }
    if (changed) this.save();
  }

  private save(): void {
    try {
      this.storage?.setItem(STORAGE_KEY, JSON.stringify({ limits: [...this.limits.values()], resumes: [...this.resumes.entries()] }));
    } catch {
      // The records then live only in the page.
    }
  }

  hit(key: string, provider: string, message: string, now: number, armed: boolean): LimitRecord {
    const mark = this.resumes.get(key);
    const rehit = mark !== undefined && now - mark.at < REHIT_MS;
    const hits = rehit ? mark!.hits + 1 : 0;
    let resetsAt = readResetTime(message, now);
    if (resetsAt !== undefined && resetsAt <= now) resetsAt = undefined;
    // A time of day that has just passed reads as tomorrow's: the window
    // (24 h − 15 min, 24 h] ahead of now counts as stale.
    let stale = false;
    if (resetsAt !== undefined && resetsAt - now > DAY - REHIT_MS && resetsAt - now <= DAY) {
      resetsAt = undefined;
      stale = true;
    }
    const rec: LimitRecord = { key, provider, message, at: now, armed };
    if (resetsAt !== undefined) rec.resetsAt = resetsAt;
    if (hits) rec.hits = hits;
    if (rehit || stale) rec.backoffMs = LADDER_MS[Math.min(Math.max(hits - 1, 0), LADDER_MS.length - 1)];
    this.limits.set(key, rec);
    this.save();
    return rec;
  }

  arm(key: string, on: boolean): void {
    const r = this.limits.get(key);
    if (!r) return;
    r.armed = on;
    this.save();
  }

  clear(key: string, now: number): boolean {
    const r = this.limits.get(key);
    if (!r) return false;
    this.limits.delete(key);
    this.resumes.set(key, { at: now, hits: r.hits ?? 0 });
    this.save();
    return true;
  }

  forget(key: string): void {
    this.limits.delete(key);
    this.resumes.delete(key);
    this.save();
  }

  get(key: string): LimitRecord | undefined {
    return this.limits.get(key);
  }

  all(): LimitRecord[] {
    return [...this.limits.values()];
  }

  due(now: number): LimitRecord[] {
    return this.all()
      .filter((r) => r.armed && !r.ended && dueAt(r) <= now)
      .sort((a, b) => dueAt(a) - dueAt(b));
  }

  // Every provider a record names.
  providers(): string[] {
    return [...new Set([...this.limits.values()].map((r) => r.provider))];
  }

  until(provider: string, now: number): number | undefined {
    let latest: number | undefined;
    for (const r of this.limits.values()) {
      if (r.provider !== provider || r.ended) continue;
      const d = dueAt(r);
      if (d > now && (latest === undefined || d > latest)) latest = d;
    }
    return latest;
  }
}

// ------------------------------------------------------------------ the card

export interface LimitCard {
  tone: "warning" | "info";
  title: string;
  reason?: string;
  text: string;
  action: "now" | "arm" | "cancel";
  actionLabel: string;
  announce: boolean;
}

// "3:05 PM" today, "Tue 3:05 PM" within six days, "Mar 4, 3:05 PM" beyond.
export function cardTime(t: number, now: number): string {
  // Newer locale data put a narrow no-break space before AM/PM: a blank.
  const time = new Date(t).toLocaleTimeString("en-US", { hour: "numeric", minute: "2-digit" }).replace(/[\u202f\u00a0]/g, " ");
  const a = new Date(now);
  const b = new Date(t);
  const startOf = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const days = Math.round((startOf(b) - startOf(a)) / DAY);
  if (days === 0) return time;
  if (days > 0 && days <= 6) return `${b.toLocaleDateString("en-US", { weekday: "short" })} ${time}`;
  return `${b.toLocaleDateString("en-US", { month: "short" })} ${b.getDate()}, ${time}`;
}

export function limitCard(r: LimitRecord, now: number): LimitCard {
  const p = providerName(r.provider);
  const due = dueAt(r);
  const arm = { action: "arm" as const, actionLabel: "Continue at reset" };
  if (r.armed && !r.ended)
    return {
      tone: "info",
      title: "Waiting",
      reason: `Continues at ${cardTime(due, now)}`,
      text:
        r.resetsAt !== undefined
          ? `The ${p} limit resets then. The session picks up where it stopped.`
          : "Reset time unknown. The session tries again then.",
      action: "cancel",
      actionLabel: "Don't continue",
      announce: false,
    };
  if (r.ended || due <= now) {
    if (r.resetsAt === undefined)
      return {
        tone: "warning",
        title: `Time to try ${p} again`,
        text: `${p} gave no reset time${r.ended ? ", and the time to try again passed while Ondrel Code was closed" : ""}. Continue where it stopped?`,
        action: "now",
        actionLabel: "Continue now",
        announce: true,
      };
    return {
      tone: "warning",
      title: `The ${p} limit has reset`,
      text: r.ended ? "It reset while Ondrel Code was closed. Continue where it stopped?" : "Continue where it stopped?",
      action: "now",
      actionLabel: "Continue now",
      announce: true,
    };
  }
  if (r.resetsAt !== undefined)
    return { tone: "warning", title: `${p} limit reached`, text: `Resets at ${cardTime(r.resetsAt, now)}.`, ...arm, announce: true };
  return {
    tone: "warning",
    title: `${p} limit reached`,
    text: "Reset time unknown.",
    action: "arm",
    actionLabel: `Try again at ${cardTime(due, now)}`,
    announce: true,
  };
}

export const RESUME_MESSAGE = "Your usage limit has reset. Continue where you stopped.";

// "09:05": the time of day in 24-hour form.
export function clockTime(t: number): string {
  const d = new Date(t);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

// Why an agent's start on a provider at its limit is refused.
export function limitStartRefusal(provider: string, until: number): string {
  return `${providerName(provider)} is at its limit until ${clockTime(until)}; its sessions continue by themselves then. Start this on an agent of another provider now, or start it after the reset.`;
}

// What the Orchestrator reads of a worker her provider's limit stopped.
export function limitReportLine(r: LimitRecord, now: number): string {
  const p = providerName(r.provider);
  const due = dueAt(r);
  const day =
    due - now > DAY
      ? ` on ${new Date(due).toLocaleDateString("en-US", { weekday: "short", month: "short", day: "numeric", year: "numeric" })}`
      : "";
  return `limited: the ${p} limit stopped it; it continues by itself at ${clockTime(due)}${day}. Re-plan: start other work on an agent of another provider meanwhile (a start on ${p} is refused until then); do not wait on this session.`;
}
