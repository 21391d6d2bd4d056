// Decisions behind desktop notices and the placement of toasts.
import type { Clock } from "./schedule";

export type AskState = "unasked" | "declined" | "accepted";

export function readAskState(v: unknown): AskState {
  return v === "declined" || v === "accepted" ? v : "unasked";
}

export interface NoticeGate {
  on: boolean;
  permitted: boolean;
  ask: AskState;
  offered: boolean;
}

export function desktopNoticeAllowed(g: NoticeGate): "send" | "offer" | "drop" {
  if (!g.on) return "drop";
  if (g.permitted) return "send";
  if (g.ask === "unasked" && !g.offered) return "offer";
  return "drop";
}

export function parseClock(v: unknown, fallback: string): number {
  const m = typeof v === "string" ? /^([01]\d|2[0-3]):([0-5]\d)$/.exec(v) : null;
  const t = m ? (v as string) : fallback;
  return Number(t.slice(0, 2)) * 60 + Number(t.slice(3, 5));
}

// Quiet hours as the workspace keeps them (`quiet`): a switch and the
// interval's two ends ("HH:MM"), `from` and `to`.
export interface QuietHours {
  on: boolean;
  from: string;
  to: string;
}

const CLOCK = /^([01]\d|2[0-3]):[0-5]\d$/;

export function readQuiet(v: unknown): QuietHours {
  const o = (v && typeof v === "object" && !Array.isArray(v) ? v : {}) as Record<string, unknown>;
  const clock = (a: unknown, d: string) => (typeof a === "string" && CLOCK.test(a) ? a : d);
  return { on: o.on === true, from: clock(o.from, "22:00"), to: clock(o.to, "07:00") };
}

// The interval runs from its start to its end and may pass midnight; equal
// times mean never.
export function inQuietHours(q: QuietHours | undefined, minuteOfDay: number): boolean {
  if (!q?.on) return false;
  const s = parseClock(q.from, "22:00");
  const e = parseClock(q.to, "07:00");
  if (s === e) return false;
  return s < e ? minuteOfDay >= s && minuteOfDay < e : minuteOfDay >= s || minuteOfDay < e;
}

export function minuteOfDay(t: number): number {
  const d = new Date(t);
  return d.getHours() * 60 + d.getMinutes();
}

export type NoticeState = "permission" | "input" | "error" | "limited" | "done";

export const STATE_LABELS: Record<NoticeState, string> = {
  permission: "Needs approval",
  input: "Needs your answer",
  done: "Done",
  error: "Error",
  limited: "Limited",
};

export interface NoticeChange {
  name: string;
  state: NoticeState;
  text?: string;
}

export function batchNotice(changes: NoticeChange[]): { title: string; body: string } {
  if (changes.length === 1) {
    const c = changes[0]!;
    return { title: `${c.name} · ${STATE_LABELS[c.state]}`, body: c.text || "Ondrel" };
  }
  const allDone = changes.every((c) => c.state === "done");
  const parts = changes.slice(0, 4).map((c) => `${c.name}: ${STATE_LABELS[c.state].toLowerCase()}`);
  let body = parts.join(" · ");
  if (changes.length > 4) body += ` · ${changes.length - 4} more`;
  return { title: `${changes.length} sessions ${allDone ? "finished" : "need you"}`, body };
}

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

const MARGIN = 8;

function overlaps(a: Rect, b: Rect): boolean {
  return a.x < b.x + b.w + MARGIN && b.x < a.x + a.w + MARGIN && a.y < b.y + b.h + MARGIN && b.y < a.y + a.h + MARGIN;
}

// The toast's top-left corner: its normal place when nothing covers it,
// else the nearest free place beside, below or above an obstacle; null when
// there is none (the toast is held).
export function placeToast(
  size: { w: number; h: number },
  normal: { x: number; y: number },
  obstacles: Rect[],
  view: { w: number; h: number },
): { x: number; y: number } | null {
  const at = (cx: number, cy: number): Rect => ({ x: cx - size.w / 2, y: cy - size.h / 2, w: size.w, h: size.h });
  const free = (r: Rect) => !obstacles.some((o) => overlaps(r, o));
  const cx0 = normal.x + size.w / 2;
  const cy0 = normal.y + size.h / 2;
  if (free(at(cx0, cy0))) return normal;
  const xs = [cx0];
  const ys = [cy0];
  for (const o of obstacles) {
    xs.push(o.x - MARGIN - size.w / 2 - 1, o.x + o.w + MARGIN + size.w / 2 + 1);
    ys.push(o.y + o.h + MARGIN + size.h / 2 + 1, o.y - MARGIN - size.h / 2 - 1);
  }
  xs.sort((a, b) => Math.abs(a - cx0) - Math.abs(b - cx0));
  ys.sort((a, b) => Math.abs(a - cy0) - Math.abs(b - cy0));
  for (const cx of xs) {
    for (const cy of ys) {
      const r = at(cx, cy);
      const inside = r.x >= MARGIN && r.y >= MARGIN && r.x + r.w <= view.w - MARGIN && r.y + r.h <= view.h - MARGIN;
      if (inside && free(r)) return { x: r.x, y: r.y };
    }
  }
  return null;
}

// Toast of the Orchestrator's failed registration with the companion tool.
export function queenRegistrationText(p: {
  state?: string;
  host?: string | null;
  why?: string | null;
  retry_s?: number | null;
}): string | null {
  if (p.state !== "failed" && p.state !== "unsupported") return null;
  const host = p.host && p.host !== "local" ? p.host : "this computer";
  let s = `Orchestrator not registered with Ondrel on ${host}: ${p.why ?? "no reason given"}`;
  if (typeof p.retry_s === "number") s += ` (trying again in ${Math.round(p.retry_s)} s)`;
  return s;
}

export function overlapNotice(p: { name?: string; file?: string; other?: string | null }): { title: string; body: string } {
  return {
    title: `${p.name ?? "A session"} waits before an edit`,
    body: `${p.file ?? "A file"} was changed by ${p.other || "another session"}.`,
  };
}

// ------------------------------------------------------------------ session notices

export interface SessionNoticeFacts {
  on: boolean; // notices are switched on
  onScreen: boolean; // the window has focus and shows this session
  focusElsewhere: boolean; // focus mode is on for another session
  quiet: boolean; // quiet hours now
  prio: number; // 1 high, 2 normal, 3 low
  workedAway: boolean; // a finished session worked while the window was elsewhere
}

const NOTICE_STATES = new Set<string>(["permission", "input", "error", "limited", "done"]);

// What becomes of one change of a session's state: dropped, sent at once
// (approvals and questions of top-priority sessions) or kept for the batch.
export function sessionNoticeRoute(state: string, f: SessionNoticeFacts): "drop" | "now" | "batch" {
  if (!f.on || f.onScreen || f.focusElsewhere) return "drop";
  if (!NOTICE_STATES.has(state) || (state === "done" && !f.workedAway)) return "drop";
  const urgent = (state === "permission" || state === "input") && f.prio === 1;
  if (f.quiet && !urgent) return "drop";
  return urgent ? "now" : "batch";
}

export const BATCH_AFTER_FIRST_MS = 1500;
export const BATCH_AFTER_LAST_NOTICE_MS = 120_000;

export interface KeptChange extends NoticeChange {
  id: string;
}

export interface NoticeBatchDeps {
  clock: Clock;
  // When the last desktop notice of any kind went out (-Infinity: none yet).
  lastSent(): number;
  // Whether a kept change still holds when the batch is due.
  holds(c: KeptChange): boolean;
  // Permission granted and quiet hours not on.
  mayShow(): boolean;
  send(title: string, body: string): void;
}

// The changes waiting for one notice: one per session (a newer change
// replaces it), sent no sooner than 1.5 s after the first was kept and 120 s
// after the previous notice; what no longer holds by then is left out.
export class NoticeBatch {
  private kept = new Map<string, KeptChange>();
  private firstAt = 0;
  private timer: unknown = null;

  constructor(private readonly d: NoticeBatchDeps) {}

  keep(c: KeptChange): void {
    if (!this.kept.size) this.firstAt = this.d.clock.now();
    this.kept.delete(c.id);
    this.kept.set(c.id, c);
    this.arm();
  }

  forget(id: string): void {
    this.kept.delete(id);
  }

  size(): number {
    return this.kept.size;
  }

  private due(): number {
    return Math.max(this.firstAt + BATCH_AFTER_FIRST_MS, this.d.lastSent() + BATCH_AFTER_LAST_NOTICE_MS);
  }

  private arm(): void {
    if (this.timer !== null) this.d.clock.clearTimer(this.timer);
    this.timer = this.d.clock.setTimer(() => this.fire(), Math.max(0, this.due() - this.d.clock.now()));
  }

  private fire(): void {
    this.timer = null;
    // Another notice may have gone out meanwhile: the batch waits its turn.
    if (this.d.clock.now() < this.due()) return this.arm();
    const rest = [...this.kept.values()].filter((c) => this.d.holds(c));
    this.kept.clear();
    if (!rest.length || !this.d.mayShow()) return;
    const n = batchNotice(rest);
    this.d.send(n.title, n.body);
  }
}
