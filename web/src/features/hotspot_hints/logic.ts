// What a task or a session asks the hotspot hints for, and how a hint reads:
// the "Busy code" boxes and the "Busy" badge's tooltip.
import type { AnswerOf } from "../../core/ipc";

export type HintAnswer = AnswerOf<"landing_hotspots">[number];
export type HotHint = HintAnswer["hints"][number];

export interface Work {
  number: number | null;
  files: string[];
  text: string | null;
  project: string | null;
}

// How many boxes a view shows before it counts the rest.
export const SHOWN = 3;

// A task's work: the files of its sessions, its title, goal and acceptance
// (those given) joined by blanks, the number at the end of its merge
// request's reference ("!57" is 57) and its project.
export function taskWork(o: {
  files: string[];
  title?: unknown;
  goal?: unknown;
  acceptance?: unknown;
  mergeRef: string | null;
  project: string | null;
}): Work {
  const words = [o.title, o.goal, o.acceptance].filter((v): v is string => typeof v === "string" && v.trim() !== "");
  return {
    number: requestNumber(o.mergeRef),
    files: sortedFiles(o.files),
    text: words.length ? words.join(" ") : null,
    project: o.project,
  };
}

export function sessionWork(files: string[], project: string): Work {
  return { number: null, files: sortedFiles(files), text: null, project };
}

// The Landing project a project of this window is: the one named exactly
// as the project is shown, else as its folder, else either of those in
// another case; none when no Landing project has such a name (the work
// then gets no hints rather than another project's).
export function landingProjectFor(local: { name: string; root: string }, landing: readonly string[]): string | null {
  const folder = local.root.replace(/\/+$/, "").split("/").pop() ?? "";
  const wanted = [local.name.trim(), folder].filter(Boolean);
  for (const w of wanted) if (landing.includes(w)) return w;
  for (const w of wanted) {
    const found = landing.filter((n) => n.toLowerCase() === w.toLowerCase());
    if (found.length === 1) return found[0]!;
  }
  return null;
}

function sortedFiles(files: string[]): string[] {
  return [...new Set(files)].sort();
}

export function requestNumber(ref: string | null): number | null {
  const m = ref ? /(\d+)$/.exec(ref) : null;
  if (!m) return null;
  const n = Number(m[1]);
  return Number.isSafeInteger(n) ? n : null;
}

// Paths a repository's status gives (relative to its root) as seen from a
// folder inside it; files outside the folder are left out.
export function relativeTo(root: string, folder: string, paths: string[]): string[] {
  const trim = (p: string) => p.replace(/\/+$/, "");
  const r = trim(root);
  const f = trim(folder);
  if (f !== r && !f.startsWith(`${r}/`)) return [];
  const inner = f === r ? "" : `${f.slice(r.length + 1)}/`;
  return paths
    .filter((p) => p.startsWith(inner))
    .map((p) => p.slice(inner.length))
    .filter((p) => p !== "");
}

function capital(text: string): string {
  return text ? text.charAt(0).toUpperCase() + text.slice(1) : text;
}

export function hintTitle(h: HotHint): string {
  return `Busy code: ${h.file}`;
}

// The reason as a sentence, the hot parts, the other open requests (when one
// of them has a title) and the advice, joined by blanks.
export function hintBody(h: HotHint): string {
  const parts = [`${capital(h.why)}.`];
  if (h.units.length) parts.push(`Hot here: ${h.units.join(", ")}.`);
  if (h.with.some((o) => !!o.title)) parts.push(`Also open: ${h.with.map((o) => (o.title ? `${o.ref} “${o.title}”` : o.ref)).join(", ")}.`);
  parts.push(h.suggestion);
  return parts.join(" ");
}

export function moreLine(n: number): string {
  return `${n} more busy ${n === 1 ? "file" : "files"} in this work.`;
}

// The boxes a view shows: at most three hints, then one line for the rest.
export function hintBoxes(hints: HotHint[]): { boxes: Array<{ title: string; body: string }>; more: string | null } {
  const boxes = hints.slice(0, SHOWN).map((h) => ({ title: hintTitle(h), body: hintBody(h) }));
  return { boxes, more: hints.length > SHOWN ? moreLine(hints.length - SHOWN) : null };
}

// Reads one answer element; anything malformed gives no hints.
export function readHints(v: unknown): HotHint[] {
  const hints = (v as { hints?: unknown } | null)?.hints;
  if (!Array.isArray(hints)) return [];
  return hints.filter(
    (h): h is HotHint =>
      !!h &&
      typeof h === "object" &&
      typeof (h as HotHint).file === "string" &&
      typeof (h as HotHint).why === "string" &&
      typeof (h as HotHint).suggestion === "string" &&
      Array.isArray((h as HotHint).units) &&
      Array.isArray((h as HotHint).with),
  );
}

// The hint of a file named by its absolute path, for a work whose files are
// relative to `folder`; none when the file has none.
export function hintForPath(hints: readonly HotHint[], folder: string, path: string): HotHint | null {
  const base = folder.replace(/\/+$/, "") + "/";
  if (!path.startsWith(base)) return null;
  const rel = path.slice(base.length);
  return hints.find((h) => h.file === rel) ?? null;
}
