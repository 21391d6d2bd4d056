// The palette's matcher and ordering.

export interface PaletteEntry {
  id: string;
  section: string;
  label: string;
  note?: string;
  icon?: string;
  state?: string;
  kbd?: string;
  words?: string[];
}

export interface Match {
  score: number;
  marks: number[]; // matched characters of the label, by their place in it
  fuzzy: boolean;
  loose: boolean;
}

const WORD_START = new Set([" ", "\t", "\n", "-", "_", ".", "/", "·", ":", "›"]);

function occurrences(hay: string, word: string): number[] {
  const out: number[] = [];
  for (let i = hay.indexOf(word); i >= 0; i = hay.indexOf(word, i + 1)) out.push(i);
  return out;
}

// The shortest span of `label` that holds the word's characters in order.
function shortestSpan(label: string, word: string): { start: number; positions: number[] } | null {
  let best: number[] | null = null;
  for (let s = label.indexOf(word[0]!); s >= 0; s = label.indexOf(word[0]!, s + 1)) {
    const pos = [s];
    let at = s;
    for (let k = 1; k < word.length; k++) {
      at = label.indexOf(word[k]!, at + 1);
      if (at < 0) break;
      pos.push(at);
    }
    if (pos.length < word.length) break;
    if (!best || pos[pos.length - 1]! - pos[0]! < best[best.length - 1]! - best[0]!) best = pos;
  }
  return best ? { start: best[0]!, positions: best } : null;
}

export function matchEntry(e: PaletteEntry, query: string): Match | null {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  const m: Match = { score: 0, marks: [], fuzzy: false, loose: false };
  if (!words.length) return m;
  const label = e.label.toLowerCase();
  const note = (e.note ?? "").toLowerCase();
  const section = e.section.toLowerCase();
  const extra = (e.words ?? []).map((w) => w.toLowerCase());
  for (const w of words) {
    const at = occurrences(label, w);
    if (at.length) {
      const pick = at.includes(0) ? 0 : (at.find((i) => WORD_START.has(label[i - 1]!)) ?? at[0]!);
      for (let i = 0; i < w.length; i++) m.marks.push(pick + i);
      m.score += pick === 0 ? 0 : WORD_START.has(label[pick - 1]!) ? 1 : 2;
      continue;
    }
    if (note.includes(w) || section.includes(w) || extra.some((x) => x.startsWith(w))) {
      m.score += 3;
      continue;
    }
    if (w.length < 2) return null;
    const span = shortestSpan(label, w);
    if (!span) return null;
    m.marks.push(...span.positions);
    m.fuzzy = true;
    const width = span.positions[span.positions.length - 1]! - span.positions[0]! + 1;
    if (width >= 2 * w.length) m.loose = true;
    m.score += 4 + (width - w.length) / Math.max(1, label.length);
  }
  m.marks = [...new Set(m.marks.map(toCharacter(label)))].sort((a, b) => a - b);
  return m;
}

// From a position in the text's UTF-16 units to the character it falls in
// (a character outside the BMP takes two units).
function toCharacter(text: string): (unit: number) => number {
  const at: number[] = [];
  let n = 0;
  for (const ch of text) {
    for (let k = 0; k < ch.length; k++) at.push(n);
    n++;
  }
  return (unit) => at[unit] ?? unit;
}

export interface PaletteGroup<E extends PaletteEntry> {
  section: string;
  entries: Array<{ entry: E; match: Match }>;
}

export const BROWSE_LIMITS: Record<string, number> = { Sessions: 5, Projects: 3, Ended: 3 };

export function orderEntries<E extends PaletteEntry>(
  entries: E[],
  query: string,
  sections: string[],
  limits: Record<string, number> = BROWSE_LIMITS,
): Array<PaletteGroup<E>> {
  const q = query.trim();
  let matched = entries
    .map((entry) => ({ entry, match: matchEntry(entry, q) }))
    .filter((x): x is { entry: E; match: Match } => x.match !== null);
  if (matched.some((x) => !x.match.fuzzy)) matched = matched.filter((x) => !x.match.loose);
  if (q) matched = matched.map((x, i) => ({ ...x, i })).sort((a, b) => a.match.score - b.match.score || a.i - b.i);
  const order = [...sections, ...new Set(entries.map((e) => e.section).filter((s) => !sections.includes(s)))];
  let groups: Array<PaletteGroup<E>> = order
    .map((section) => ({
      section,
      entries: matched.filter((x) => x.entry.section === section).map(({ entry, match }) => ({ entry, match })),
    }))
    .filter((g) => g.entries.length);
  if (q) {
    const best = (g: PaletteGroup<E>) => Math.min(...g.entries.map((x) => x.match.score));
    groups = groups
      .map((g, i) => ({ g, i }))
      .sort((a, b) => best(a.g) - best(b.g) || a.i - b.i)
      .map((x) => x.g);
  } else {
    groups = groups.map((g) => (limits[g.section] !== undefined ? { ...g, entries: g.entries.slice(0, limits[g.section]) } : g));
  }
  return groups;
}
