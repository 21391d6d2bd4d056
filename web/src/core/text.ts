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
