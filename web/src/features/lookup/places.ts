// Finding the projects and sessions that the Orchestrator's and agents'
// tool calls name: by path (a path on another machine, or from its home,
// included), by name or alias, and the state of the interface they are
// found in. Pure over the state handed in.
import { type Candidate, type FolderRecord, resolveName, sessionShortName } from "./names";
import { expandHome } from "../../core/text";

export interface KnownProject {
  name: string;
  root: string;
  aliases?: string[];
  level?: string;
}

export interface SessionFacts {
  id: string;
  name: string;
  cwd: string;
  claudeSessionId?: string;
  queen?: boolean;
  conversation?: string; // for the Orchestrator's own sessions
  project?: string; // its project root, when known
}

// The names of a project's folder on a host: the folder as given and, for
// one written from the home folder ("~/…"), that folder below each known
// host's home.
export function hostFolderAliases(folder: string, homes: Iterable<string>): string[] {
  const out = [folder];
  if (folder.startsWith("~/"))
    for (const h of homes) {
      const joined = `${h.replace(/\/+$/, "")}/${folder.slice(2)}`;
      if (h.startsWith("/") && !out.includes(joined)) out.push(joined);
    }
  return out;
}

// The interface's state the rules read, at the moment of the call.
export interface AuthorityState {
  home: string;
  appLevel?: string;
  projects: KnownProject[];
  folders: FolderRecord[];
  // session key or agent conversation id → folder id
  assignments: Record<string, string>;
  sessions: SessionFacts[];
  // The recently closed conversations, not open as sessions and not
  // hidden: conversation id, shown name, folder.
  closed?: ClosedFacts[];
}

export interface ClosedFacts {
  id: string;
  name: string;
  cwd: string;
}

export const trimSlashes = (p: string): string => (p.length > 1 ? p.replace(/\/+$/, "") : p);
export const lastPart = (p: string): string => trimSlashes(p).split("/").pop() ?? "";

// An absolute folder: it begins with "/", with a drive letter and a
// separator, or with two backslashes and a server name.
export const isAbsolutePath = (p: string): boolean => p.startsWith("/") || /^[A-Za-z]:[\\/]/.test(p) || /^\\\\[^\\]/.test(p);

export { expandHome };

const inside = (path: string, root: string) => path === root || path.startsWith(root.endsWith("/") ? root : `${root}/`);

export function findProject(s: AuthorityState, text: string): KnownProject | null {
  const t = trimSlashes(expandHome(text, s.home));
  if (!t) return null;
  const exact = s.projects.find((p) => trimSlashes(p.root) === t);
  if (exact) return exact;
  const lower = t.toLowerCase();
  const named = s.projects.find((p) => p.name.toLowerCase() === lower || lastPart(p.root).toLowerCase() === lower);
  if (named) return named;
  if (t.startsWith("/")) {
    const holding = s.projects.filter((p) => inside(t, trimSlashes(p.root))).sort((a, b) => b.root.length - a.root.length);
    return holding[0] ?? null;
  }
  return null;
}

// The project a folder belongs to: the project at the folder's detected
// root (a worktree's is its main checkout), else the project with the
// longest root that holds the folder.
export function projectOfFolder(s: AuthorityState, cwd: string, detectedRoot?: string | null): KnownProject | null {
  const atRoot = detectedRoot ? s.projects.find((p) => trimSlashes(p.root) === trimSlashes(detectedRoot)) : undefined;
  return atRoot ?? (cwd.startsWith("/") ? findProject(s, cwd) : null);
}

// A project label, folder or a path from another machine → the folder
// here, or null.
export function projectPathResolution(projects: KnownProject[], text: string): string | null {
  const t = text.trim();
  const byName = (word: string) => {
    const w = word.trim().toLowerCase();
    return projects.find(
      (p) =>
        p.name.toLowerCase() === w ||
        lastPart(p.root).toLowerCase() === w ||
        (p.aliases ?? []).some((a) => lastPart(a).toLowerCase() === w),
    );
  };
  if (!t.startsWith("/") && !t.startsWith("~")) {
    const p = byName(t) ?? (t.includes("/") ? byName(lastPart(t)) : undefined);
    if (p) return p.root;
  }
  if (t.startsWith("/")) {
    const path = trimSlashes(t);
    let best: { root: string; base: string } | null = null;
    for (const p of projects)
      for (const base of [p.root, ...(p.aliases ?? [])].map(trimSlashes))
        if (inside(path, base) && (!best || base.length > best.base.length)) best = { root: trimSlashes(p.root), base };
    if (best) return best.root + path.slice(best.base.length);
  }
  const m =
    /\/Documents\/Privat\/Projects\/([^/]+)(\/.*)?$/.exec(t) ?? /^(?:~|\/home\/[^/]+|\/Users\/[^/]+|\/root)\/src\/([^/]+)(\/.*)?$/.exec(t);
  if (m) {
    const p = byName(m[1]!);
    if (p) return trimSlashes(p.root) + (m[2] && m[2] !== "/" ? trimSlashes(m[2]) : "");
  }
  return null;
}

export function resolveStartCwd(s: AuthorityState, cwd: string): string {
  return projectPathResolution(s.projects, cwd) ?? projectPathResolution(s.projects, expandHome(cwd, s.home)) ?? expandHome(cwd, s.home);
}

export function sessionCandidates(s: AuthorityState): Candidate<SessionFacts>[] {
  return s.sessions
    .filter((x) => !x.queen)
    .map((x) => ({
      id: x.id,
      ids: x.claudeSessionId ? [x.claudeSessionId] : [],
      name: x.name,
      aliases: [sessionShortName(x.name)],
      item: x,
    }));
}

// A session of the app by name; "queen" is the main Orchestrator
// conversation's session, never a worker of that name.
export function findAgent(s: AuthorityState, name: string, strict: boolean): SessionFacts | null {
  const n = name.trim().toLowerCase();
  if (!n) return null;
  if (n === "queen") return s.sessions.find((x) => x.queen && (x.conversation ?? "cloud") === "cloud") ?? null;
  return resolveName(sessionCandidates(s), name, strict)?.item ?? null;
}

// A recently closed conversation by name; an ambiguous name throws.
export function findRecent(s: AuthorityState, name: string): ClosedFacts | null {
  const candidates = (s.closed ?? []).map((c) => ({ id: c.id, name: c.name, item: c }));
  return resolveName(candidates, name, true, "closed conversations")?.item ?? null;
}

// ---- a path argument of an agent's call

const LOOKALIKE_REFUSAL =
  "A folder with a control character or a lookalike slash or dot is refused: Windows can turn it into a real separator for a tool. Name the project, or write the folder with plain / or \\ only.";
// Characters a tool on Windows may turn into a real "/", "\\" or ".".
const LOOKALIKES = /[\u2215\u2044\u29f8\u29f5\u2216\ufe68\uff0f\uff3c\uff0e\u2024\u00a5\u20a9]/u;
const NETWORK_FORM = /^(?:[\\/]{2}|\\|[A-Za-z]{2,}:[\\/])/;

const sameSpelling = (p: string) => p.replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase();

// Nothing when an agent may name the folder as it does, else the refusal:
// no control, format or lookalike separator character, and a network
// folder only as a known project spells it.
export function pathArgumentCheck(value: string, projects: readonly KnownProject[]): string | null {
  if (/[\p{Cc}\p{Cf}]/u.test(value) || LOOKALIKES.test(value) || /[/\\]\p{M}/u.test(value)) return LOOKALIKE_REFUSAL;
  if (!NETWORK_FORM.test(value)) return null;
  const parts = value.split(/[\\/]/);
  const roots = projects.flatMap((p) => [p.root, ...(p.aliases ?? [])].filter((r) => NETWORK_FORM.test(r)).map((r) => ({ p, r })));
  const inside = (text: string, root: string) =>
    text === root || text.startsWith(root.endsWith("\\") || root.endsWith("/") ? root : `${root}${root.includes("\\") ? "\\" : "/"}`);
  if (!parts.includes("..") && roots.some(({ r }) => inside(value, r))) return null;
  const loose = roots.find(({ r }) => inside(sameSpelling(value), sameSpelling(r)));
  if (loose) {
    // The rest of the path as given, in the project's own separator.
    const rest = value.slice(sameSpelling(loose.r).length);
    const sep = loose.r.includes("\\") ? "\\" : "/";
    const spelt = `${loose.r.replace(/[\\/]+$/, "")}${rest.replace(/[\\/]/g, sep)}`;
    return `A network folder (\\\\host\\share) is used only as the project the person added spells it. This folder is in the project “${loose.p.name}”: name the project (${loose.p.name}), or write the folder as ${spelt}.`;
  }
  return "A network folder (\\\\host\\share) is used only inside a project the person added. Name the project, or ask the person to add that folder as a project.";
}

export const PROJECT_ARG_ERROR = "project is an absolute project directory (or a session or project name).";

// A tool's `project` argument as an absolute folder: a path (through the
// projects' folders and aliases), a session's working folder, a project's
// label, else a path the projects' folders resolve; else the error.
export function projectArg(s: AuthorityState, value: unknown): string {
  const v = typeof value === "string" ? value.trim() : "";
  const e = expandHome(v, s.home);
  const checked = (path: string): string => {
    const no = pathArgumentCheck(path, s.projects);
    if (no) throw new Error(no);
    return path;
  };
  checked(v);
  checked(e);
  if (v.startsWith("/") || v.startsWith("~")) {
    const resolved = projectPathResolution(s.projects, v);
    if (resolved) return checked(resolved);
  }
  if (e.startsWith("/")) return checked(e.length > 1 ? e.replace(/\/+$/, "") || "/" : e);
  if (v) {
    const agent = findAgent(s, e, false);
    if (agent?.cwd) return agent.cwd;
    const labelled = s.projects.find((p) => p.name.toLowerCase() === v.toLowerCase());
    if (labelled) return labelled.root;
    const resolved = projectPathResolution(s.projects, e);
    if (resolved) return resolved;
  }
  throw new Error(PROJECT_ARG_ERROR);
}
