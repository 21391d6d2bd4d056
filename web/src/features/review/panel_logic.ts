// The review panel's pure side: the marks kept in local storage, the
// turn-list load back-off, which turn the panel opens on, the texts of
// counts, ages and toasts, the comment message for the agent, and where
// the conversation's turn cards go.
import type { AnswerOf } from "../../core/ipc";
import { firstChars } from "../../core/text";
import type { FileViewAnswer, ReviewIndex, ReviewTurn } from "./commands";

export type TurnFile = AnswerOf<"review_files">[number];

export interface UndoEntry {
  token: string;
  kind: "file";
  label: string;
}

export interface ReviewComment {
  path: string;
  line: number;
  quote: string;
  text: string;
}

export type DiffMode = "unified" | "split";

export const turnKey = (id: string, n: number) => `${id}#${n}`;
export const fileKey = (id: string, n: number, path: string) => `${id}#${n}#${path}`;

// "1 file", "2 files".
export function count(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

export const lastName = (path: string) => path.split("/").filter(Boolean).pop() ?? path;

export function folderOf(path: string): string {
  const at = path.lastIndexOf("/");
  return at < 0 ? "" : path.slice(0, at);
}

// ------------------------------------------------------------------ stored marks

export interface KeyValue {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export const SEEN_KEY = "cloud.review.seen";
export const REJECTED_KEY = "cloud.review.rejected";
export const UNDO_KEY = "cloud.review.undo";
export const MODE_KEY = "cloud.review.mode";

const SEEN_MAX = 800;
const UNDO_FILES_MAX = 300;
const UNDO_ENTRIES_MAX = 20;

function readJson(store: KeyValue, key: string): unknown {
  try {
    const text = store.getItem(key);
    return text === null ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

function isEntry(v: unknown): v is UndoEntry {
  const o = v as Record<string, unknown>;
  return typeof o === "object" && o !== null && typeof o.token === "string" && typeof o.label === "string";
}

// What the person opened, kept and took back, read once and written on
// every change (a failed write is ignored).
export class ReviewMarks {
  private seenList: string[];
  private rejectedList: string[];
  private undo: Map<string, UndoEntry[]>;
  mode: DiffMode;

  constructor(private store: KeyValue) {
    const strings = (v: unknown) => (Array.isArray(v) ? v.filter((s): s is string => typeof s === "string") : []);
    this.seenList = strings(readJson(store, SEEN_KEY));
    this.rejectedList = strings(readJson(store, REJECTED_KEY));
    this.undo = new Map();
    const pairs = readJson(store, UNDO_KEY);
    if (Array.isArray(pairs))
      for (const p of pairs)
        if (Array.isArray(p) && typeof p[0] === "string" && Array.isArray(p[1])) {
          const entries = p[1].filter(isEntry).map((e) => ({ token: e.token, kind: "file" as const, label: e.label }));
          if (entries.length) this.undo.set(p[0], entries);
        }
    let mode: string | null = null;
    try {
      mode = store.getItem(MODE_KEY);
    } catch {
      mode = null;
    }
    this.mode = mode === "split" ? "split" : "unified";
  }

  private write(key: string, value: string): void {
    try {
      this.store.setItem(key, value);
    } catch {
      // Storage full or refused: the marks live on in memory.
    }
  }

  seen(key: string): boolean {
    return this.seenList.includes(key);
  }

  markSeen(key: string): void {
    if (this.seen(key)) return;
    this.seenList = [...this.seenList, key].slice(-SEEN_MAX);
    this.write(SEEN_KEY, JSON.stringify(this.seenList));
  }

  rejected(key: string): boolean {
    return this.rejectedList.includes(key);
  }

  setRejected(key: string, on: boolean): void {
    const rest = this.rejectedList.filter((k) => k !== key);
    this.rejectedList = (on ? [...rest, key] : rest).slice(-SEEN_MAX);
    this.write(REJECTED_KEY, JSON.stringify(this.rejectedList));
  }

  undoEntries(key: string): UndoEntry[] {
    return this.undo.get(key) ?? [];
  }

  addUndo(key: string, entry: UndoEntry): void {
    const list = [...this.undoEntries(key), entry].slice(-UNDO_ENTRIES_MAX);
    this.undo.delete(key);
    this.undo.set(key, list);
    while (this.undo.size > UNDO_FILES_MAX) this.undo.delete(this.undo.keys().next().value!);
    this.saveUndo();
  }

  // Drops the file's newest entry.
  dropUndo(key: string): void {
    const list = this.undoEntries(key).slice(0, -1);
    if (list.length) this.undo.set(key, list);
    else this.undo.delete(key);
    this.saveUndo();
  }

  private saveUndo(): void {
    this.write(UNDO_KEY, JSON.stringify([...this.undo.entries()]));
  }

  setMode(mode: DiffMode): void {
    this.mode = mode;
    this.write(MODE_KEY, mode);
  }
}

// ------------------------------------------------------------------ loading

export interface Backoff {
  until: number;
  wait: number;
}

// The back-off after a failed load: 1 s, then doubling up to a minute.
export function nextBackoff(prev: Backoff | undefined, now: number): Backoff {
  const wait = prev ? Math.min(prev.wait * 2, 60_000) : 1000;
  return { until: now + wait, wait };
}

const finished = (t: ReviewTurn) => t.end !== null && (t.files ?? 0) > 0;

// The turn the panel opens on: the one asked for, else the newest finished
// turn that changed files, else the newest kept turn.
export function pickTurn(index: ReviewIndex | undefined, asked?: number | null): number | null {
  const turns = index?.turns ?? [];
  if (asked !== undefined && asked !== null) return asked;
  const done = [...turns].reverse().find(finished);
  if (done) return done.n;
  return turns.length ? turns[turns.length - 1].n : null;
}

// The files of a turn, the agent's own first (the core already sorts them so).
export function sums(files: TurnFile[]): { files: number; add: number; del: number } {
  const text = files.filter((f) => !f.binary);
  return { files: files.length, add: text.reduce((a, f) => a + f.add, 0), del: text.reduce((a, f) => a + f.del, 0) };
}

// ------------------------------------------------------------------ texts

export function ageText(ms: number, now: number): string {
  const s = Math.max(0, Math.floor((now - ms) / 1000));
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86_400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86_400)} d ago`;
}

type FileSide = FileViewAnswer["before"];

type NotShownWords = { binary: string; large: string };

const panelNotShown: NotShownWords = {
  binary: "A binary file — not shown here.",
  large: "Too large to show here — open it in the editor.",
};

// The same notes as the turn cards' diff beside the chat words them.
export const sideNotShown: NotShownWords = {
  binary: "A binary file: not shown here.",
  large: "Too large to show here: open it in the editor.",
};

// The note shown instead of a diff when a side is present but not text: a
// binary side on either side wins over one that is too large.
export function notShownText(before: FileSide, after: FileSide, words: NotShownWords = panelNotShown): string | null {
  const sides = [before, after].filter((s) => s !== null);
  if (sides.every((s) => "text" in s)) return null;
  return sides.some((s) => "binary" in s) ? words.binary : words.large;
}

export function rejectLabel(status: string, path: string): string {
  const name = lastName(path);
  if (status === "A") return `${name} removed.`;
  if (status === "D") return `${name} restored.`;
  return `${name} is back to how it was before the turn.`;
}

// Up to three names, " …" when there are more.
export function firstThree(names: string[]): string {
  return names.slice(0, 3).join(", ") + (names.length > 3 ? " …" : "");
}

// The names of the files an undo left as they are (changed since, or
// failed), in the order of the turn's list.
export function leftNames(files: TurnFile[], skipped: string[], failed: string[]): string[] {
  const left = new Set([...skipped, ...failed]);
  return files.filter((f) => left.has(f.path)).map((f) => lastName(f.path));
}

export function undoTurnToast(done: number, left: string[]): string {
  let text = `${count(done, "file")} put back to before the turn.`;
  if (left.length) text += ` Left as they are: ${firstThree(left)} — changed since this turn.`;
  return text;
}

// The turn a comment message names: the panel's turn when the panel shows
// the session, else its newest finished turn that changed files, else the
// turn of the panel open on another session.
export function commentTurn(shownTurn: number | null, index: ReviewIndex | undefined, openTurn: number | null = null): number {
  if (shownTurn !== null) return shownTurn;
  const done = [...(index?.turns ?? [])].reverse().find(finished);
  return done?.n ?? openTurn ?? 0;
}

export function commentMessage(turn: number, comments: ReviewComment[]): string {
  let out = `Review comments on your changes in turn ${turn} — please address each one:\n\n`;
  for (const c of comments) {
    out += `${c.path}:${c.line}\n`;
    if (c.quote !== "") out += `  > ${firstChars(c.quote.trim(), 200)}\n`;
    out +=
      c.text
        .split("\n")
        .map((l) => `  ${l}`)
        .join("\n") + "\n\n";
  }
  return out.trimEnd();
}

// ------------------------------------------------------------------ project view

export interface ProjectRow {
  session: string;
  n: number;
  title: string;
  detail: string;
}

export function projectTurns(index: ReviewIndex): ReviewTurn[] {
  return index.turns.filter(finished).reverse().slice(0, 8);
}

export function projectRow(id: string, t: ReviewTurn, seen: boolean, now: number): ProjectRow {
  const detail = `+${t.add ?? 0} −${t.del ?? 0}` + (seen ? "" : " · not opened yet") + ` · ${ageText(t.ended ?? t.started, now)}`;
  return { session: id, n: t.n, title: `Turn ${t.n} · ${count(t.files ?? 0, "file")} changed`, detail };
}

export function unseenCount(list: ReviewIndex[], seen: (key: string) => boolean): number {
  return list.reduce((sum, ix) => sum + ix.turns.filter((t) => finished(t) && !seen(turnKey(ix.id, t.n))).length, 0);
}

// ------------------------------------------------------------------ turn cards

// Where each finished turn's card goes: after the latest message at most
// 1.5 s after the turn ended, when that message is no more than 1.5 s
// older than the turn's start. Keyed by the message's index.
export function cardPlaces(turns: ReviewTurn[], times: number[]): Map<number, number[]> {
  const out = new Map<number, number[]>();
  for (const t of turns) {
    if (t.end === null || t.ended === null || (t.files ?? 0) <= 0) continue;
    let at = -1;
    for (let i = 0; i < times.length; i++)
      if (Number.isFinite(times[i]) && times[i] <= t.ended + 1500 && (at < 0 || times[i] >= times[at])) at = i;
    if (at < 0 || times[at] < t.started - 1500) continue;
    out.set(at, [...(out.get(at) ?? []), t.n]);
  }
  return out;
}

export type CardState = "busy" | "undone" | "kept" | "open";

export function cardState(o: { busy: boolean; own: TurnFile[]; takenBack: (path: string) => boolean; seen: boolean }): CardState {
  if (o.busy) return "busy";
  const plain = o.own.filter((f) => !f.special);
  if (plain.length && plain.every((f) => o.takenBack(f.path))) return "undone";
  return o.seen ? "kept" : "open";
}

export function cardRowTitle(f: TurnFile, takenBack: boolean): string {
  const what = f.status === "A" ? "added" : f.status === "D" ? "deleted" : "changed";
  return `${f.path} · ${what}` + (f.binary ? "" : ` · +${f.add} −${f.del}`) + (takenBack ? " · put back" : "");
}

export function undoConfirmLines(paths: string[]): string[] {
  const lines = [
    `${paths.length === 1 ? "1 file goes back to how it was" : `${count(paths.length, "file")} go back to how they were`} before this turn, in this session's worktree only. A file that changed since then is left as it is.`,
  ];
  lines.push(...paths.slice(0, 8));
  if (paths.length > 8) lines.push(`and ${paths.length - 8} more`);
  return lines;
}

export function undoCardNote(skipped: string[], failures: string[]): string {
  const parts: string[] = [];
  if (skipped.length) parts.push(`Left as they are, changed since this turn: ${firstThree(skipped.map(lastName))}`);
  if (failures.length) parts.push(`Not put back: ${failures.slice(0, 3).join(", ")}`);
  return parts.join(". ");
}

// Turns the conversation of a session's agent changed in: the signature of
// a turn's file list is reloaded when it changes.
export const turnSignature = (t: ReviewTurn) => `${t.end}:${t.files}:${t.add}:${t.del}`;

// Loads that run at most `limit` at a time; the newest waiting one starts
// first (the cards on screen were asked for last).
export class LoadQueue {
  private waiting: Array<() => Promise<void>> = [];
  running = 0;

  constructor(private limit: number) {}

  add(work: () => Promise<void>): void {
    this.waiting.push(work);
    this.pump();
  }

  private pump(): void {
    while (this.running < this.limit && this.waiting.length) {
      const work = this.waiting.pop()!;
      this.running++;
      void work()
        .catch(() => undefined)
        .finally(() => {
          this.running--;
          this.pump();
        });
    }
  }
}
