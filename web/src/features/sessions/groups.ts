// The sidebar's session groups: one per project that has sessions or
// folders, in the order of the projects, then the sessions outside every
// project; inside a group its folders (with the sessions filed in them)
// come before the sessions filed in none.

export interface GroupSession {
  id: string;
  cwd: string;
  claudeSessionId?: string;
}

export interface GroupFolder {
  id: string;
  name: string;
  project?: string;
}

export interface GroupProject {
  root: string;
  name: string;
}

export interface SideFolder<S> {
  id: string;
  name: string;
  sessions: S[];
}

export interface SideGroup<S> {
  key: string; // the fold key: "p:<root>", "p:-" outside projects
  root: string | null;
  name: string;
  folders: SideFolder<S>[];
  sessions: S[];
}

const trim = (p: string) => (p.length > 1 ? p.replace(/\/+$/, "") : p);

// The key a session is filed under: its agent conversation when it has one.
export const sessionKey = (s: GroupSession): string => s.claudeSessionId || s.id;

// The folder a session is filed in, when that folder exists.
export function folderOf(s: GroupSession, assign: Readonly<Record<string, string>>, folders: readonly GroupFolder[]): string | null {
  const fid = assign[sessionKey(s)] ?? assign[s.id];
  return fid && folders.some((f) => f.id === fid) ? fid : null;
}

// The folders beside a project that hold its linked worktrees
// ("<root>-wt/…" is where the app makes a worker's).
const WORKTREE_HOMES = ["-wt/", "-worktrees/", ".worktrees/"];

// The project a folder path lies in: the deepest project root holding it,
// its worktrees included.
export function projectOf(cwd: string, projects: readonly Pick<GroupProject, "root">[]): string | null {
  const c = trim(cwd);
  let best: string | null = null;
  for (const p of projects) {
    const r = trim(p.root);
    const inside = c === r || c.startsWith(r === "/" ? "/" : r + "/") || (r !== "/" && WORKTREE_HOMES.some((h) => c.startsWith(r + h)));
    if (inside && (!best || r.length > trim(best).length)) best = p.root;
  }
  return best;
}

// The agent program a new session in `cwd` runs: the one its project names,
// else the app's default, else Claude Code.
export function projectAgentOf(cwd: string, projects: readonly Record<string, unknown>[], appDefault: string | null): string {
  const list = projects.filter((p): p is Record<string, unknown> & { root: string } => typeof p.root === "string");
  const root = projectOf(cwd, list);
  const named = list.find((p) => p.root === root)?.agent;
  return (typeof named === "string" ? named.trim().toLowerCase() : "") || appDefault || "claude";
}

// The project a session's folder belongs to. Once the lookup found the
// folder's repository root: the project its path lies in when that project
// is in the same repository, else the project at that root, else none.
// A folder outside any repository is in no project. Until the lookup
// answers: the project its path lies in.
function filedProject(cwd: string, projects: readonly GroupProject[], rootOf: (cwd: string) => string | null | undefined): string | null {
  const found = rootOf(cwd);
  if (found === null) return null;
  const byPath = projectOf(cwd, projects);
  if (found === undefined) return byPath;
  const top = trim(found);
  if (byPath && (trim(byPath) === top || trim(byPath).startsWith(top === "/" ? "/" : top + "/"))) return byPath;
  return projects.find((p) => trim(p.root) === top)?.root ?? null;
}

export function sideGroups<S extends GroupSession>(
  sessions: readonly S[],
  projects: readonly GroupProject[],
  folders: readonly GroupFolder[],
  assign: Readonly<Record<string, string>>,
  // Projects (null: outside any) that have a group even without sessions.
  also: ReadonlySet<string | null> = new Set(),
  // The repository root found for a folder: null outside any, undefined
  // while not known.
  rootOf: (cwd: string) => string | null | undefined = () => undefined,
): SideGroup<S>[] {
  const roots = new Set(projects.map((p) => p.root));
  const groups = new Map<string, SideGroup<S>>();
  const group = (root: string | null): SideGroup<S> => {
    const key = root === null ? "p:-" : `p:${root}`;
    let g = groups.get(key);
    if (!g) {
      const name = root === null ? "Other sessions" : (projects.find((p) => p.root === root)?.name ?? root);
      g = { key, root, name, folders: [], sessions: [] };
      groups.set(key, g);
    }
    return g;
  };
  // A folder of a project that left the list shows among the others.
  const home = (f: GroupFolder) => (f.project && roots.has(f.project) ? f.project : null);
  for (const root of also) if (root === null || roots.has(root)) group(root);
  for (const f of folders) group(home(f)).folders.push({ id: f.id, name: f.name, sessions: [] });
  for (const s of sessions) {
    const fid = folderOf(s, assign, folders);
    if (fid) {
      const f = folders.find((x) => x.id === fid)!;
      group(home(f))
        .folders.find((x) => x.id === fid)!
        .sessions.push(s);
    } else group(filedProject(s.cwd, projects, rootOf)).sessions.push(s);
  }
  const out: SideGroup<S>[] = [];
  for (const p of projects) {
    const g = groups.get(`p:${p.root}`);
    if (g) out.push(g);
  }
  const rest = groups.get("p:-");
  if (rest) out.push(rest);
  return out;
}

// The longest name a folder or a session takes from its editor.
export const NAME_MAX = 80;

// The name a folder or a session takes from its editor: trimmed, with runs
// of blanks made one, at most NAME_MAX characters (an emoji is never cut in
// half); an empty name keeps the one it had.
export function typedName(typed: string, before: string): string {
  const t = [...typed.replace(/\s+/g, " ").trim()].slice(0, NAME_MAX).join("").trim();
  return t || before;
}
