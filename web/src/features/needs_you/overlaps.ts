// Overlaps the interface finds itself: two running sessions of one project
// on one computer that changed the same files in the last three hours.
import { inWorktreeFolderOf } from "../desktop/links";
import type { NeedsYouViewItem } from "./logic";

// A stored project as the group reads it: its folder here and its name, and
// where its sessions run: on the host it runs on, in its folder there
// (`runsOn`, `remoteRoot`), else here.
export interface KnownProject {
  root: string;
  name: string;
  host: string | null;
  there: string | null;
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const hostText = (v: unknown): string | null => (typeof v === "string" && v && v !== "local" ? v : null);
const trim = (p: string): string => (p.length > 1 ? p.replace(/\/+$/, "") : p);
const holds = (root: string, folder: string): boolean => {
  const r = trim(root);
  const f = trim(folder);
  return !!r && (f === r || f.startsWith(r === "/" ? "/" : r + "/"));
};

export function knownProjects(records: readonly Record<string, unknown>[]): KnownProject[] {
  return records
    .filter((p) => text(p.root))
    .map((p) => {
      const host = hostText(p.runsOn);
      const there = text(p.remoteRoot);
      return { root: text(p.root), name: text(p.name), host: host && there ? host : null, there: host && there ? there : null };
    });
}

// A session's place: its host (none here), its folder as seen from here and
// its folder on its host.
export interface SessionPlace {
  host: string | null;
  cwd: string;
  rcwd?: string;
}

// The project a session works in: on a host, the deepest project that runs
// there and whose folder there holds the session's folder there, else the
// deepest one whose folder here holds the folder it is seen in; here, the
// deepest one holding its folder, its worktrees beside it included.
export function projectOfSession(s: SessionPlace, projects: readonly KnownProject[]): KnownProject | null {
  const deepest = (fits: (p: KnownProject) => string | null): KnownProject | null => {
    let best: { p: KnownProject; at: number } | null = null;
    for (const p of projects) {
      const root = fits(p);
      if (root !== null && (!best || trim(root).length > best.at)) best = { p, at: trim(root).length };
    }
    return best?.p ?? null;
  };
  if (!s.host) return deepest((p) => (holds(p.root, s.cwd) || inWorktreeFolderOf(s.cwd, trim(p.root)) ? p.root : null));
  const there = s.rcwd ?? "";
  return (
    deepest((p) => (p.host === s.host && p.there && there && holds(p.there, there) ? p.there : null)) ??
    deepest((p) => (holds(p.root, s.cwd) ? p.root : null))
  );
}

// The project the person has open, as its folder here: in the session view
// the selected session's, else the one the navigation holds.
export function openProject(
  view: string,
  selected: SessionPlace | null,
  navProject: string | null,
  projects: readonly KnownProject[],
): string | null {
  if (view === "session") return selected ? (projectOfSession(selected, projects)?.root ?? null) : null;
  return navProject && projects.some((p) => p.root === navProject) ? navProject : null;
}

// The project folders known on each host: the folders there of the
// projects that run there, then the folders there of its sessions.
export function foldersOnHosts(projects: readonly KnownProject[], sessions: readonly SessionPlace[]): Map<string, string[]> {
  const out = new Map<string, string[]>();
  const add = (host: string | null, folder: string) => {
    if (!host) return;
    const list = out.get(host) ?? [];
    if (folder && !list.includes(folder)) list.push(folder);
    out.set(host, list);
  };
  for (const p of projects) add(p.host, p.there ?? "");
  for (const s of sessions) add(s.host, s.rcwd || s.cwd);
  return out;
}

// Whether a session counts as running for live overlaps, from its state in
// a terminal or its pane ("starting", "running", "ended", or null when it
// was never started in this window) and its agent's state. A terminal whose
// start failed has ended, though its agent's state reads "error".
export function sessionRuns(state: string | null, agent: string | null): boolean {
  return (state === "starting" || state === "running") && agent !== "exited";
}

export interface OverlapSession {
  key: string;
  name: string;
  // The project's folder and name; a session without a project is skipped.
  project: string | null;
  projectName: string | null;
  host: string | null;
  conv: string | null;
  // The session's folder: touched paths are read relative to it.
  folder: string;
  files: { path: string; t: number }[];
}

const WINDOW = 3 * 3_600_000;

function relative(path: string, folder: string): string | null {
  let p = path;
  if (p.startsWith("/")) {
    const base = folder.endsWith("/") ? folder : folder + "/";
    if (!folder || !p.startsWith(base)) return null;
    p = p.slice(base.length);
  }
  const parts = p.split("/").filter((x) => x && x !== ".");
  if (!parts.length || parts.includes("..") || parts.slice(0, -1).includes("scratchpad")) return null;
  return parts.join("/");
}

export function filesText(paths: readonly string[]): string {
  if (paths.length === 1) return paths[0]!;
  if (paths.length <= 3) return `${paths.slice(0, -1).join(", ")} and ${paths[paths.length - 1]}`;
  const left = paths.length - 3;
  return `${paths.slice(0, 3).join(", ")} and ${left} more file${left === 1 ? "" : "s"}`;
}

export function liveOverlaps(sessions: readonly OverlapSession[], now: number): NeedsYouViewItem[] {
  const sorted = [...sessions].filter((s) => s.project).sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  // One conversation seen in two sessions counts once, under its first.
  const byConv = new Map<string, { s: OverlapSession; files: Map<string, number> }>();
  const kept: { s: OverlapSession; files: Map<string, number> }[] = [];
  for (const s of sorted) {
    const into = s.conv ? byConv.get(s.conv) : undefined;
    const entry = into ?? { s, files: new Map<string, number>() };
    if (!into) {
      kept.push(entry);
      if (s.conv) byConv.set(s.conv, entry);
    }
    for (const f of s.files) {
      if (!(f.t >= now - WINDOW && f.t <= now + 60_000)) continue;
      const rel = relative(f.path, s.folder);
      if (!rel) continue;
      entry.files.set(rel, Math.max(entry.files.get(rel) ?? -Infinity, f.t));
    }
  }
  const out: NeedsYouViewItem[] = [];
  for (let i = 0; i < kept.length; i++) {
    for (let j = i + 1; j < kept.length; j++) {
      const a = kept[i]!;
      const b = kept[j]!;
      if (a.s.project !== b.s.project || (a.s.host ?? "") !== (b.s.host ?? "")) continue;
      const shared = [...a.files.keys()].filter((p) => b.files.has(p)).sort();
      if (!shared.length) continue;
      const earliest = (e: typeof a) => Math.min(...shared.map((p) => e.files.get(p)!));
      const [first, second] = earliest(b) < earliest(a) ? [b, a] : [a, b];
      const at = Math.min(...shared.map((p) => Math.max(a.files.get(p)!, b.files.get(p)!)));
      const one = shared.length === 1;
      out.push({
        id: `live-overlap:${a.s.host ?? ""}:${a.s.project}:${a.s.key}+${b.s.key}`,
        title: "Two running sessions change the same code",
        kind: "landing-overlap",
        repo: null,
        ref: a.s.projectName || a.s.project,
        why: `${first.s.name} and ${second.s.name} both change ${filesText(shared)}.`,
        recommendation: `Let ${first.s.name} finish first: it changed ${one ? "this file" : "these files"} first, and ${second.s.name} then goes on from its result.`,
        options: ["open-session-0", "open-session-1", "dismiss"],
        since: new Date(at).toISOString(),
        url: null,
        host: a.s.host,
        units: shared.slice(0, 12),
        links: [],
        decision: null,
        change: null,
        sessions: [
          { key: first.s.key, name: first.s.name },
          { key: second.s.key, name: second.s.name },
        ],
      });
    }
  }
  return out;
}

export function isLiveOverlap(item: Pick<NeedsYouViewItem, "id">): boolean {
  return item.id.startsWith("live-overlap:");
}

// ---- blocked tasks

export interface BlockedTask {
  project: string;
  root: string;
  number: number;
  title: string;
}

const WAITS_FOR_A_PERSON = new Set(["blocked", "needs-human", "needs-you"]);

function labelNames(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  return v
    .map((l) =>
      typeof l === "string"
        ? l
        : l && typeof l === "object" && typeof (l as { name?: unknown }).name === "string"
          ? (l as { name: string }).name
          : "",
    )
    .filter(Boolean);
}

// The tasks of each project that are blocked or wait for a person.
export function blockedTasks(
  projects: readonly { root: string; name: string }[],
  tasksOf: (root: string) => readonly Record<string, unknown>[],
): BlockedTask[] {
  const out: BlockedTask[] = [];
  for (const p of projects) {
    for (const t of tasksOf(p.root)) {
      const blocked = t.state === "blocked" || labelNames(t.labels).some((l) => WAITS_FOR_A_PERSON.has(l.toLowerCase()));
      if (!blocked) continue;
      const number = typeof t.number === "number" ? t.number : typeof t.no === "number" ? t.no : 0;
      out.push({
        project: p.name || p.root,
        root: p.root,
        number,
        title: typeof t.title === "string" && t.title ? t.title : `Task ${number}`,
      });
    }
  }
  return out;
}

// The task a task row opens, read back from the row. A local task of a
// shared project is numbered below zero by the task list, so any number
// but zero names a task.
export function taskToOpen(number: string | undefined, root: string | undefined): { root: string; number: number } | null {
  const n = Number(number);
  return root && number && Number.isSafeInteger(n) && n !== 0 ? { root, number: n } : null;
}
