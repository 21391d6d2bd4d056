// Going back to before one of the person's messages, the pure side: which
// turn point a message belongs to, the confirmation's lines, the context a
// fresh conversation starts with, and the wording of counts and errors.
import type { AnswerOf } from "../../core/ipc";

export interface ChatItem {
  kind: string;
  text: string;
  ts: string;
}

// What the logic reads of a turn point.
export type Point = Pick<AnswerOf<"rewind_points">[number], "n" | "at">;

export type FileOut = AnswerOf<"rewind_preview">["files"][number];

export type Preview = AnswerOf<"rewind_preview">;

// A message belongs to the earliest point saved from 1.5 s before it until
// 1.5 s before the person's next message.
export const TOLERANCE_MS = 1500;

function timeOf(ts: string): number | null {
  const t = Date.parse(ts);
  return Number.isFinite(t) ? t : null;
}

// The time of the person's next message with a time after `i`.
function nextUserTime(items: readonly ChatItem[], i: number): number | null {
  for (let j = i + 1; j < items.length; j++) {
    const item = items[j]!;
    if (item.kind !== "user") continue;
    const t = timeOf(item.ts);
    if (t !== null) return t;
  }
  return null;
}

export function pointFor(items: readonly ChatItem[], i: number, points: readonly Point[]): Point | null {
  const item = items[i];
  if (!item || item.kind !== "user") return null;
  const t = timeOf(item.ts);
  if (t === null) return null;
  const next = nextUserTime(items, i);
  const start = t - TOLERANCE_MS;
  const end = next === null ? Infinity : next - TOLERANCE_MS;
  let best: Point | null = null;
  for (const p of points) if (p.at >= start && p.at < end && (!best || p.at < best.at)) best = p;
  return best;
}

// "1 file", "2 files".
export function countText(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

// A file's line in the confirmation; an added and a removed path that differ
// only in letter case are one rename back.
export function fileLines(files: readonly FileOut[]): string[] {
  const removed = new Map<string, FileOut>();
  for (const f of files) if (f.status === "D") removed.set(f.path.toLowerCase(), f);
  const paired = new Set<FileOut>();
  for (const f of files) {
    if (f.status !== "A") continue;
    const d = removed.get(f.path.toLowerCase());
    if (d && d.path !== f.path) paired.add(d);
  }
  const out: string[] = [];
  for (const f of files) {
    if (paired.has(f)) continue;
    if (f.status === "A") {
      const d = removed.get(f.path.toLowerCase());
      out.push(d && paired.has(d) ? `${f.path} (renamed back from ${d.path})` : `${f.path} (comes back)`);
    } else if (f.status === "D") out.push(`${f.path} (removed)`);
    else out.push(`${f.path} (restored)`);
  }
  return out;
}

export const DIALOG_LEAD =
  "The folder and the conversation go back to just before this message, and the message goes into the box to edit. The folder as it is now is saved first: Undo restore brings it back.";

export function dialogLines(o: { preview: Preview; items: readonly ChatItem[]; i: number; claude: boolean; working: boolean }): string[] {
  const { preview } = o;
  const lines: string[] = [];
  const files = fileLines(preview.files);
  lines.push(
    preview.files.length === 1
      ? "1 file goes back to how it was:"
      : preview.files.length
        ? `${countText(preview.files.length, "file")} go back to how they were:`
        : "No file in the folder changes.",
  );
  lines.push(...files.slice(0, 8));
  if (files.length > 8) lines.push(`and ${files.length - 8} more`);
  const later = o.items.slice(o.i);
  const mine = later.filter((x) => x.kind === "user").length;
  const answers = later.filter((x) => x.kind === "assistant").length;
  lines.push(
    `${countText(mine, "message")} of yours and ${countText(answers, "answer")} are hidden${o.claude ? ", kept in the session's history" : ""}. Nothing is deleted.`,
  );
  if (preview.left.length)
    lines.push(`Left as they are (not in the saved state): ${preview.left.slice(0, 3).join(", ")}${preview.left.length > 3 ? " …" : ""}`);
  if (preview.head_moved) lines.push("Commits made since then stay; only the files go back.");
  if (o.working) lines.push("The agent's current turn is stopped first.");
  return lines;
}

const CONTEXT_LIMIT = 24000;

// What a fresh conversation is told of the one before the message, once.
export function pendingContext(items: readonly ChatItem[], i: number): string {
  const parts = items
    .slice(0, Math.max(0, i))
    .filter((x) => (x.kind === "user" || x.kind === "assistant") && x.text.trim())
    .map((x) => `${x.kind === "user" ? "Person" : "Agent"}: ${x.text.trim()}`);
  if (!parts.length) return "";
  let text = parts.join("\n\n");
  // Counted in characters, so that a pair of UTF-16 halves is never split.
  const chars = Array.from(text);
  if (chars.length > CONTEXT_LIMIT) text = `…${chars.slice(chars.length - CONTEXT_LIMIT).join("")}`;
  return `For context only, the conversation so far (this session started again from this point):\n\n${text}\n\n---\n\n`;
}

// An error's text for a toast, without a leading "Error:".
export function shownError(text: string): string {
  return text.replace(/^Error:\s*/, "");
}

// The undo number a failed going back names at its end: "(undo-7)." gives 7.
export function undoNumberIn(text: string): number | null {
  const m = /\(undo-(\d+)\)\.?$/.exec(text);
  if (!m) return null;
  const k = Number(m[1]);
  return Number.isSafeInteger(k) && k > 0 ? k : null;
}

// The list of points changed when its numbers did.
export function samePoints(a: readonly Point[], b: readonly Point[]): boolean {
  return a.length === b.length && a.every((p, i) => p.n === b[i]!.n);
}
