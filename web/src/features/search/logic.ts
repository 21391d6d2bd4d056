// The search view's pure parts: the highlight pattern, the summary line,
// the shown lines of a hit and the moves of the selection.
import { esc } from "../../core/escape";
import type { AnswerOf } from "../../core/ipc";

export type Mode = "text" | "symbol" | "semantic";

export type SearchAnswer = AnswerOf<"search_run">;
export type FileHits = SearchAnswer["files"][number];
export type Hit = FileHits["hits"][number];

export interface Toggles {
  regex: boolean;
  case: boolean;
  word: boolean;
}

export const MODES: ReadonlyArray<{ id: Mode; label: string; hint: string; key: string; placeholder: string; short: string }> = [
  { id: "text", label: "Text", hint: "Words or a pattern in every file", key: "1", placeholder: "Search this project", short: "Search" },
  {
    id: "symbol",
    label: "Symbol",
    hint: "Functions, types and constants by name",
    key: "2",
    placeholder: "Find a symbol by name",
    short: "Find a symbol",
  },
  {
    id: "semantic",
    label: "Meaning",
    hint: "Code that is about what you describe",
    key: "3",
    placeholder: "Describe what the code does",
    short: "Describe it",
  },
];

export function modeTooltip(m: (typeof MODES)[number]): string {
  return `${m.hint} (⌥${m.key})`;
}

const SPECIAL = /[\\.+*?()|[\]{}^$]/g;

// The query made into the pattern the core sends, as a JavaScript RegExp
// for highlighting; none when it does not compile.
export function highlightPattern(query: string, t: Toggles): RegExp | null {
  let source = t.regex ? query : query.replace(SPECIAL, "\\$&");
  if (t.word) source = `\\b(?:${source})\\b`;
  try {
    return new RegExp(source, t.case ? "g" : "gi");
  } catch {
    return null;
  }
}

export function summaryParts(a: SearchAnswer): { total: number; files: number; source: string } {
  return {
    total: a.total,
    files: a.files.length,
    source: a.via === "service" ? "through the local service" : "through the Ondrel command line",
  };
}

export interface ShownLine {
  n: number;
  text: string;
  match: boolean;
}

export function hitLines(h: Hit): ShownLine[] {
  let lines: ShownLine[];
  if (h.snippet && h.snippet.length) lines = h.snippet.map((text, i) => ({ n: h.line + i, text, match: i === 0 }));
  else
    lines = [
      ...(h.before ?? []).map(([n, text]) => ({ n, text, match: false })),
      { n: h.line, text: h.text, match: true },
      ...(h.after ?? []).map(([n, text]) => ({ n, text, match: false })),
    ];
  const indents = lines.filter((l) => l.text.trim()).map((l) => /^\s*/.exec(l.text)![0].length);
  const cut = Math.min(40, indents.length ? Math.min(...indents) : 0);
  return lines.map((l) => ({ ...l, text: l.text.slice(Math.min(cut, /^\s*/.exec(l.text)![0].length)) }));
}

// The next selection over the hits of unfolded files, one step.
export function moveSelection(
  files: FileHits[],
  closed: ReadonlySet<string>,
  sel: [number, number] | null,
  step: 1 | -1,
): [number, number] | null {
  const order: Array<[number, number]> = [];
  files.forEach((f, fi) => {
    if (!closed.has(f.path)) f.hits.forEach((_, hi) => order.push([fi, hi]));
  });
  if (!order.length) return sel;
  if (!sel) return order[0]!;
  const at = order.findIndex(([f, h]) => f === sel[0] && h === sel[1]);
  if (at < 0) return order[0]!;
  return order[Math.max(0, Math.min(order.length - 1, at + step))]!;
}

// The column (from 1) of the first match in a text hit's line, or none.
export function hitColumn(text: string, pattern: RegExp | null): number | null {
  if (!pattern) return null;
  pattern.lastIndex = 0;
  const m = pattern.exec(text);
  pattern.lastIndex = 0;
  return m ? m.index + 1 : null;
}

// The opener's failure as a note first in the list, once per path.
export function withOpenFailure(notes: string[], path: string, error: string): string[] {
  return [`${path}: ${error}`, ...notes.filter((n) => !n.startsWith(`${path}: `))].slice(0, 6);
}

// The markup of a hit's heading: its kind, then its scope ("in …" for text
// hits, bold otherwise). Both come from the tool's answer and stay text.
export function hitHead(h: Pick<Hit, "kind" | "scope">, mode: string): string {
  return [h.kind ? esc(h.kind) : "", h.scope ? (mode === "text" ? `in ${esc(h.scope)}` : `<b>${esc(h.scope)}</b>`) : ""]
    .filter(Boolean)
    .join(" ");
}
