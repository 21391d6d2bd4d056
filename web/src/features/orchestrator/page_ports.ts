// What her tools do in the page: filing started sessions into folders,
// placing a start on this computer, its pool or a host, the roles, the
// logbook, and where the knowledge and history tools find projects.
import { appInfo, requestRender } from "../../app/frame";
import { persist, ws } from "../../app/state";
import { desktopNoticeAllowed } from "../../core/notify";
import { sendDesktopNotice, toast } from "../../ui/toast";
import { noticeGate } from "../desktop/notices";
import { knownRoot, rootReady } from "../project/roots";
import { projects as projectList, setProjectFolder } from "../project/view";
import { withProject } from "../project/logic";
import { composerPlace, projectOnHost, type HostProject } from "../sessions/logic";
import { holdPoolSlot, placeOnThisComputer, runningHere } from "../sessions/pool";
import { macPoolFolder, remoteHosts } from "../sessions/commands";
import { sessionLifecycle } from "../sessions/view";
import { merged } from "../tasks/store";
import { projectHolding, resolveProject } from "../tasks/view";
import { projectArg } from "../lookup/places";
import { terminalState } from "../terminals/view";
import { findAgent, sessionProject } from "./authority";
import * as commands from "./commands";
import { folderByName } from "../lookup/names";
import { appendToLogbook, noteUmbrellaName } from "../log";
import { planPhaseFolder, umbrellaRenames } from "./plan_folder";
import { authority } from "./page_state";
import { noHostFolderRefusal, placeStart } from "./placement";
import { conversations, type Obj, sessionOfConversation, str } from "./queen_store";
import type { SummaryContext } from "./summary";
import type { Placed, RoleInfo } from "./tools";

// The roles' and agents' display names for the words of approval cards and
// logbook entries, read again at most once a minute.
const shownNames = { roles: new Map<string, string>(), agents: new Map<string, string>(), at: -Infinity };

export async function readShownNames(): Promise<void> {
  if (Date.now() - shownNames.at < 60_000) return;
  shownNames.at = Date.now();
  const [roles, agents] = await Promise.all([loadRoles(), commands.agentProfiles().catch(() => [])]);
  shownNames.roles = new Map(roles.map((r) => [r.id.toLowerCase(), r.name]));
  shownNames.agents = new Map(agents.map((a) => [str(a.id).toLowerCase(), str(a.name) || str(a.id)]));
}

export function summaryContext(): SummaryContext {
  return {
    home: appInfo.home ?? "",
    roleName: (id) => shownNames.roles.get(id.trim().toLowerCase()) ?? null,
    agentName: (id) => shownNames.agents.get(id.trim().toLowerCase()) ?? null,
  };
}

// A desktop notification for the person while the window has no focus,
// when the app's notification settings let one go.
export function noticeWhileAway(title: string, body: string): void {
  if (!document.hasFocus() && desktopNoticeAllowed(noticeGate()) === "send") sendDesktopNotice(title, body);
}

// Files a sidebar member into the folder of that name in the project of
// cwd, made (marked automatic) when the project has none.
export function fileInto(member: string, cwd: string, name: string, phase?: string): void {
  const project = sessionProject(authority(), { id: member, name, cwd }) ?? undefined;
  const folders = ws.state.folders as unknown as Array<{ id: string; name: string; project?: string }>;
  let folder = folderByName(folders, name, project ?? "");
  if (!folder) {
    folder = { id: crypto.randomUUID(), name, ...(project ? { project } : {}) };
    ws.state.folders.push({ ...folder, auto: true, ...(phase && name === phase ? { autoPhase: phase } : {}) });
  }
  ws.state.assign[member] = folder.id;
  persist();
  requestRender();
}

// A session started in a folder of no known project makes that project
// known first (its repository's root, a worktree's main checkout), so that
// it is filed and read with its project; not a project the person took off
// the list while this session (by its session key) was in it.
export async function knowProjectOf(cwd: string, member?: string): Promise<void> {
  if (!cwd.startsWith("/") || sessionProject(authority(), { id: "", name: "", cwd })) return;
  await rootReady(cwd);
  // A folder outside every repository (or gone) makes no project.
  const root = knownRoot(cwd);
  if (!root) return;
  if (member && ws.state.projDismissed[root]?.includes(member)) return;
  const next = withProject(ws.state.projects, root, Date.now());
  if (!next.added) return;
  ws.state.projects = next.records;
  persist();
  requestRender();
}

// Files a started session by the folder it was given, else by its name's
// plan tag (a start on a task without one goes to "Tasks"); the folder's
// name, or null when it was filed nowhere. The plan's phases are the tags
// of the project's shared tasks; its local tasks make none.
export function filePlan(member: string, cwd: string, name: string, folder: string | null, onTask: boolean): string | null {
  const project = sessionProject(authority(), { id: member, name, cwd }) ?? "";
  const known = project ? resolveProject(project) : null;
  const shared = (known ? (merged(known)?.tasks ?? []) : []).filter((t) => t.kind === "cloud");
  const titles = shared.map((t) => str(t.title)).filter((t) => t);
  renameAfterUmbrellas(project, titles);
  const folders = ws.state.folders.filter((f) => str(f.project) === project).map((f) => str(f.name));
  const pick = planPhaseFolder({ name, folder, titles: titles.length ? titles : null, folders, onTask });
  if (!pick) return null;
  fileInto(member, cwd, pick.name, pick.phase);
  return pick.name;
}

// A phase's folder made before its umbrella task was known takes the
// umbrella's name once the project's task titles give it.
function renameAfterUmbrellas(project: string, titles: string[]): void {
  if (!titles.length) return;
  const mine = ws.state.folders.filter((f) => str(f.project) === project && typeof f.id === "string");
  const renames = umbrellaRenames(
    mine.map((f) => ({ id: str(f.id), name: str(f.name), autoPhase: str(f.autoPhase) || undefined })),
    titles,
  );
  for (const r of renames) {
    const f = mine.find((x) => x.id === r.id);
    if (!f) continue;
    f.name = r.name;
    noteUmbrellaName(r.id, r.name);
  }
  if (renames.length) {
    persist();
    requestRender();
  }
}

// Whether a session placed on this computer's pool may start again there:
// the pool's refusal (turned off, its folder no longer allowed, no slot
// free besides its own), or null, as its start would find it.
export async function poolRestartRefusal(id: string): Promise<string | null> {
  const rec = ws.state.sessions.find((s) => s.id === id);
  if (!rec) return null;
  const placed = await placeOnThisComputer(str(rec.cwd), id);
  return "refusal" in placed ? placed.refusal : null;
}

export async function placeOrchestratorStart(id: string, cwd: string, host: string): Promise<Placed> {
  const registry = await remoteHosts().then(
    (r) => r.registry,
    () => undefined,
  );
  const hosts = (registry?.hosts ?? [])
    .map((h) => ({ alias: str(h.alias), label: str(h.label) }))
    .filter((h) => h.alias && h.alias !== "local");
  const pool = {
    on: registry?.mac_agents?.on === true,
    slots: typeof registry?.mac_agents?.slots === "number" ? registry.mac_agents.slots : 4,
    folders: registry?.mac_agents?.folders ?? [],
  };
  const defaultHost = str(registry?.default) || null;
  const remoteDefault = !!defaultHost && hosts.some((h) => h.alias === defaultHost);
  const projects = hostProjects();
  // The host the folder's project runs on, as a start from the composer finds it.
  const runsOn = composerPlace(cwd, projects, hosts).host;
  const inside = remoteDefault || runsOn || host.trim() ? await macPoolFolder(cwd).catch(() => null) : null;
  const placed = placeStart(host, { hosts, defaultHost, pool, running: runningHere(), runsOn }, inside);
  if ("refusal" in placed) throw new Error(placed.refusal);
  if (placed.where === "host") {
    // The folder there: below the project's folder on that host (recorded,
    // else its default one), else the same path.
    const project = projectOnHost(cwd, placed.alias, projects);
    const there = project?.there ?? cwd;
    const found = await commands.remoteIsDir(placed.alias, project?.folder ?? there).then(
      (p) => (p === null ? "missing" : "found"),
      () => "unknown", // an unreachable host is the launch's to report
    );
    if (found === "missing") throw new Error(noHostFolderRefusal(placed.label, inside, pool.folders));
    const refusal = await sessionLifecycle.hostRefusal(placed.alias);
    if (refusal) throw new Error(refusal);
    if (project && !project.recorded && found === "found") {
      setProjectFolder(project.root, placed.alias, project.folder);
      const name = projectList().find((p) => p.root === project.root)?.name ?? project.root;
      toast(`“${name}” uses ${project.folder} on ${placed.label}.`);
    }
    return { folder: cwd, onMac: false, host: { alias: placed.alias, folder: there }, release: () => undefined };
  }
  if (placed.where === "pool") return { folder: placed.folder, onMac: true, release: holdPoolSlot(id) };
  return { folder: cwd, onMac: false, release: () => undefined };
}

export function hostProjects(): HostProject[] {
  return ws.state.projects
    .filter((p) => typeof p.root === "string")
    .map((p) => ({
      root: str(p.root),
      ...(str(p.runsOn) ? { runsOn: str(p.runsOn) } : {}),
      ...(str(p.remoteRoot) ? { remoteRoot: str(p.remoteRoot) } : {}),
    }));
}

export async function loadRoles(): Promise<RoleInfo[]> {
  const reg = await commands.rolesLoad().catch(() => ({ roles: [] }));
  return (reg.roles ?? []).map((r) => ({
    id: str(r.id),
    name: str(r.name) || str(r.id),
    ...(r.model ? { model: str(r.model) } : {}),
    ...(Array.isArray(r.deny) ? { deny: r.deny.filter((x): x is string => typeof x === "string") } : {}),
    profile: r.profile && typeof r.profile === "object" ? (r.profile as { write?: string[] }) : null,
    ...(str(r.agent) ? { agent: str(r.agent) } : {}),
    ...(str(r.permission) ? { permission: str(r.permission) } : {}),
    ...(Array.isArray(r.allow) ? { allow: r.allow.filter((x): x is string => typeof x === "string") } : {}),
    ...(r.needs_shell === true ? { needs_shell: true } : {}),
    cloud: r.cloud === true,
    ...(str(r.source) ? { source: str(r.source) } : {}),
  }));
}

export function logbook(kind: string, fields: Obj): void {
  void appendToLogbook({ t: Date.now(), kind, ...fields });
}

// Where the knowledge and graph tools find a project: the home folder for
// "~", a session's folder by its id or name.
// A project argument as the Orchestrator's tools read it: the project that
// holds the folder it names, else that folder.
export function toolProject(arg: unknown) {
  const folder = projectArg(authority(), arg);
  return projectHolding(folder);
}

// The session a history filter names: its name, when one session matches
// the text (a unique part of its name will do).
export function historySession(text: string): string | null {
  return findAgent(authority(), text, false)?.name ?? null;
}

// Where the knowledge, docs and graph tools find a project: the home folder
// for "~", and the folder of a session named by its name or key (a unique
// part of its name will do); undefined when no session is called so.
export const toolPlaces = {
  home: () => appInfo.home ?? "",
  sessionFolder: (name: string) => {
    const s = findAgent(authority(), name, false);
    return s ? s.cwd || null : undefined;
  },
};

// Her conversations, for "Move everything" (it takes those that ran and
// are not live).
export function movableConversations() {
  return conversations()
    .filter((c) => !c.archived)
    .map((c) => {
      const s = sessionOfConversation(c.id);
      const state = s ? terminalState(str(s.id)) : null;
      return {
        conv: c.id,
        name: c.title,
        claudeId: s ? str(s.claudeSessionId) || undefined : undefined,
        live: state === "running" || state === "starting",
        host: s ? str(s.host) || undefined : undefined,
        otherAgent: s?.acp === true,
      };
    });
}
