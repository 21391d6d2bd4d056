// The fold of a long removal shown inline: the removed lines it hides, and
// the pieces in which they are drawn once the person opens it. Drawing
// thousands of removed lines at once stalls the page (they are not document
// lines, so the editor cannot draw only those in view).

// Lines drawn per piece; the next piece is drawn as its marker scrolls into view.
export const FOLD_PIECE = 300;

export interface LineSpan {
  from: number; // first line, 1-based
  to: number; // last line, inclusive
}

// The old text's lines a fold hides, for a removal of lines `start` to `end`
// shown with at most `maxLines` lines: the package keeps the first and last
// (maxLines / 2 - 1) lines in view around it. None when the removal is shown whole.
export function foldedLines(start: number, end: number, maxLines: number): LineSpan | null {
  if (end - start <= maxLines) return null;
  const half = (maxLines >> 1) - 1;
  const span = { from: start + half + 1, to: end - half - 1 };
  return span.from <= span.to ? span : null;
}

// The next piece of a span and what is left after it.
export function nextPiece(span: LineSpan, size = FOLD_PIECE): { piece: LineSpan; rest: LineSpan | null } {
  const last = Math.min(span.to, span.from + Math.max(1, size) - 1);
  return { piece: { from: span.from, to: last }, rest: last < span.to ? { from: last + 1, to: span.to } : null };
}

export function moreLinesText(span: LineSpan): string {
  const n = span.to - span.from + 1;
  return n === 1 ? "1 more line" : `${n} more lines`;
}
