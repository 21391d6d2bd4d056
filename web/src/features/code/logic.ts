// The editor's pure rules: open requests with a position, line breaks and
// the saved text that keeps untouched lines' bytes, the file list's folder
// index and filter, which buffer to evict, and the texts of the unsaved
// dialog and the outside-change bar.
import type { ErrorCode } from "../../core/errors";
import type { AnswerOf } from "../../core/ipc";

// ------------------------------------------------------------------ opening

export interface OpenRequest {
  cwd: string;
  path: string;
  line?: number | null;
  col?: number | null;
  rev?: string | null;
}

export interface OpenTarget {
  folder: string;
  path: string;
  line: number | null;
  col: number | null;
  rev: string | null;
}

// The folder and the path below it, with a ":line[:col]" suffix taken as
// the position when no line was given; null when the request names no
// folder or a path outside it.
export function openTarget(r: OpenRequest): OpenTarget | null {
  const folder = (r.cwd ?? "").replace(/\/+$/, "");
  if (!folder) return null;
  let path = r.path ?? "";
  let line = r.line ?? null;
  let col = r.col ?? null;
  if (line == null) {
    const m = /:(\d+)(?::(\d+))?$/.exec(path);
    if (m) {
      line = Number(m[1]);
      col = m[2] != null ? Number(m[2]) : null;
      path = path.slice(0, m.index);
    }
  }
  if (path.startsWith("./")) path = path.slice(2);
  if (path.startsWith("/")) {
    if (!path.startsWith(folder + "/")) return null;
    path = path.slice(folder.length + 1);
  }
  return { folder, path, line, col, rev: r.rev ?? null };
}

export function bufferKey(path: string, rev: string | null): string {
  return rev ? `${rev}:${path}` : path;
}

export function baseName(path: string): string {
  return path.split("/").pop() ?? path;
}

// ------------------------------------------------------------------ line breaks

export type Eol = "\r\n" | "\r" | "\n";

export function detectEol(text: string): Eol {
  let pairs = 0,
    lf = 0,
    cr = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 13) {
      if (text.charCodeAt(i + 1) === 10) {
        pairs++;
        i++;
      } else cr++;
    } else if (c === 10) lf++;
  }
  if (pairs > lf && pairs >= cr) return "\r\n";
  if (cr > lf) return "\r";
  return "\n";
}

// The offset in `raw` where each of its lines starts (lines end at "\r\n",
// "\r" or "\n").
export function lineStarts(raw: string): number[] {
  const out = [0];
  for (let i = 0; i < raw.length; i++) {
    const c = raw.charCodeAt(i);
    if (c === 13 && raw.charCodeAt(i + 1) === 10) i++;
    if (c === 13 || c === 10) out.push(i + 1);
  }
  return out;
}

// One edit of the saved document (whose lines are joined by "\n"): the
// range [from, to) replaced by `insert`.
export interface Edit {
  from: number;
  to: number;
  insert: string;
}

// The text to save: `raw` with each edit applied at the raw offsets of its
// saved-document positions and its inserted lines joined by `eol`, so the
// lines nobody touched keep the bytes they had.
export function rawText(raw: string, saved: string, edits: readonly Edit[], eol: Eol | ""): string {
  if (!edits.length) return raw;
  const starts = lineStarts(raw);
  const savedStarts: number[] = [0];
  for (let i = 0; i < saved.length; i++) if (saved.charCodeAt(i) === 10) savedStarts.push(i + 1);
  const toRaw = (pos: number): number => {
    let lo = 0,
      hi = savedStarts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (savedStarts[mid]! <= pos) lo = mid;
      else hi = mid - 1;
    }
    return (starts[lo] ?? raw.length) + (pos - savedStarts[lo]!);
  };
  const brk = eol || "\n";
  let out = raw;
  const sorted = [...edits].sort((a, b) => b.from - a.from);
  for (const e of sorted) {
    const ins = e.insert.split("\n").join(brk);
    out = out.slice(0, toRaw(e.from)) + ins + out.slice(toRaw(e.to));
  }
  return out;
}

// ------------------------------------------------------------------ buffers

export interface BufferUse {
  key: string;
  used: number;
  dirty: boolean;
}

// The buffer to close while more than `limit` are open: the least recently
// used that is neither the one just opened, nor active, nor dirty.
export function evictionVictim(bufs: readonly BufferUse[], justOpened: string, active: string | null, limit = 12): string | null {
  if (bufs.length <= limit) return null;
  let best: BufferUse | null = null;
  for (const b of bufs) {
    if (b.key === justOpened || b.key === active || b.dirty) continue;
    if (!best || b.used < best.used) best = b;
  }
  return best?.key ?? null;
}

// ------------------------------------------------------------------ the file list

const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });

export interface FolderIndex {
  leaves: Array<{ name: string; pos: number }>;
  subs: Map<string, { first: number; last: number }>;
}

export interface Listing {
  files: string[];
  lower: string[];
  base: string[];
  kids: Map<string, FolderIndex>;
  sorted: Map<string, Row[]>;
  last: { filter: string; limit: number; hits: string[] } | null;
}

export interface Row {
  name: string;
  dir: boolean;
}

function folderOf(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? "" : path.slice(0, i);
}

function entry(kids: Map<string, FolderIndex>, folder: string): FolderIndex {
  let e = kids.get(folder);
  if (!e) {
    e = { leaves: [], subs: new Map() };
    kids.set(folder, e);
  }
  return e;
}

export function buildListing(files: string[]): Listing {
  const kids = new Map<string, FolderIndex>();
  files.forEach((p, pos) => entry(kids, folderOf(p)).leaves.push({ name: baseName(p), pos }));
  // Each folder registers itself in its parents, widening their ranges.
  const spans = new Map<string, { first: number; last: number }>();
  for (const [folder, e] of kids) {
    if (!e.leaves.length) continue;
    spans.set(folder, { first: e.leaves[0]!.pos, last: e.leaves[e.leaves.length - 1]!.pos });
  }
  for (const [folder, span] of spans) {
    let f = folder;
    while (f) {
      const parent = folderOf(f);
      const name = f.slice(parent ? parent.length + 1 : 0);
      const subs = entry(kids, parent).subs;
      const had = subs.get(name);
      subs.set(name, had ? { first: Math.min(had.first, span.first), last: Math.max(had.last, span.last) } : { ...span });
      entry(kids, f);
      f = parent;
    }
  }
  return {
    files,
    lower: files.map((f) => f.toLowerCase()),
    base: files.map((f) => baseName(f).toLowerCase()),
    kids,
    sorted: new Map(),
    last: null,
  };
}

export function sortRows(rows: Row[]): Row[] {
  return rows.sort((a, b) => (a.dir !== b.dir ? (a.dir ? -1 : 1) : collator.compare(a.name, b.name)));
}

// A folder's rows from the file list, cached per folder.
export function listingRows(l: Listing, folder: string): Row[] {
  const cached = l.sorted.get(folder);
  if (cached) return cached;
  const e = l.kids.get(folder);
  const byName = new Map<string, { dir: boolean; first: number; last: number }>();
  for (const leaf of e?.leaves ?? []) {
    const had = byName.get(leaf.name);
    if (!had || leaf.pos > had.last) byName.set(leaf.name, { dir: false, first: had?.first ?? leaf.pos, last: leaf.pos });
  }
  for (const [name, span] of e?.subs ?? []) {
    const had = byName.get(name);
    if (!had || span.last > had.last)
      byName.set(name, { dir: true, first: Math.min(had?.first ?? span.first, span.first), last: span.last });
  }
  const rows = sortRows([...byName.entries()].sort((a, b) => a[1].first - b[1].first).map(([name, v]) => ({ name, dir: v.dir })));
  l.sorted.set(folder, rows);
  return rows;
}

export function sameList(a: readonly string[] | null, b: readonly string[]): boolean {
  if (!a || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// The best `limit` paths for a filter: every term must appear in the path;
// a name that starts with the last term ranks first, then one that
// contains it, then the rest; shorter paths first within a rank.
export function filterHits(l: Listing, filter: string, limit = 300): string[] {
  if (l.last && l.last.filter === filter && l.last.limit === limit) return l.last.hits;
  const terms = filter.toLowerCase().split(/\s+/).filter(Boolean);
  const key = terms[terms.length - 1] ?? "";
  // A bounded max-heap: its top is the worst candidate kept.
  type C = { score: number; pos: number };
  const worse = (a: C, b: C): boolean =>
    a.score !== b.score ? a.score > b.score : (collator.compare(l.files[a.pos]!, l.files[b.pos]!) || a.pos - b.pos) > 0;
  const heap: C[] = [];
  const up = (i: number) => {
    while (i > 0) {
      const parent = (i - 1) >> 1;
      if (!worse(heap[i]!, heap[parent]!)) break;
      [heap[i], heap[parent]] = [heap[parent]!, heap[i]!];
      i = parent;
    }
  };
  const down = (i: number) => {
    for (;;) {
      const l2 = 2 * i + 1,
        r2 = l2 + 1;
      let m = i;
      if (l2 < heap.length && worse(heap[l2]!, heap[m]!)) m = l2;
      if (r2 < heap.length && worse(heap[r2]!, heap[m]!)) m = r2;
      if (m === i) return;
      [heap[i], heap[m]] = [heap[m]!, heap[i]!];
      i = m;
    }
  };
  for (let pos = 0; pos < l.files.length; pos++) {
    const low = l.lower[pos]!;
    let all = true;
    for (const t of terms)
      if (!low.includes(t)) {
        all = false;
        break;
      }
    if (!all) continue;
    const base = l.base[pos]!;
    const rank = base.startsWith(key) ? 0 : base.includes(key) ? 1 : 2;
    const c = { score: rank * 2 ** 20 + Math.min(l.files[pos]!.length, 2 ** 20 - 1), pos };
    if (heap.length < limit) {
      heap.push(c);
      up(heap.length - 1);
    } else if (c.score <= heap[0]!.score && worse(heap[0]!, c)) {
      heap[0] = c;
      down(0);
    }
  }
  const kept = heap.sort((a, b) => (worse(a, b) ? 1 : -1));
  const hits = kept.map((c) => l.files[c.pos]!);
  l.last = { filter, limit, hits };
  return hits;
}

// ------------------------------------------------------------------ texts

export function unsavedBody(names: string[]): string {
  const head = names.length === 1 ? "One file has" : `${names.length} files have`;
  const shown = names.slice(0, 3).join(", ");
  const more = names.length > 3 ? ` and ${names.length - 3} more` : "";
  return `${head} edits that are not saved. ${shown}${more}`;
}

export type Outside = { kind: "gone" } | { kind: "changed"; hash: string };

export interface BarChoice {
  text: string;
  buttons: Array<{ id: string; label: string; primary?: boolean }>;
}

// The bar's text and buttons for a buffer marked by an outside change.
export function outsideBar(o: Outside, dirty: boolean, discarding: boolean, hadText: boolean, name: string): BarChoice {
  if (o.kind === "changed")
    return {
      text: "Changed outside the editor while you edited it.",
      buttons: [
        { id: "theirs", label: "Load theirs" },
        { id: "keep", label: "Keep mine", primary: true },
      ],
    };
  if (dirty && discarding)
    return {
      text: `Discard your edits to ${name}? They are not saved anywhere.`,
      buttons: [
        { id: "discard-now", label: "Discard" },
        { id: "cancel", label: "Cancel" },
      ],
    };
  if (dirty)
    return {
      text: "This file was deleted outside the editor. Your edits are only here.",
      buttons: [
        { id: "restore", label: "Restore it", primary: true },
        { id: "discard", label: "Discard…" },
      ],
    };
  return {
    text: "This file was deleted outside the editor.",
    buttons: hadText
      ? [
          { id: "restore", label: "Restore it" },
          { id: "close", label: "Close" },
        ]
      : [{ id: "close", label: "Close" }],
  };
}

export type ReadAnswer = AnswerOf<"code_read">;

// The sentence for a read the editor does not open, or null when it opens.
export function unopenable(r: ReadAnswer): string | null {
  if (r.binary) return "This file is binary, so the editor does not show it.";
  if (r.too_large) return "This file is larger than 5 MB, so the editor does not open it.";
  if (r.not_utf8) return "This file is not UTF-8 text (another encoding), so the editor does not open it.";
  if (typeof r.text !== "string" && !r.refused) return "The editor cannot show this file.";
  return null;
}

// ------------------------------------------------------------------ saving

// The flash of a refused save: a host being reconnected keeps the edits for
// another try; any other refusal shows its own sentence.
export function saveRefusedText(code: ErrorCode | "", sentence: string): string {
  return code === "not_connected" ? "Not saved yet: the computer is reconnecting. Your edits are kept; save again in a moment." : sentence;
}
