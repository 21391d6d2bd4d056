// The Orchestrator's tools that organise the sidebar: folders inside a
// project, the project list, a project's priority and (with the person's
// consent) its authority, sessions into and out of folders, and the move of
// everything to a host through the moves interface. They work on the
// workspace records handed in and save them after each change.
import { type AuthorityState, findAgent, resolveLevel } from "./authority";
import type { CallContext, ToolFn } from "./executor";
import { AmbiguousName } from "../lookup/names";

type Obj = Record<string, unknown>;

export interface FolderRecords {
  projects: Obj[];
  folders: Obj[];
  assign: Record<string, string>;
  collapsed: Record<string, boolean>;
  queenMay?: string;
}

import type { MoveReport } from "../remote_move/logic";
export type { MoveReport };

// Moving sessions between hosts; the page hands in what this build has.
export interface MovesPort {
  moveEverything(host: string): Promise<MoveReport>;
}

export interface FolderPort {
  records(): FolderRecords;
  authority(): AuthorityState;
  sessions(): Obj[];
  stateLabel(key: string): string;
  save(): void;
  askPerson(tool: string, args: Obj, who: string, reason: string): Promise<boolean>;
  tell(text: string): void;
  uuid(): string;
  defaultHost(): Promise<string>;
  moves: MovesPort;
  // Makes a folder's detected project root known (a worktree's is its main
  // checkout), and gives it once known.
  rootReady?(folder: string): Promise<void>;
  knownRoot?(folder: string): string | null | undefined;
  // What the team knows of a project: whether it is shared and with which
  // vault (null while its cloud status is not known) and its shared tasks
  // that still need someone (null unless shared and read).
  sharing?(root: string): { shared: boolean | null; vault: string | null; openTasks: number | null };
  // The folders of the recently closed conversations.
  closedFolders?(): string[];
  // The workers other computers of the team run: their address, role and state.
  otherWorkers?(): { address: string | null; role: string | null; state: string | null }[];
}

const t = (v: unknown): string => (typeof v === "string" ? v.trim() : typeof v === "number" ? String(v) : "");
const cut48 = (s: string) => [...s].slice(0, 48).join("");
const str = (v: unknown) => (typeof v === "string" ? v : "");
const last = (p: string) => p.replace(/\/+$/, "").split("/").filter(Boolean).pop() ?? "";
const inside = (path: string, root: string) => path === root || path.startsWith(root.endsWith("/") ? root : `${root}/`);
const LEVEL_VERBS = new Map([
  ["observe", "only observe"],
  ["organise", "organize"],
  ["execute", "execute"],
]);

export function projectLabel(p: Obj, all: Obj[]): string {
  if (t(p.name)) return t(p.name);
  const root = str(p.root);
  const base = last(root) || "Project";
  const twin = all.some((o) => o !== p && !t(o.name) && last(str(o.root)) === last(root));
  return twin ? `${base} · ${last(root.replace(/\/+$/, "").split("/").slice(0, -1).join("/"))}` : base;
}

export function findProjectRecord(projects: Obj[], text: string, home = ""): Obj | null {
  let want = text.trim();
  if (!want) return null;
  if (home && (want === "~" || want.startsWith("~/"))) want = home + want.slice(1);
  const trimmed = want.length > 1 ? want.replace(/\/+$/, "") : want;
  const byRoot = projects.find((p) => str(p.root).replace(/\/+$/, "") === trimmed);
  if (byRoot) return byRoot;
  const lower = trimmed.toLowerCase();
  const byName = projects.find((p) => projectLabel(p, projects).toLowerCase() === lower || last(str(p.root)).toLowerCase() === lower);
  if (byName) return byName;
  if (!trimmed.startsWith("/")) return null;
  const holding = projects.filter((p) => inside(trimmed, str(p.root).replace(/\/+$/, "")));
  return holding.sort((a, b) => str(b.root).length - str(a.root).length)[0] ?? null;
}

export function makeFolderTools(port: FolderPort): Record<string, ToolFn> {
  const book = new SidebarBook(port);
  return {
    cloud_folder: async (args) => (await book.rootsReady(), folderTool(book, args)),
    cloud_projects: async () => (await book.rootsReady(port.closedFolders?.() ?? []), projectsTool(book)),
    cloud_project: async (args, ctx: CallContext) => projectTool(book, args, ctx),
    cloud_move_sessions: async (args) => (await book.rootsReady(), moveSessionsTool(book, args)),
    cloud_move_everything: async (args) => {
      const given = t(args.host);
      const fallback = given ? "" : (await port.defaultHost()).trim();
      const host = given || (fallback && fallback !== "local" ? fallback : "");
      if (!host) throw new Error("Name the host to move to: no default computer is set in Settings › Remote computers.");
      return port.moves.moveEverything(host);
    },
  };
}

// The sidebar's records as the folder tools look them up, read fresh from
// the port on every call.
class SidebarBook {
  readonly port: FolderPort;

  constructor(port: FolderPort) {
    this.port = port;
  }

  labels(): string {
    const ps = this.port.records().projects;
    return ps.map((p) => projectLabel(p, ps)).join(", ") || "none";
  }

  project(text: string): Obj {
    const p = findProjectRecord(this.port.records().projects, text, this.port.authority().home);
    if (!p) throw new Error(`No project "${text}". Projects: ${this.labels()}.`);
    return p;
  }

  label(root: string | undefined): string {
    const ps = this.port.records().projects;
    const p = root ? ps.find((x) => str(x.root) === root) : undefined;
    return p ? projectLabel(p, ps) : "No project";
  }

  memberKey(s: Obj): string {
    return str(s.claudeSessionId) || str(s.id);
  }

  // The sessions' folders on this computer (and any further folders given)
  // with their project roots known.
  async rootsReady(more: readonly string[] = []): Promise<void> {
    const here = this.port.sessions().flatMap((s) => (str(s.cwd).startsWith("/") && !str(s.host) ? [str(s.cwd)] : []));
    const folders = new Set([...here, ...more.filter((f) => f.startsWith("/"))]);
    await Promise.all([...folders].map((f) => this.port.rootReady?.(f)));
  }

  // The project whose root is the folder's detected project root, else the
  // one with the longest root that holds the folder.
  projectOfPath(cwd: string): string | undefined {
    const detected = this.port.knownRoot?.(cwd);
    if (detected && this.port.records().projects.some((p) => str(p.root) === detected)) return detected;
    const holding = this.port.records().projects.filter((p) => str(p.root) && inside(cwd, str(p.root).replace(/\/+$/, "")));
    return holding.sort((a, b) => str(b.root).length - str(a.root).length)[0]?.root as string | undefined;
  }

  folderOf(s: Obj): Obj | undefined {
    const r = this.port.records();
    const fid = r.assign[this.memberKey(s)] ?? r.assign[str(s.id)];
    const f = fid ? r.folders.find((x) => x.id === fid) : undefined;
    return f && (str(f.project) || undefined) === this.projectOfPath(str(s.cwd)) ? f : undefined;
  }

  findOrCreate(name: string, root: string | undefined): { folder: Obj; existed: boolean } {
    const r = this.port.records();
    const found = r.folders.find((f) => str(f.name).toLowerCase() === name.toLowerCase() && (str(f.project) || undefined) === root);
    if (found) return { folder: found, existed: true };
    const folder: Obj = { id: this.port.uuid(), name, ...(root ? { project: root } : {}), auto: true };
    r.folders.push(folder);
    r.collapsed[`f:${str(folder.id)}`] = false;
    return { folder, existed: false };
  }

  workers(): Obj[] {
    return this.port.sessions().filter((s) => s.queen !== true);
  }
}

function folderTool(book: SidebarBook, args: Obj): Obj {
  const { port } = book;
  const name = cut48(t(args.name));
  if (!name) throw new Error("Name the folder.");
  const pText = t(args.project);
  const p = pText ? book.project(pText) : null;
  const root = p ? str(p.root) : undefined;
  const r = port.records();
  const candidates = r.folders.filter((f) => str(f.name).toLowerCase() === name.toLowerCase() && (!p || str(f.project) === root));
  const action = t(args.action);
  if (action === "create") {
    if (!p) throw new Error(`Name the folder's project in project. Projects: ${book.labels()}.`);
    const { folder, existed } = book.findOrCreate(name, root);
    r.collapsed[`p:${root}`] = false;
    port.save();
    return { created: str(folder.name), project: book.label(root), already_existed: existed };
  }
  if (candidates.length > 1)
    throw new Error(
      `Several projects have a folder "${name}" (${candidates.map((f) => book.label(str(f.project) || undefined)).join(", ")}). Give the project.`,
    );
  const folder = candidates[0];
  if (!folder) {
    const names = r.folders.map((f) => str(f.name)).join(", ") || "none";
    throw new Error(`No folder called "${name}"${p ? ` in ${book.label(root)}` : ""}. Folders: ${names}.`);
  }
  if (action !== "rename" && action !== "delete") throw new Error("action is create, rename or delete.");
  return action === "rename" ? renameFolder(book, folder, name, args) : deleteFolder(book, folder, name);
}

function renameFolder(book: SidebarBook, folder: Obj, name: string, args: Obj): Obj {
  const to = cut48(t(args.new_name));
  if (!to) throw new Error("Give the new name in new_name.");
  folder.name = to;
  delete folder.autoPhase;
  book.port.save();
  return { renamed: name, to };
}

function deleteFolder(book: SidebarBook, folder: Obj, name: string): Obj {
  const r = book.port.records();
  const members = book
    .workers()
    .filter((s) => book.folderOf(s) === folder)
    .map((s) => str(s.name));
  r.folders.splice(r.folders.indexOf(folder), 1);
  for (const [k, v] of Object.entries(r.assign)) if (v === folder.id) delete r.assign[k];
  delete r.collapsed[`f:${str(folder.id)}`];
  book.port.save();
  return { deleted: name, sessions_now_outside_folders: members };
}

const prioOf = (v: unknown) => (v === 1 || v === 2 || v === 3 ? v : null);

// The vault a worker's address names: its last "/" part, a leading "#" removed.
const addressVault = (address: string | null) => (address ?? "").split("/").pop()!.replace(/^#/, "");

function projectsTool(book: SidebarBook): Obj {
  const { port } = book;
  const r = port.records();
  const app = resolveLevel(undefined, undefined, r.queenMay);
  const closed = port.closedFolders?.() ?? [];
  const workers = port.otherWorkers?.() ?? [];
  const shares = new Map(
    r.projects.map((p) => [str(p.root), port.sharing?.(str(p.root)) ?? { shared: null, vault: null, openTasks: null }]),
  );
  const vaults = [...shares.values()].flatMap((x) => (x.shared && x.vault ? [x.vault] : []));
  const macs = (inVault: (v: string) => boolean) =>
    workers.filter((w) => inVault(addressVault(w.address))).map((w) => ({ role: w.role ?? null, state: w.state ?? null }));
  return {
    projects: r.projects.map((p) => {
      const root = str(p.root);
      const share = shares.get(root)!;
      return {
        name: projectLabel(p, r.projects),
        root,
        authority: resolveLevel(undefined, p.level, r.queenMay),
        priority: prioOf(p.prio) ?? 2,
        shared: share.shared,
        vault: share.vault,
        open_tasks: share.openTasks,
        closed_conversations: closed.filter((cwd) => book.projectOfPath(cwd) === root).length,
        folders: folderRows(book, root),
        sessions: sessionRows(book, root),
        other_macs: share.shared && share.vault ? macs((v) => v === share.vault) : [],
      };
    }),
    no_project: {
      folders: folderRows(book, undefined),
      sessions: sessionRows(book, undefined),
      other_macs: macs((v) => !vaults.includes(v)),
    },
    resolution: `priority: the session's own, else its folder's, else its project's (default 2). authority: the folder's own, else its project's, else the cloud's level (now ${app}).`,
  };
}

// The folders of a project (or of none) with their resolved levels.
function folderRows(book: SidebarBook, root: string | undefined) {
  const r = book.port.records();
  return r.folders
    .filter((f) => (str(f.project) || undefined) === root)
    .map((f) => {
      const p = root ? r.projects.find((x) => str(x.root) === root) : undefined;
      return {
        name: str(f.name),
        authority: resolveLevel(f.level, p?.level, r.queenMay),
        authority_own: typeof f.level === "string" && !!f.level,
        priority: prioOf(f.prio) ?? prioOf(p?.prio) ?? 2,
        sessions: book
          .workers()
          .filter((s) => book.folderOf(s) === f)
          .map((s) => str(s.name)),
      };
    });
}

function sessionRows(book: SidebarBook, root: string | undefined) {
  return book
    .workers()
    .filter((s) => book.projectOfPath(str(s.cwd)) === root)
    .map((s) => ({
      name: str(s.name),
      folder: str(book.folderOf(s)?.name) || null,
      where: "this app",
      host: str(s.host) || "this computer",
      state: book.port.stateLabel(str(s.id)),
    }));
}

async function projectTool(book: SidebarBook, args: Obj, ctx: CallContext): Promise<Obj> {
  const { port } = book;
  const p = book.project(t(args.project));
  const r = port.records();
  const name = projectLabel(p, r.projects);
  const hasPrio = args.priority !== undefined && args.priority !== null;
  const hasLevel = args.authority !== undefined && args.authority !== null;
  if (!hasPrio && !hasLevel) throw new Error("Give a priority (1–3) or an authority (observe, organise, execute).");
  const out: Obj = { project: name, root: str(p.root) };
  if (hasPrio) {
    const n = Number(t(args.priority));
    if (![1, 2, 3].includes(n)) throw new Error("priority is 1 (high), 2 (normal) or 3 (low).");
    if (n === 2) delete p.prio;
    else p.prio = n;
    port.save();
    out.priority = n;
  }
  if (hasLevel) {
    const level = t(args.authority);
    if (!LEVEL_VERBS.has(level)) throw new Error("authority is observe, organise or execute.");
    if (resolveLevel(undefined, p.level, r.queenMay) !== level) {
      const who = ctx.fromQueen ? "The Orchestrator" : "An agent";
      const yes = await port.askPerson(
        "cloud_project",
        { project: name, authority: level },
        who,
        "How far the Orchestrator may act is always your call.",
      );
      if (!yes) throw new Error("The person kept the project's authority as it is.");
      p.level = level;
      port.save();
      port.tell(`“${name}”: the Orchestrator and agents may now ${LEVEL_VERBS.get(level)} here.`);
    }
    out.authority = level;
  }
  return out;
}

function moveSessionsTool(book: SidebarBook, args: Obj): Obj {
  const { port } = book;
  const folderName = cut48(t(args.folder));
  const pText = t(args.project);
  const p = pText ? book.project(pText) : null;
  const list = Array.isArray(args.sessions) ? args.sessions : [];
  const r = port.records();
  const moved: string[] = [];
  const notFound: string[] = [];
  const ambiguous: string[] = [];
  const otherProject: string[] = [];
  const inProjects: string[] = [];
  for (const entry of list) {
    let found;
    try {
      found = findAgent(port.authority(), t(entry), true);
    } catch (e) {
      if (e instanceof AmbiguousName) {
        ambiguous.push(e.message);
        continue;
      }
      throw e;
    }
    const s = found ? port.sessions().find((x) => x.id === found.id) : undefined;
    if (!s) {
      notFound.push(String(entry));
      continue;
    }
    const root = book.projectOfPath(str(s.cwd));
    if (folderName && p && root !== str(p.root)) {
      otherProject.push(str(s.name));
      continue;
    }
    if (folderName) {
      const { folder } = book.findOrCreate(folderName, root);
      r.assign[book.memberKey(s)] = str(folder.id);
      if (book.memberKey(s) !== str(s.id)) delete r.assign[str(s.id)];
      const l = book.label(root);
      if (!inProjects.includes(l)) inProjects.push(l);
    } else {
      delete r.assign[book.memberKey(s)];
      delete r.assign[str(s.id)];
    }
    moved.push(str(s.name));
  }
  port.save();
  return {
    folder: folderName || null,
    in_projects: inProjects,
    moved,
    not_found: notFound,
    ...(ambiguous.length ? { not_moved_ambiguous: ambiguous } : {}),
    ...(otherProject.length ? { not_moved_other_project: otherProject } : {}),
  };
}
