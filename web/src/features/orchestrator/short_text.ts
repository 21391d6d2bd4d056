// Short forms of texts her tools and notifications show.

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
