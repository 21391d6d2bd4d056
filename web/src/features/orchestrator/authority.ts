// Folder authority: how freely the Orchestrator and agents may organise and
// act in each folder, project and session, and the decision whether the
// person must approve a call. Pure over the state handed in.
import { type FolderRecord, folderByName } from "../lookup/names";
import {
  type AuthorityState,
  type SessionFacts,
  findAgent,
  findProject,
  findRecent,
  expandHome,
  lastPart,
  trimSlashes,
} from "../lookup/places";
import { TOOL_POLICY, type ToolLevel } from "./tool_policy.gen";

// The lookups the rules build on, for the Orchestrator's own files.
export type { AuthorityState, KnownProject, SessionFacts } from "../lookup/places";
export { findAgent, findProject, findRecent, resolveStartCwd } from "../lookup/places";

export type Level = ToolLevel;

export const LEVELS: Record<Level, { label: string; verb: string; note: string }> = {
  observe: { label: "Observe", verb: "only observe", note: "Reads only. Organizing and acting both ask you." },
  organise: { label: "Organize", verb: "organize", note: "Folders and names freely. Acting asks you." },
  execute: { label: "Execute", verb: "execute", note: "Also starts, messages and restarts sessions without asking. Closing still asks." },
};

export interface AuthorityScope {
  name: string;
  level: Level;
}

export interface ApprovalDecision {
  free: boolean;
  folder?: AuthorityScope;
  reason?: string;
}

// The tools a folder lets go unasked from each level on, as their policy in
// the tool catalogue says (tool_policy.gen.ts).
const toolsAt = (level: Level) => new Set(Object.keys(TOOL_POLICY).filter((tool) => TOOL_POLICY[tool]!.level === level));
export const FREE_TOOLS = toolsAt("observe");
export const ORGANISE_TOOLS = toolsAt("organise");
export const EXECUTE_TOOLS = toolsAt("execute");

const isLevel = (v: unknown): v is Level => v === "observe" || v === "organise" || v === "execute";

export function resolveLevel(folder?: unknown, project?: unknown, app?: unknown): Level {
  for (const l of [folder, project, app]) if (isLevel(l)) return l;
  return "organise";
}

export function projScope(s: AuthorityState, root: string | null | undefined): AuthorityScope {
  const p = root ? s.projects.find((x) => trimSlashes(x.root) === trimSlashes(root)) : undefined;
  return { name: p ? p.name : root ? lastPart(root) : "No project", level: resolveLevel(undefined, p?.level, s.appLevel) };
}

export function folderScope(s: AuthorityState, f: FolderRecord): AuthorityScope {
  const p = f.project ? s.projects.find((x) => trimSlashes(x.root) === trimSlashes(f.project!)) : undefined;
  return { name: f.name, level: resolveLevel(f.level, p?.level, s.appLevel) };
}

export function sessionProject(s: AuthorityState, x: SessionFacts): string | undefined {
  return x.project ?? findProject(s, x.cwd)?.root;
}

export function sessionScope(s: AuthorityState, x: SessionFacts): AuthorityScope {
  const fid = (x.claudeSessionId && s.assignments[x.claudeSessionId]) || s.assignments[x.id];
  const f = fid ? s.folders.find((y) => y.id === fid) : undefined;
  const project = sessionProject(s, x);
  if (f && (f.project ?? "") === (project ?? "")) return folderScope(s, f);
  return projScope(s, project);
}

const text = (v: unknown): string => (typeof v === "string" ? v.trim() : typeof v === "number" ? String(v) : "");

export function organiseTouches(s: AuthorityState, tool: string, args: Record<string, unknown>): AuthorityScope[] {
  const project = text(args.project) ? findProject(s, text(args.project)) : null;
  const out: AuthorityScope[] = [];
  if (tool === "cloud_folder") {
    if (text(args.action) !== "create") {
      const f = folderByName(s.folders, text(args.name), project ? project.root : undefined);
      if (f) out.push(folderScope(s, f));
      else if (project) out.push(projScope(s, project.root));
    }
  } else if (tool === "cloud_project") {
    // A null authority changes nothing: the call only sets the priority.
    if (project && (args.authority === undefined || args.authority === null)) out.push(projScope(s, project.root));
  } else if (tool === "cloud_move_sessions") {
    const list = Array.isArray(args.sessions) ? args.sessions : [];
    for (const e of list) {
      let x: SessionFacts | null = null;
      try {
        x = findAgent(s, text(e), true);
      } catch {
        continue;
      }
      if (!x) continue;
      out.push(sessionScope(s, x));
      if (text(args.folder)) {
        const f = folderByName(s.folders, text(args.folder), sessionProject(s, x) ?? "");
        if (f) out.push(folderScope(s, f));
      }
    }
  } else if (tool === "cloud_rename_session") {
    const x = findAgent(s, text(args.session), true);
    if (x) out.push(sessionScope(s, x));
    else {
      // A closed conversation: the folder it is filed in, else its project.
      const c = findRecent(s, text(args.session));
      const f = c && s.assignments[c.id] ? s.folders.find((y) => y.id === s.assignments[c.id]) : undefined;
      if (f) out.push(folderScope(s, f));
      else if (c) out.push(projScope(s, findProject(s, c.cwd)?.root));
    }
  }
  return out;
}

export function executeFolder(s: AuthorityState, tool: string, args: Record<string, unknown>): AuthorityScope | null {
  if (!EXECUTE_TOOLS.has(tool)) return null;
  let scope: AuthorityScope | null = null;
  if (tool === "cloud_start_session") {
    const cwd = expandHome(text(args.cwd), s.home);
    const project = cwd.startsWith("/") ? findProject(s, cwd) : null;
    const folder = text(args.folder) ? folderByName(s.folders, text(args.folder), project ? project.root : "") : null;
    scope = folder ? folderScope(s, folder) : project ? projScope(s, project.root) : null;
  } else {
    // Every session found is one this app runs, her own ones included.
    const x = findAgent(s, text(args.session), true);
    if (x) scope = sessionScope(s, x);
  }
  return scope && scope.level === "execute" ? scope : null;
}

export function approvalScope(s: AuthorityState, tool: string, args: Record<string, unknown>): ApprovalDecision {
  if (tool === "cloud_budget") {
    const action = text(args.action).toLowerCase() || "get";
    const noConversation = !text(args.conversation);
    if (["get", "queue", "cancel"].includes(action) || (["scope", "hold"].includes(action) && noConversation)) return { free: true };
    return { free: false, reason: "it changes the working-session budget or another conversation's plan scope" };
  }
  if (FREE_TOOLS.has(tool)) return { free: true };
  if (ORGANISE_TOOLS.has(tool)) {
    const observed = organiseTouches(s, tool, args).find((x) => x.level === "observe");
    return observed ? { free: false, folder: observed, reason: `“${observed.name}” is set to Observe.` } : { free: true };
  }
  const folder = executeFolder(s, tool, args);
  return folder ? { free: true, folder } : { free: false };
}
