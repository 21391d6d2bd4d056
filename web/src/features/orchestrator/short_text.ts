// Short forms of texts her tools and notifications show.

// The first line of a text that says something, without its Markdown marks,
// cut to n characters.
export function headlineCut(v: unknown, n = Number.POSITIVE_INFINITY): string {
  if (typeof v !== "string") return "";
  const line = v.split(/\r?\n/).find((l) => l.trim()) ?? "";
  const clean = line
    .trim()
    .replace(/^[#>*\- ]+/, "")
    .replace(/\*\*/g, "");
  return clean.length > n ? `${clean.slice(0, n - 1)}…` : clean;
}

// A session's name as short as a notification can say it.
export function sessionShortName(name: string): string {
  const m = /^(\S.*\S|\S)-([^\s-]{1,6})$/.exec(name);
  if (m && m[1]!.replace(/\s/g, "").length >= 4) return m[2]!;
  if (name.length > 22) {
    const room = name.slice(0, 21);
    const at = room.lastIndexOf(" ");
    return `${(at > 0 ? room.slice(0, at) : room).trimEnd()}…`;
  }
  return name;
}
