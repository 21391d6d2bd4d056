// Short forms of texts that the page shows or hands on.

// The first line of a text that says something, without its leading
// Markdown marks and its "**", cut to n characters (the last one "…").
export function headlineCut(v: unknown, n = Number.POSITIVE_INFINITY): string {
  if (typeof v !== "string") return "";
  const line = v.split(/\r?\n/).find((l) => l.trim()) ?? "";
  const clean = line
    .trim()
    .replace(/^[#>*\- ]+/, "")
    .replace(/\*\*/g, "");
  return clean.length > n ? `${clean.slice(0, n - 1)}…` : clean;
}
