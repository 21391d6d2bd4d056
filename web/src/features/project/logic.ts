// The person's projects as the sidebar lists them, adding one, and the
// folder picker's pure parts: breadcrumbs, the filtered child folders and
// the folders used last.
import { tildePath } from "../../core/text";

export interface ProjectEntry {
  root: string;
  name: string; // the label shown
  host: string | null; // the computer it runs on, null for this one
  folder: string | null; // its folder on that computer, when known
}

const basename = (path: string) => path.split("/").filter(Boolean).pop() ?? path;

// The stored project records that name a root, with their labels: the name
// the person gave, else the root's last folder.
export function projectEntries(records: ReadonlyArray<Record<string, unknown>>): ProjectEntry[] {
  const out: ProjectEntry[] = [];
  for (const p of records) {
    if (typeof p.root !== "string" || !p.root) continue;
    const name = typeof p.name === "string" && p.name.trim() ? p.name.trim() : basename(p.root);
    const on =
      typeof p.runsOn === "string" && p.runsOn ? p.runsOn : typeof p.host === "string" && p.host && p.host !== "local" ? p.host : null;
    const folder = on && p.runsOn === on && typeof p.remoteRoot === "string" && p.remoteRoot ? p.remoteRoot : null;
    out.push({ root: p.root, name: name || p.root, host: on, folder });
  }
  return out;
}

export { tildePath } from "../../core/text";

// Where the project's row says it is: this computer's folder, or the host
// with its folder there (this computer's folder beside the host while that
// is not known).
export function projectPlace(p: ProjectEntry, home: string): string {
  const here = tildePath(p.root, home);
  if (!p.host) return here;
  return p.folder ? `${p.host}: ${p.folder}` : `${here} · on ${p.host}`;
}

// What the answer of `project_root` for a picked folder means: the root to
// add, or that the folder is gone. No answer (a folder outside git, or a
// failed call) makes the picked folder its own project.
export function rootOfPick(picked: string, answer: unknown): { root: string } | { gone: true } {
  if (answer === "-") return { gone: true };
  if (typeof answer === "string" && answer.startsWith("/")) return { root: answer.replace(/(.)\/+$/, "$1") };
  return { root: picked.replace(/(.)\/+$/, "$1") };
}

// Adds a root to the records once: the records to keep and whether it is new.
export function withProject(
  records: ReadonlyArray<Record<string, unknown>>,
  root: string,
  now: number,
): { records: Array<Record<string, unknown>>; added: boolean } {
  if (records.some((p) => p.root === root)) return { records: [...records], added: false };
  return { records: [...records, { root, added: now }], added: true };
}

// ------------------------------------------------------------------ folder picker

export interface Crumb {
  label: string;
  path: string;
}

// From "~" for folders in the home folder, else from "/".
export function crumbs(path: string, home: string): Crumb[] {
  const h = home.replace(/\/+$/, "");
  const inHome = !!h && (path === h || path.startsWith(h + "/"));
  const start = inHome ? h : "";
  const out: Crumb[] = [{ label: inHome ? "~" : "/", path: inHome ? h : "/" }];
  let at = start;
  for (const part of path.slice(start.length).split("/").filter(Boolean)) {
    at += "/" + part;
    out.push({ label: part, path: at });
  }
  return out;
}

export interface DirEntry {
  name: string;
  git: boolean;
}

// The child folders whose names hold the filter as typed, in any case.
export function shownDirs(dirs: readonly DirEntry[], filter: string): DirEntry[] {
  const f = filter.toLowerCase();
  return dirs.filter((d) => d.name.toLowerCase().includes(f));
}

// Up to four folders used last, for an empty filter.
export function lastUsed(recent: readonly string[]): string[] {
  return [...new Set(recent.filter((f) => typeof f === "string" && f))].slice(0, 4);
}
