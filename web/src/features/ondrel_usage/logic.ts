// What the companion tool did for one conversation: the counts of the
// inspector's Ondrel card, the hint under the conversation and its note to
// the agent, and the stored companion ids and dismissed hints.
import type { AnswerOf } from "../../core/ipc";

export type SessionUsage = AnswerOf<"ondrel_usage">;
export type WasteItem = SessionUsage["waste"][number]; // kind "reread" or "failing"

export const ASK_EVERY_MS = 5000;
export const HINT_FRESH_MS = 30 * 60_000;
const KEEP = 300;

export function askDue(askedAt: number | undefined, now: number): boolean {
  return askedAt === undefined || now - askedAt >= ASK_EVERY_MS;
}

const grouped = (n: number): string => n.toLocaleString("en-US");

// 1234 → "1.2K", 12345 → "12K", 1234567 → "1.2M", 12345678 → "12M".
export function compact(n: number): string {
  if (n >= 1_000_000) return `${n >= 10_000_000 ? Math.round(n / 1_000_000) : (Math.round(n / 100_000) / 10).toFixed(1)}M`;
  if (n >= 1000) return `${n >= 10_000 ? Math.round(n / 1000) : (Math.round(n / 100) / 10).toFixed(1)}K`;
  return String(n);
}

export interface Figure {
  label: string;
  value: string;
  tip: string;
}

const CLASSES: Array<[keyof SessionUsage, string, string]> = [
  ["reads", "Reads", "ctx_read, ctx_compose and ctx_expand calls"],
  ["searches", "Searches", "ctx_search, ctx_glob, ctx_tree and code-graph calls"],
  ["shell", "Shell", "Commands run through ctx_shell, with their output shaped by Ondrel"],
  ["recalls", "Knowledge recalls", "ctx_knowledge and session recalls"],
  ["edits", "Edits", "ctx_patch and ctx_edit calls"],
];

// A line instead of figures (loading, nothing yet), or the figures.
export function usageFigures(u: SessionUsage | null | undefined): { line: string } | { figures: Figure[] } {
  if (!u) return { line: "Checking…" };
  if (!u.found) return { line: "No conversation yet." };
  const steps = u.reads + u.searches + u.shell + u.recalls + u.edits + u.other;
  if (steps === 0) return { line: "No Ondrel steps in this conversation yet." };
  const figures: Figure[] = [];
  if (u.saved !== null && u.original !== null) {
    const pct = u.original !== 0 ? ` · ${Math.round((100 * u.saved) / u.original)}% of ${compact(u.original)}` : "";
    figures.push({
      label: "Saved",
      value: compact(u.saved) + pct,
      tip: `Ondrel's own count for the session${u.qv_ids.length === 1 ? "" : "s"} it ran here: ${grouped(u.saved)} of ${grouped(u.original)} tokens kept out of the context.`,
    });
  }
  if (u.all_calls !== 0)
    figures.push({
      label: "Steps",
      value: `${grouped(steps)} of ${grouped(u.all_calls)}`,
      tip: "Steps that went through Ondrel, of all the agent's tool calls",
    });
  for (const [key, label, tip] of CLASSES) {
    const n = u[key] as number;
    if (n) figures.push({ label, value: grouped(n), tip });
  }
  if (u.kept_out)
    figures.push({
      label: "Stored aside",
      value: grouped(u.kept_out),
      tip: "Long outputs Ondrel kept out of the context and delivered as a short view; the full text stays retrievable with ctx_expand.",
    });
  return { figures };
}

export function showsSaved(u: SessionUsage | null | undefined): boolean {
  const f = usageFigures(u);
  return "figures" in f && f.figures[0]?.label === "Saved";
}

// A dismissed hint comes back once its count reaches the next bucket.
export function hintKey(claudeId: string, w: WasteItem): string {
  const bucket = w.kind === "reread" ? Math.floor(Math.log2(w.count / 4)) : Math.floor(w.count / 6);
  return [claudeId, w.kind, w.target, String(bucket)].join("|");
}

// The first hint of the last half hour that was not dismissed.
export function pickHint(
  u: SessionUsage | null | undefined,
  claudeId: string,
  dismissed: readonly string[],
  now: number,
): WasteItem | null {
  for (const w of u?.waste ?? []) {
    const at = w.ts ? Date.parse(w.ts) : NaN;
    if (!Number.isFinite(at) || now - at >= HINT_FRESH_MS) continue;
    if (dismissed.includes(hintKey(claudeId, w))) continue;
    return w;
  }
  return null;
}

export function commandPreview(command: string): string {
  const line = command.replace(/\s*[\r\n]+\s*/g, " ").trim();
  const chars = Array.from(line); // characters, not UTF-16 halves
  return chars.length > 60 ? `${chars.slice(0, 59).join("")}…` : line;
}

export function fileName(path: string): string {
  return path.replace(/\/+$/, "").split("/").pop() || path;
}

// Why the hint's note cannot go to the session now (its terminal ended, or
// its agent is in the middle of a turn), or null when it can.
export function noteRefusal(live: { state: string; activity: string } | undefined): string | null {
  if (!live || live.state === "ended") return "This session has ended.";
  if (live.activity === "working") return "The session is working — send it when it's ready.";
  return null;
}

// The note the agent gets from the hint's button.
export function hintNote(w: WasteItem): string {
  return w.kind === "reread"
    ? `Ondrel note: you have read ${w.target} ${w.count} times since it last changed. For the next look, use ctx_read on it with mode "map" or "signatures" for the structure, or "lines:N-M" for just the part you need, instead of reading the whole file again.`
    : `Ondrel note: the command \`${w.target}\` has failed ${w.count} times in a row. Stop re-running it. Read its last error output closely (ctx_expand if it was cut), fix the cause, then run it once more.`;
}

export interface UsageStore {
  ids: Record<string, string[]>;
  dismissed: string[];
}

export function readStore(text: string | null): UsageStore {
  try {
    const v = JSON.parse(text ?? "") as Partial<UsageStore>;
    const ids: Record<string, string[]> = {};
    if (v && typeof v.ids === "object" && v.ids && !Array.isArray(v.ids))
      for (const [k, list] of Object.entries(v.ids))
        if (Array.isArray(list)) ids[k] = list.filter((x): x is string => typeof x === "string");
    const dismissed = Array.isArray(v?.dismissed) ? v.dismissed.filter((x): x is string => typeof x === "string") : [];
    return { ids, dismissed };
  } catch {
    return { ids: {}, dismissed: [] };
  }
}

// The last 300 id lists (the earliest stored go first) and dismissed keys.
export function trimStore(s: UsageStore): UsageStore {
  const keys = Object.keys(s.ids);
  const ids: Record<string, string[]> = {};
  for (const k of keys.slice(Math.max(0, keys.length - KEEP))) ids[k] = s.ids[k]!;
  return { ids, dismissed: s.dismissed.slice(-KEEP) };
}
