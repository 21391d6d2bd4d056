// Text-to-markup helpers. Every value that comes from outside goes through
// `esc` (or one of the helpers built on it) before it becomes markup.

const ESCAPES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function esc(value: unknown): string {
  return String(value ?? "").replace(/[&<>"']/g, (c) => ESCAPES[c]!);
}

export type AttrValue = string | number | boolean | null | undefined;

// Drops false, null and absent values; true becomes a bare attribute.
export function attrs(obj: Record<string, AttrValue>): string {
  let out = "";
  for (const [k, v] of Object.entries(obj)) {
    if (v === false || v === null || v === undefined) continue;
    out += v === true ? ` ${k}` : ` ${k}="${esc(v)}"`;
  }
  return out;
}

export function cls(...parts: Array<string | false | null | undefined | 0>): string {
  return parts.filter(Boolean).join(" ");
}

// Arrows, technical symbols and check marks render in the symbol face.
const SYM = /([\u2190-\u21FF\u2300-\u23FF\u2610-\u2612\u2713-\u2718]+)/g;

// Escaped text with symbol runs wrapped as "ui-sym".
export function label(text: unknown): string {
  return esc(text).replace(SYM, '<span class="ui-sym">$1</span>');
}

// Quoted names of up to 48 characters and technical tokens (dashed or
// slashed words, options like --name) are marked so that they may break
// anywhere.
const NAMES = /(“[^”]{1,48}”|„[^“]{1,48}“|«[^»]{1,48}»|"[^"]{1,48}"|--?[A-Za-z][\w-]*|[\w.~]+(?:[/-][\w.~]+)+\/?)/g;

export function sentence(text: unknown): string {
  const raw = String(text ?? "");
  let out = "";
  let last = 0;
  for (const m of raw.matchAll(NAMES)) {
    out += label(raw.slice(last, m.index)) + `<span class="ui-name">${label(m[0])}</span>`;
    last = m.index + m[0].length;
  }
  return out + label(raw.slice(last));
}

// Whole numbers; negative or invalid as 0; above 99 as "99+".
export function countText(n: unknown): string {
  const v = typeof n === "number" && Number.isFinite(n) ? Math.trunc(n) : 0;
  if (v <= 0) return "0";
  return v > 99 ? "99+" : String(v);
}

let nextId = 1;
const OWN_PREFIXES = new Set<string>();

export function uid(prefix: string): string {
  OWN_PREFIXES.add(prefix);
  return `${prefix}-u${nextId++}`;
}

// Markup with the numbers of this library's own ids left out: two drawings
// of the same thing compare equal though each took fresh ids.
export function withoutOwnIds(markup: string): string {
  return markup.replace(/\b([a-z][a-z0-9]*)-u\d+\b/g, (id, prefix: string) => (OWN_PREFIXES.has(prefix) ? `${prefix}-u` : id));
}
