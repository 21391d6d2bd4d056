// Files attached in a composer, free of the page: the list's rules, the
// names of pasted files, the mentions written into a message, the sentences
// of a failed send and the held first messages kept across restarts.

export interface ChatFile {
  path: string;
  source?: string;
  name: string;
  size?: number;
  image?: boolean;
  dir?: boolean;
  preview?: string | null;
}

export interface Item {
  path: string;
  name: string;
  image: boolean;
  dir?: boolean;
  size?: number;
  preview?: string | null;
  state?: "loading" | "error";
  error?: string;
  retry?: boolean;
}

export const PASTE_LIMIT = 20 * 1024 * 1024;
export const NO_TEXT = "Have a look at these files.";

// The last component of a path, split at "/" or "\".
export function baseName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] || path;
}

export function isImageName(name: string): boolean {
  return /\.(png|jpe?g|gif|webp)$/i.test(name);
}

export function pathPlaceholder(path: string): Item {
  const name = baseName(path);
  return { path: `pending:${path}`, name, image: isImageName(name), state: "loading" };
}

export function pastePlaceholder(n: number, name: string): Item {
  return { path: `pending:${n}:${name}`, name, image: isImageName(name), state: "loading" };
}

// Adds items whose path is not in the list yet.
export function addItems(list: readonly Item[], items: readonly Item[]): Item[] {
  const out = [...list];
  for (const it of items) if (!out.some((x) => x.path === it.path)) out.push(it);
  return out;
}

// The list without the items a send took: what was attached while the send
// was under way stays for the next one.
export function withoutTaken(list: readonly Item[], taken: readonly Item[]): Item[] {
  return list.filter((x) => !taken.some((t) => t.path === x.path));
}

// The placeholder replaced by its checked entry, or dropped when another
// item already has that entry's path.
export function settle(list: readonly Item[], placeholder: string, entry: ChatFile | { error: string | null }): Item[] {
  const at = list.findIndex((x) => x.path === placeholder);
  if (at < 0) return [...list];
  const out = [...list];
  if ("path" in entry) {
    if (out.some((x, i) => i !== at && x.path === entry.path)) {
      out.splice(at, 1);
      return out;
    }
    out[at] = {
      path: entry.path,
      name: entry.name,
      image: !!entry.image,
      dir: !!entry.dir,
      size: entry.size ?? 0,
      preview: entry.preview ?? null,
    };
    return out;
  }
  // A failure without a text leaves the item without an error: the chip
  // says it could not be attached.
  out[at] = { ...out[at]!, state: "error", ...(entry.error ? { error: entry.error } : {}) };
  return out;
}

// What a check answered for one file: the file, or its error ("The file
// could not be checked." when it gives none).
export function checkedEntry(a: { file?: ChatFile | null; error?: string | null } | undefined): ChatFile | { error: string } {
  return a?.file ? a.file : { error: a?.error || "The file could not be checked." };
}

// The name a pasted file is stored under: its own, unless it has none or
// is the clipboard's generic "image.*"; then "pasted-HHMMSS.<ext>" (UTC).
export function pastedName(fileName: string, type: string, at: Date): string {
  if (fileName && !/^image\.(png|jpe?g|tiff?|gif)$/i.test(fileName)) return fileName;
  const two = (n: number) => String(n).padStart(2, "0");
  let ext = (type.split("/")[1] ?? "").replace(/[^A-Za-z0-9]/g, "");
  if (ext === "jpeg") ext = "jpg";
  return `pasted-${two(at.getUTCHours())}${two(at.getUTCMinutes())}${two(at.getUTCSeconds())}.${ext || "png"}`;
}

export function mb(bytes: number): string {
  return (bytes / 1024 / 1024).toFixed(1);
}

export function tooLargeText(name: string, bytes: number): string {
  return `${name || "The pasted file"} is ${mb(bytes)} MB: files up to 20.0 MB can be attached.`;
}

export function mention(path: string): string {
  // Unicode's White_Space set, as the core's check counts it: U+0085 is
  // white space, U+FEFF is not.
  return /[\p{White_Space}"']/u.test(path) ? `"${path}"` : `@${path}`;
}

// The message with the files' mentions before its text.
export function messageWithFiles(text: string, paths: readonly string[]): string {
  if (!paths.length) return text;
  return `${paths.map(mention).join(" ")}\n\n${text === "" ? NO_TEXT : text}`;
}

// The text of a held message without the mentions put before it.
export function withoutMentions(message: string, paths: readonly string[]): string {
  const head = paths.map(mention).join(" ");
  let rest = message.startsWith(head) ? message.slice(head.length).replace(/^\n\n/, "") : message;
  if (rest === NO_TEXT) rest = "";
  return rest;
}

// A text put back into a message box: into an empty box as it is, not again
// when the box holds it already, else before the box's text with a blank
// line between; a blank text changes nothing.
export function joinTexts(text: string, box: string): string {
  if (!text.trim() || box.includes(text)) return box;
  return box ? `${text}\n\n${box}` : text;
}

export function withLead(lead: string, error: string): string {
  return `${lead.endsWith(".") ? lead : lead + "."} ${error}`;
}

// The sentence that stops a send for a failed file.
export function failedFileText(it: Item): string {
  return `${it.name} could not be attached${it.error ? `: ${it.error}` : "."} Remove it or attach it again, then send. Your message is still in the box.`;
}

export function waitingText(loading: number): string {
  return loading === 1 ? "Waiting for the file to finish…" : `Waiting for ${loading} files to finish…`;
}

export interface Held {
  text: string;
  files: Item[];
}

// The held first messages as the workspace saves them: no previews, and a
// file still on its way saved as a failed one to send again.
export function heldForSave(held: Record<string, Held>): Record<string, Held> {
  const out: Record<string, Held> = {};
  for (const [id, h] of Object.entries(held)) {
    out[id] = {
      text: h.text,
      files: h.files.map((f) => {
        const { preview: _preview, ...rest } = f;
        return f.state === "loading"
          ? { ...rest, state: "error", error: "Not sent: the app restarted while it went up.", retry: true }
          : rest;
      }),
    };
  }
  return out;
}

// The held messages read back: only of sessions that still exist, with a
// text and a list of files that each have a path and a name.
export function heldFromSaved(saved: unknown, sessions: ReadonlySet<string>): Record<string, Held> {
  const out: Record<string, Held> = {};
  if (!saved || typeof saved !== "object") return out;
  for (const [id, v] of Object.entries(saved as Record<string, unknown>)) {
    const h = v as { text?: unknown; files?: unknown } | null;
    if (!sessions.has(id) || !h || typeof h.text !== "string" || !Array.isArray(h.files)) continue;
    const files: Item[] = [];
    for (const f of h.files as Array<Record<string, unknown>>) {
      if (!f || typeof f.path !== "string" || typeof f.name !== "string") continue;
      files.push({ ...(f as unknown as Item), image: !!f.image });
    }
    out[id] = { text: h.text, files };
  }
  return out;
}
