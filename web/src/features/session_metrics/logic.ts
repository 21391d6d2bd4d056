// The figures of a session's metrics block, read from the companion tool's
// statistics of the session, and when to ask for them again.

// The core's answer: the read's state, its document and the way it came.
export interface StatsAnswer {
  state?: string;
  doc?: Record<string, unknown>;
  why?: string;
  via?: string;
}

export interface MetricsHeld {
  answer: StatsAnswer | null;
  error: string | null;
  at: number; // when it was last asked
  busy: boolean;
  // An answer was "unsupported": from then on it is asked every 10 minutes.
  unsupported?: boolean;
}

export const ASK_EVERY_MS = 20_000;
export const UNSUPPORTED_EVERY_MS = 10 * 60_000;

export function askDue(h: MetricsHeld | undefined, now: number): boolean {
  if (!h) return true;
  if (h.busy) return false;
  const every = h.unsupported || h.answer?.state === "unsupported" ? UNSUPPORTED_EVERY_MS : ASK_EVERY_MS;
  return now - h.at >= every;
}

function count(doc: unknown, path: string[]): number | null {
  let v: unknown = doc;
  for (const k of path) v = v && typeof v === "object" ? (v as Record<string, unknown>)[k] : undefined;
  return typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null;
}

export interface Figure {
  label: string;
  value: string;
}

// The figures to show; none for a read that failed or is not supported,
// and each one the document lacks is left out. The saved tokens are left
// out too while the Ondrel card shows its own count of them.
export function metricsFigures(h: MetricsHeld | undefined, cardShowsSaved = false): Figure[] {
  if (!h || h.error || !h.answer || h.answer.state === "unsupported" || h.answer.state === "error") return [];
  const doc = h.answer.doc;
  if (!doc || typeof doc !== "object") return [];
  const out: Figure[] = [];
  const saved = count(doc, ["tokens", "saved"]);
  if (saved !== null && !cardShowsSaved) out.push({ label: "Tokens saved", value: saved.toLocaleString("en-US") });
  const composed = count(doc, ["tools", "composed"]);
  const calls = count(doc, ["tools", "calls"]);
  if (composed !== null && calls !== null && calls > 0)
    out.push({ label: "Compose share", value: `${Math.round((composed / calls) * 100)}% (${composed} of ${calls})` });
  const written = count(doc, ["knowledge", "written"]);
  if (written !== null) out.push({ label: "Knowledge written", value: String(written) });
  return out;
}
