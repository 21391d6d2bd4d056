// Short forms of texts that the page shows or hands on.

// The first line of a text that says something, without its leading
// Markdown marks and its "**", cut to n characters (the last one "…").
export function headlineCut(v: unknown, n = Number.POSITIVE_INFINITY): string {
  if (typeof v !== "string") return "";
  const line = v.split(/\r?\n/).find((l) => l.trim()) ?? "";
  const clean = line
    .trim()
    .replace(/^[#>*\-\s]+/, "")
    .replace(/\*\*/g, "");
  // Counted in characters, so a cut never splits one in two.
  const chars = [...clean];
  return chars.length > n ? `${chars.slice(0, Math.max(0, n - 1)).join("")}…` : clean;
}

// A folder as a person types it on this computer: "~" and "~/…" are the
// home folder (unchanged while home is not known); white space at the ends
// goes.
export function expandHome(text: string, home: string): string {
  const t = text.trim();
  if (!home) return t;
  if (t === "~") return home;
  if (t.startsWith("~/")) return `${home.replace(/\/+$/, "")}${t.slice(1)}`;
  return t;
}

// A folder inside the home folder is shown from "~".
export function tildePath(path: string, home: string): string {
  const h = home.replace(/\/+$/, "");
  if (!h) return path;
  if (path === h) return "~";
  return path.startsWith(h + "/") ? "~" + path.slice(h.length) : path;
}

// How many characters a text holds (a pair of UTF-16 halves counts as one).
export function charCount(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

// The first `n` characters of a text, never splitting a pair of halves.
export function firstChars(text: string, n: number): string {
  if (text.length <= n) return text;
  return [...text].slice(0, Math.max(0, n)).join("");
}

// A field's value cut to `max` characters (not UTF-16 units) the way a
// length limit cuts typing or a paste: the characters just put in before the
// caret go first. Answers the value and the caret, both in UTF-16 units.
export function fitChars(value: string, caret: number, max: number): { value: string; caret: number } {
  const chars = [...value];
  const over = chars.length - max;
  if (over <= 0) return { value, caret };
  const at = [...value.slice(0, caret)].length;
  if (at < over) return { value: chars.slice(at, at + max).join(""), caret: 0 };
  const before = chars.slice(0, at - over).join("");
  return { value: before + chars.slice(at).join(""), caret: before.length };
}

// The last `n` characters of a text (a pair of UTF-16 halves counts as one
// character and is never split).
export function lastChars(text: string, n: number): string {
  if (text.length <= n) return text;
  let i = text.length;
  for (let count = 0; count < n && i > 0; count++) {
    const c = text.charCodeAt(i - 1);
    i -= c >= 0xdc00 && c <= 0xdfff && i >= 2 && (text.charCodeAt(i - 2) & 0xfc00) === 0xd800 ? 2 : 1;
  }
  return text.slice(i);
}

// The core's white space (Unicode's White_Space: U+0085 is one, a
// byte-order mark is not), so both sides trim a text alike.
export const CORE_SPACE = "\\t-\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000";
const EDGE_SPACE = new RegExp(`^[${CORE_SPACE}]+|[${CORE_SPACE}]+$`, "g");

export function coreTrim(text: string): string {
  return text.replace(EDGE_SPACE, "");
}
