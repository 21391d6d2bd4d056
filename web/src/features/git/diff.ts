// A read-only diff of two texts, unified or side by side, built from the
// line changes the `diff` package finds.
import { diffLines } from "diff";
import { esc } from "../../core/escape";

export type DiffMode = "unified" | "split";

export interface DiffRow {
  kind: "same" | "del" | "add";
  a: number | null; // line number on the old side
  b: number | null; // line number on the new side
  text: string;
}

export function diffRows(before: string, after: string): DiffRow[] {
  const rows: DiffRow[] = [];
  let a = 1;
  let b = 1;
  for (const part of diffLines(before, after)) {
    const lines = part.value.split("\n");
    if (lines[lines.length - 1] === "") lines.pop();
    for (const text of lines) {
      if (part.added) rows.push({ kind: "add", a: null, b: b++, text });
      else if (part.removed) rows.push({ kind: "del", a: a++, b: null, text });
      else rows.push({ kind: "same", a: a++, b: b++, text });
    }
  }
  return rows;
}

// Side-by-side pairs: a run of removals is set against the additions that
// follow it.
export function splitPairs(rows: DiffRow[]): Array<[DiffRow | null, DiffRow | null]> {
  const out: Array<[DiffRow | null, DiffRow | null]> = [];
  for (let i = 0; i < rows.length;) {
    const r = rows[i]!;
    if (r.kind === "same") {
      out.push([r, r]);
      i++;
      continue;
    }
    const dels: DiffRow[] = [];
    const adds: DiffRow[] = [];
    while (i < rows.length && rows[i]!.kind === "del") dels.push(rows[i++]!);
    while (i < rows.length && rows[i]!.kind === "add") adds.push(rows[i++]!);
    for (let k = 0; k < Math.max(dels.length, adds.length); k++) out.push([dels[k] ?? null, adds[k] ?? null]);
  }
  return out;
}

const num = (n: number | null) => `<span class="gd-n">${n ?? ""}</span>`;
const cell = (r: DiffRow | null) =>
  r
    ? `<div class="gd-c is-${r.kind}">${num(r.kind === "add" ? r.b : r.a)}<span class="gd-t">${esc(r.text)}</span></div>`
    : `<div class="gd-c is-none"></div>`;

export function diffMarkup(before: string, after: string, mode: DiffMode): string {
  const rows = diffRows(before, after);
  if (!rows.some((r) => r.kind !== "same")) return `<p class="gd-none">No line changes.</p>`;
  if (mode === "split")
    return `<div class="gd is-split" role="table" aria-label="Changes side by side">${splitPairs(rows)
      .map(([l, r]) => `<div class="gd-r" role="row">${cell(l)}${cell(r?.kind === "same" ? { ...r, a: r.b } : r)}</div>`)
      .join("")}</div>`;
  return `<div class="gd is-unified" role="table" aria-label="Changes">${rows
    .map(
      (r) =>
        `<div class="gd-r is-${r.kind}" role="row">${num(r.a)}${num(r.b)}<span class="gd-s">${r.kind === "add" ? "+" : r.kind === "del" ? "−" : " "}</span><span class="gd-t">${esc(r.text)}</span></div>`,
    )
    .join("")}</div>`;
}
