// The diff of two texts for the diff view. The editor's character diff
// gives up on long texts (past its scan limit a whole range becomes one
// change, so a 3,000-line file with a few edited lines shows as removed
// and written again). Long texts are therefore compared line by line
// first, and only the runs of changed lines character by character, with
// the same scan limit and one time limit for the whole.
import { Change, diff } from "@codemirror/merge";

export interface DiffLimits {
  scanLimit: number;
  timeout: number;
}

// Where each line begins, its line feed included; the last entry is the
// text's length (a text ending in a line feed has no empty last line).
function lineStarts(s: string): number[] {
  const starts = [0];
  for (let at = s.indexOf("\n"); at >= 0; at = s.indexOf("\n", at + 1)) starts.push(at + 1);
  if (starts[starts.length - 1] !== s.length) starts.push(s.length);
  return starts;
}

const MAX_CODES = 0xffff;

// Each distinct line as one character, so the line comparison is a
// character diff of two short texts.
function lineCodes(s: string, starts: number[], codes: Map<string, number>): string | null {
  const out: string[] = [];
  for (let i = 0; i + 1 < starts.length; i++) {
    const line = s.slice(starts[i], starts[i + 1]);
    let code = codes.get(line);
    if (code === undefined) {
      if (codes.size >= MAX_CODES) return null;
      code = codes.size;
      codes.set(line, code);
    }
    out.push(String.fromCharCode(code));
  }
  return out.join("");
}

export function reviewDiff(a: string, b: string, limits: DiffLimits, now: () => number = Date.now): readonly Change[] {
  // Below this length the character diff never gives up on length alone.
  if (Math.min(a.length, b.length) <= (limits.scanLimit >> 1) * 16) return diff(a, b, limits);
  const deadline = now() + limits.timeout;
  const left = () => ({ scanLimit: limits.scanLimit, timeout: Math.max(1, deadline - now()) });
  const startsA = lineStarts(a);
  const startsB = lineStarts(b);
  const codes = new Map<string, number>();
  const codesA = lineCodes(a, startsA, codes);
  const codesB = codesA === null ? null : lineCodes(b, startsB, codes);
  if (codesA === null || codesB === null) return diff(a, b, limits);
  const out: Change[] = [];
  for (const run of diff(codesA, codesB, left())) {
    const fromA = startsA[run.fromA]!;
    const toA = startsA[run.toA]!;
    const fromB = startsB[run.fromB]!;
    const toB = startsB[run.toB]!;
    if (fromA === toA || fromB === toB) {
      out.push(new Change(fromA, toA, fromB, toB));
      continue;
    }
    for (const c of diff(a.slice(fromA, toA), b.slice(fromB, toB), left()))
      out.push(new Change(c.fromA + fromA, c.toA + fromA, c.fromB + fromB, c.toB + fromB));
  }
  return out;
}
