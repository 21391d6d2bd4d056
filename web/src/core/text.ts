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
