// Name marks: each session name gets one of 16 small symbols and one of 12
// colours, the same every time the name comes back, and kept in the
// workspace (`ident`) so that two names already seen never swap.

import { sessionShortName } from "../lookup/names";

export const MARKS = ["●", "■", "▲", "◆", "★", "✚", "✖", "◐", "♠", "♣", "♥", "♦", "☀", "☂", "✿", "⬟"] as const;
export const COLOURS = 12;

export type Ident = Record<string, [number, number]>;

// Keyed by the name as it is shown short.
export const markKey = (name: string): string => sessionShortName(name).toLowerCase();

// FNV-1a over the UTF-16 code units, as a non-negative whole number.
export function fnv(text: string, seed: number): number {
  let h = seed | 0;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  return Math.abs(h | 0);
}

// Steps past values other keys hold, at most once round.
function free(start: number, size: number, taken: Set<number>): number {
  for (let i = 0; i < size; i++) {
    const v = (start + i) % size;
    if (!taken.has(v)) return v;
  }
  return start;
}

// The mark and colour of a name; a name not yet in `ident` is given its
// pair there (the answer says whether `ident` changed).
export function markOf(name: string, ident: Ident): { mark: number; colour: number; added: boolean } {
  const key = markKey(name);
  const known = ident[key];
  if (known) return { mark: known[0], colour: known[1], added: false };
  const pairs = Object.values(ident);
  const mark = free(fnv(key, 40503) % MARKS.length, MARKS.length, new Set(pairs.map((p) => p[0])));
  const colour = free(fnv(key, 2166136261) % COLOURS, COLOURS, new Set(pairs.map((p) => p[1])));
  ident[key] = [mark, colour];
  return { mark, colour, added: true };
}
