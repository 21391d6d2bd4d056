// The sidebar's context menus: a right click (or the menu key) on a
// project, a folder of sessions or a conversation opens its menu, and each
// entry runs here or in the feature it belongs to.
import { orchestratorMenuItems } from "../../app/actions";
import { requestRender } from "../../app/frame";
import { platform, ws } from "../../app/state";
import { errorText, rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { input } from "../../ui/components";
import { openActionMenu, type ActionItem } from "../../ui/menu";
import { chosenMode, modeOffer, setMode } from "../attach/mode";
import { reveal } from "../desktop/actions";
import { openProjectSettings } from "../policy_layers";
import { ask, toast } from "../../ui/toast";
import { projectFacts, projectShown } from "../project/info";
import { projects, setProjectFolder } from "../project/view";
import { registeredHosts, sidebarMove, sidebarMoveConversation } from "../remote_move";
import { openSetup } from "../remote_setup";
import { openReplay } from "../replay";
import { guessFolder } from "../remote_setup/logic";
import {
  canPark,
  composeIn,
  fileSession,
  findRecord,
  folderOf,
  linkedHosts,
  newFolder,
  parkSession,
  records,
  renameFolder,
  sessionConversationPlace,
  probeHost,
  probes,
  sessionHostReady,
  sessionProjectRoot,
  sessionTools,
  sideFolders,
} from "../sessions/view";
import * as commands from "./commands";
import { cloneFailure, conversationEntries, folderEntries, hostFolder, projectEntries, type Entry } from "./logic";

// The work of an action: by its whole name, else by its prefix up to the
// colon, which is handed the rest.
type Acts = Record<string, (value: string) => void | Promise<void>>;

function show(name: string, entries: Entry[], acts: Acts, at: { x: number; y: number } | HTMLElement): void {
  const run = (act: string) => {
    if (acts[act]) return acts[act]("");
    const cut = act.indexOf(":");
    return acts[act.slice(0, cut + 1)]?.(act.slice(cut + 1));
  };
  const items: ActionItem[] = entries.map((e) => ({
    label: e.label,
    ...(e.note ? { note: e.note } : {}),
    ...(e.heading ? { heading: e.heading } : {}),
    ...(e.disabled ? { disabled: true } : {}),
    ...(e.checked !== undefined ? { checked: e.checked } : {}),
    run: () => void run(e.act),
  }));
  openActionMenu(name, items, at);
}

// ------------------------------------------------------------------ projects

type ProjectRecord = Record<string, unknown>;
const projectRecord = (root: string): ProjectRecord | undefined => ws.state.projects.find((p) => p.root === root);

// The form of a dialog with text fields; the values as typed (an empty one
// too: what it is for answers it), or null.
async function form(title: string, fields: Array<{ id: string; label: string; note: string; value: string }>, action: string) {
  const body = fields
    .map(
      (f) =>
        `<label class="side-menu-field"><span>${esc(f.label)}</span>${input({ id: f.id, value: f.value, label: f.label, mono: true })}` +
        `<span class="muted">${esc(f.note)}</span></label>`,
    )
    .join("");
  const values: Record<string, string> = {};
  const chosen = await ask({
    title,
    body,
    actions: [{ id: "go", label: action, primary: true }],
    check: (_id, dlg) => {
      for (const f of fields) values[f.id] = dlg.querySelector<HTMLInputElement>(`#${f.id}`)?.value ?? "";
      return true;
    },
  });
  return chosen === "go" ? values : null;
}

async function cloneOnto(root: string, name: string, alias: string, label: string): Promise<boolean> {
  const origin = await commands.gitOrigin(root).catch(() => "");
  const got = await form(
    `Clone onto ${label}`,
    [
      {
        id: "clone-url",
        label: "Repository",
        note: "The repository URL; the computer clones it with its own key (a deploy key there).",
        value: typeof origin === "string" ? origin : "",
      },
      { id: "clone-dest", label: "Folder", note: `Where ${label} keeps the clone (inside ~/src).`, value: guessFolder(root) },
    ],
    "Clone",
  );
  if (!got) return false;
  toast(`Cloning onto ${label}…`);
  try {
    const path = await commands.remoteClone(alias, got["clone-url"]!, got["clone-dest"]!);
    setProjectFolder(root, alias, path);
    toast(`“${name}” is on ${label} in ${path}.`);
    return true;
  } catch (e) {
    toast(cloneFailure(rawErrorText(e)), { error: true });
    return false;
  }
}

// The clone that a move's missing-folder notice offers.
export async function cloneForMove(root: string, alias: string): Promise<boolean> {
  const project = projects().find((p) => p.root === root);
  const hosts = await registeredHosts();
  return cloneOnto(root, project?.name ?? root, alias, hosts.find((h) => h.alias === alias)?.label || alias);
}

async function folderOn(root: string, name: string, alias: string, label: string): Promise<void> {
  const p = projectRecord(root);
  const kept = p?.runsOn === alias && typeof p.remoteRoot === "string" ? p.remoteRoot : guessFolder(root);
  const got = await form(
    `Folder on ${label}`,
    [{ id: "host-folder", label: "Folder", note: `The folder of ${name} on ${label} (inside ~/src).`, value: kept }],
    "Use folder",
  );
  if (!got) return;
  const folder = hostFolder(got["host-folder"]!);
  // A check that could not be made finds no folder either.
  const there = await commands.remoteIsDir(alias, folder).catch(() => null);
  if (!there) return toast(`${folder} is not a folder on ${label} inside ~/src. Clone the repository there first.`, { error: true });
  setProjectFolder(root, alias, folder);
  toast(`“${name}” runs on ${label} in ${folder} from its next new session.`);
}

async function projectMenu(root: string, at: { x: number; y: number } | HTMLElement): Promise<void> {
  const project = projects().find((p) => p.root === root);
  if (!project) return;
  const onHost = !!project.host;
  if (!onHost) projectShown(root, requestRender);
  const [hosts, offer] = await Promise.all([registeredHosts(), onHost ? Promise.resolve(null) : modeOffer(root)]);
  const info = onHost ? null : projectFacts(root);
  const ids = records()
    .filter((r) => sessionProjectRoot(r) === root)
    .map((r) => r.id);
  const move = sidebarMove(ids, [root]);
  const entries = projectEntries({
    name: project.name,
    move,
    hosts: hosts.map((h) => ({ alias: h.alias, label: h.label || h.alias })),
    mode: chosenMode(root),
    offer,
    worktrees: info?.repo ? info.worktree_paths : null,
    fileManager: onHost ? null : platform.fileManager,
  });
  const labelOf = (a: string) => hosts.find((h) => h.alias === a)?.label || a;
  show(
    project.name,
    entries,
    {
      settings: () => openProjectSettings(root, project.name, project.host ?? ""),
      show: () => reveal(root, "project"),
      move: () => move?.run(),
      "clone:": (alias) => void cloneOnto(root, project.name, alias, labelOf(alias)),
      "folder:": (alias) => folderOn(root, project.name, alias, labelOf(alias)),
      "mode:": (mode) => setMode(root, mode === "replace" ? "replace" : "hybrid"),
      "wt:": (path) => composeIn(path),
    },
    at,
  );
}

// ------------------------------------------------------------------ folders

async function folderMenu(id: string, at: { x: number; y: number } | HTMLElement): Promise<void> {
  const f = sideFolders().find((x) => x.id === id);
  if (!f) return;
  await registeredHosts();
  const ids = records()
    .filter((r) => folderOf(r, ws.state.assign, sideFolders()) === id)
    .map((r) => r.id);
  const move = sidebarMove(ids, []);
  show(f.name, folderEntries({ move }), { rename: () => renameFolder(id), move: () => move?.run() }, at);
}

// ------------------------------------------------------------------ conversations

async function revealFile(place: { cwd: string; id: string; host?: string } | null): Promise<void> {
  if (!place) return;
  try {
    await commands.revealTranscript(place.cwd, place.id, place.host ?? null);
  } catch (e) {
    await ask({ title: "Could not show the transcript", lines: [errorText(e)], cancel: "Close", compact: true });
  }
}

async function conversationMenu(sessionId: string, at: { x: number; y: number } | HTMLElement): Promise<void> {
  const r = findRecord(sessionId);
  if (!r) return;
  const hosts = await registeredHosts();
  const folders = sideFolders();
  const root = sessionProjectRoot(r);
  const own = folders.filter((f) => (f.project ?? null) === root || !projects().some((p) => p.root === f.project));
  const filedIn = folderOf(r, ws.state.assign, folders);
  const move = sidebarMove([r.id], [], true);
  const host = r.host ? { alias: r.host, label: hosts.find((h) => h.alias === r.host)?.label || r.host } : null;
  const entries = conversationEntries({
    move,
    transcript: !!sessionConversationPlace(r.id),
    replay: !!sessionTools.activityPlace(r.id),
    park: canPark(r.id),
    host,
    hostReady: !!r.host && (sessionHostReady(r.host) || linkedHosts().includes(r.host)),
    hostProbe: r.host ? (probes.get(r.host) ?? null) : null,
    folders: own,
    filedIn,
    fileManager: r.host ? null : platform.fileManager,
  });
  show(
    r.name,
    entries,
    {
      move: () => move?.run(),
      reveal: () => revealFile(sessionConversationPlace(r.id)),
      replay: () => void openReplay(r.id),
      park: () => parkSession(r.id),
      show: () => reveal(r.cwd),
      ssh: () => {
        if (host) openSetup(host.alias);
      },
      "host-check": () => {
        if (host) void probeHost(host.alias, true);
      },
      "file:": (folder) => fileSession(r.id, folder),
      "file-new": () => void newFolder(root, r.id),
      "file-out": () => fileSession(r.id, null),
    },
    at,
  );
}

// ------------------------------------------------------------------ wiring

// An Orchestrator conversation's row: the move of its conversation and its
// conversation file.
async function orchestratorMenu(sessionId: string, at: { x: number; y: number } | HTMLElement): Promise<void> {
  const s = ws.state.sessions.find((x) => x.id === sessionId);
  if (!s || typeof s.cwd !== "string") return;
  await registeredHosts();
  const host = typeof s.host === "string" && s.host ? s.host : undefined;
  // On an agent over ACP her conversation is no Claude Code transcript.
  const known = s.acp !== true && typeof s.claudeSessionId === "string" && s.claudeSessionId ? s.claudeSessionId : null;
  const place = known ? { cwd: host && typeof s.rcwd === "string" ? s.rcwd : s.cwd, id: known, ...(host ? { host } : {}) } : null;
  const move = sidebarMoveConversation(typeof s.conv === "string" && s.conv ? s.conv : "cloud");
  const name = typeof s.name === "string" ? s.name : "Orchestrator";
  // Her folder is on this computer while she runs here.
  const folder = host ? null : s.cwd;
  const entries = conversationEntries({
    move,
    transcript: !!place,
    host: null,
    hostReady: false,
    folders: [],
    filedIn: null,
    fileManager: folder ? platform.fileManager : null,
  }).filter((e) => !e.act.startsWith("file"));
  const own = orchestratorMenuItems(sessionId);
  const acts: Acts = { move: () => move?.run(), reveal: () => revealFile(place), show: () => (folder ? reveal(folder) : undefined) };
  own.forEach((item, i) => {
    entries.push({ label: item.label, act: `own:${i}` });
    acts[`own:${i}`] = () => item.run();
  });
  show(name, entries, acts, at);
}

// Opens the menu of the row under `target`; false when it has none.
function menuFor(target: Element, at: { x: number; y: number } | HTMLElement): boolean {
  const session = target.closest<HTMLElement>("#side [data-session]")?.dataset.session;
  const queen = target.closest<HTMLElement>("#side [data-queen-session]")?.dataset.queenSession;
  const folder = target.closest<HTMLElement>("#side-sessions [data-folder]")?.dataset.folder;
  const group = target.closest<HTMLElement>("#side-sessions [data-group-project] > .ui-sec");
  const root = group?.parentElement?.dataset.groupProject ?? target.closest<HTMLElement>("#side-projects [data-project]")?.dataset.project;
  if (session) void conversationMenu(session, at);
  else if (queen) void orchestratorMenu(queen, at);
  else if (folder) void folderMenu(folder, at);
  else if (root) void projectMenu(root, at);
  else return false;
  return true;
}

export function installSideMenus(): void {
  const side = document.getElementById("side");
  if (!side) return;
  side.addEventListener("contextmenu", (ev) => {
    if (ev.target instanceof Element && menuFor(ev.target, { x: ev.clientX, y: ev.clientY })) ev.preventDefault();
  });
  side.addEventListener("keydown", (ev) => {
    if (!(ev.key === "ContextMenu" || (ev.key === "F10" && ev.shiftKey))) return;
    const t = ev.target as HTMLElement;
    if (menuFor(t, t)) ev.preventDefault();
  });
}
