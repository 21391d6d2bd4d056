// Decisions behind desktop notices and the placement of toasts.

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

export interface QuietHours {
  on?: boolean;
  start?: string;
  end?: string;
}

// The interval runs from start to end and may pass midnight; equal times
// mean never.
export function inQuietHours(q: QuietHours | undefined, minuteOfDay: number): boolean {
  if (!q?.on) return false;
  const s = parseClock(q.start, "22:00");
  const e = parseClock(q.end, "07:00");
  if (s === e) return false;
  return s < e ? minuteOfDay >= s && minuteOfDay < e : minuteOfDay >= s || minuteOfDay < e;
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
  let s = `Orchestrator not registered with Ondrel on ${host}: ${p.why || "no reason given"}`;
  if (typeof p.retry_s === "number" && p.retry_s > 0) s += ` (trying again in ${Math.round(p.retry_s)} s)`;
  return s;
}

export function overlapNotice(p: { name?: string; file?: string; other?: string | null }): { title: string; body: string } {
  return {
    title: `${p.name ?? "A session"} waits before an edit`,
    body: `${p.file ?? "A file"} was changed by ${p.other || "another session"}.`,
  };
}
