// Moving sessions between this computer and a host in the interface: the
// session head's "Move to" menu, the move sheet that plans, runs and shows a
// move to a host, the move back to this computer, and the settling at
// start-up of move-backs whose agent on the host was not ended yet.
import "./view.css";

import { requestRender } from "../../app/frame";
import { onBoot, onEnterView, onHostsChanged } from "../../app/registry";
import { persist, ws } from "../../app/state";
import { esc, label } from "../../core/escape";
import { hasBridge } from "../../core/ipc";
import { badge, button, progress, select } from "../../ui/components";
import { icon } from "../../ui/icons";
import { holdFocus } from "../../ui/modal";
import { showToast, toast } from "../../ui/toast";
import { agentView } from "../agent_view/view";
import { probeHost, probes, sessionMoves } from "../sessions/view";
import type { SessionRecord } from "../sessions/logic";
import * as commands from "./commands";
import {
  errorWords,
  everythingItems,
  groupText,
  groupTitle,
  hostFolderOf,
  hostLabel,
  itemsToRetry,
  leadText,
  moveBack,
  moveButtonLabel,
  movedShare,
  conversationMove,
  menuHost,
  menuMove,
  moveMenu,
  moveMenuNote,
  moveReport,
  orchestratorFolderOn,
  planGroups,
  readinessProblem,
  reasonText,
  retryLabel,
  runMove,
  settlePending,
  type BackDeps,
  type Group,
  type HostEntry,
  type MenuMove,
  type MoveDeps,
  type MoveItem,
  type MoveProject,
  type MoveReport,
  type MoveSession,
  type MovableConversation,
  type Phase,
  waitWhile,
} from "./logic";

// ------------------------------------------------------------------ what the page holds

let hosts: HostEntry[] | null = null;
let registryDefault: string | null = null;
const moving = new Set<string>(); // sessions in a move
const starts = new Set<string>(); // starts a move makes itself
const parked = new Set<string>(); // sessions a move let go of here

const sleep = (ms: number) => new Promise<void>((res) => setTimeout(res, ms));

// The unattended move waits for its plan up to 600 looks and for its end
// up to 7,200 looks (an hour), 500 ms apart.
const PLAN_CHECKS = 600;
const END_CHECKS = 7200;
const CHECK_MS = 500;

async function loadHosts(): Promise<HostEntry[]> {
  try {
    const reg = (await commands.remoteHostsLoad()).registry;
    hosts = (reg?.hosts ?? []).filter((h) => typeof h.alias === "string" && !!h.alias).map((h) => ({ alias: h.alias, label: h.label }));
    registryDefault = typeof reg?.default === "string" ? reg.default : null;
  } catch {
    hosts ??= null;
  }
  requestRender();
  return hosts ?? [];
}

const labelOf = (alias: string) => hostLabel(hosts ?? [], alias);

function projects(): MoveProject[] {
  return ws.state.projects
    .filter((p) => typeof p.root === "string")
    .map((p) => ({
      root: p.root as string,
      name: typeof p.name === "string" && p.name ? p.name : (p.root as string).replace(/\/+$/, "").split("/").pop() || (p.root as string),
      runsOn: typeof p.runsOn === "string" ? p.runsOn : undefined,
      remoteRoot: typeof p.remoteRoot === "string" ? p.remoteRoot : undefined,
    }));
}

// A session with what the move reads of its terminal and agent, now.
function moveSession(r: SessionRecord): MoveSession {
  const st = sessionMoves.state(r.id);
  const view = agentView(r.id);
  const agent = view?.state as string | undefined;
  const state =
    st === "starting"
      ? "starting"
      : st === "running"
        ? agent && ["working", "permission", "input", "error"].includes(agent)
          ? agent
          : "idle"
        : "exited";
  // Its error text: what the agent view says of a program that failed or ended.
  const detail = agent === "error" || agent === "exited" ? view?.detail : undefined;
  return { ...r, state, ptyAlive: st === "starting" || st === "running", parked: parked.has(r.id), detail };
}

// Every session a move may take: the session table's and the
// Orchestrator's sessions that run now.
function allSessions(): MoveSession[] {
  return [...sessionMoves.records().map(moveSession), ...orchestrator.sessions()];
}

function sessionOf(id: string): MoveSession | null {
  return allSessions().find((x) => x.id === id) ?? null;
}

const isHers = (id: string) => ws.state.sessions.some((s) => s.id === id && s.queen === true);

// Through the page's one probe per host: a probe of the host already under
// way is waited for, and the answer is the host's kept one for every view.
function probe(alias: string): Promise<commands.ProbeAnswer> {
  return probeHost(alias, true);
}

function stop(id: string): Promise<void> {
  parked.add(id);
  const ended = isHers(id) ? Promise.resolve(orchestrator.stop(id)) : sessionMoves.stop(id);
  requestRender();
  return ended;
}

async function start(id: string): Promise<void> {
  parked.delete(id);
  if (isHers(id)) await orchestrator.start(id);
  else await sessionMoves.start(id);
}

// ------------------------------------------------------------------ the session head's menu

// Cloning a project onto a host, which the sidebar's project menu lends:
// true once the clone is there.
let cloneOffer: (root: string, alias: string) => Promise<boolean> = () => Promise.resolve(false);
export function setCloneOffer(fn: (root: string, alias: string) => Promise<boolean>): void {
  cloneOffer = fn;
}

function headControl(id: string): string {
  const s = sessionOf(id);
  if (!s || (!hosts?.length && !s.host)) return "";
  const rows = moveMenu(s, hosts ?? [], moving.has(id), (a) => {
    const p = probes.get(a);
    return p ? readinessProblem(p, labelOf(a)) : null;
  });
  const note = moveMenuNote(rows);
  return select({
    id: "sess-move",
    label: "Move to",
    ...(note ? { title: note } : {}),
    value: rows.find((r) => r.checked)?.value ?? "local",
    size: "sm",
    options: rows.map((r) => ({ value: r.value, label: r.label, note: r.note, disabled: r.disabled, ...(r.icon ? { icon: r.icon } : {}) })),
  });
}

// The session head's menu is drawn again: it shows where the session runs
// and whether a move is under way.
function redrawHead(): void {
  const head = document.querySelector<HTMLElement>("#sess-head");
  if (head) head.dataset.drawn = "";
  requestRender();
}

async function chooseFromMenu(id: string, value: string): Promise<void> {
  if (value === "local") {
    // Drawn while it ran ("Moving…"), the menu would stay closed after a
    // move back that did not happen.
    await moveBack(id, backDeps).finally(redrawHead);
    return;
  }
  const s = sessionOf(id);
  if (!s) return;
  const host = value;
  const name = labelOf(host);
  const p = await probe(host);
  if (p.ready && !s.queen) {
    const project = projects()
      .filter((pr) => s.cwd === pr.root || s.cwd.startsWith(pr.root.replace(/\/+$/, "") + "/"))
      .sort((a, b) => b.root.length - a.root.length)[0];
    const inProject = !!project;
    // Inside a project the toast offers to clone it there, then tries again.
    const missing = (text: string) =>
      project
        ? showToast(
            text,
            {
              label: `Clone onto ${name}…`,
              run: () =>
                void cloneOffer(project.root, host).then((cloned) => {
                  if (cloned) void chooseFromMenu(id, host);
                }),
            },
            { error: true },
          )
        : toast(text, { error: true });
    const then = inProject ? " Set the project up there first, then move it." : " Set its folder up there first, then move it.";
    const folder = hostFolderOf(s.cwd, projects());
    if (!folder) return missing(`This session's folder has no place on ${name} yet.${then}`);
    let there: string | null;
    try {
      there = await commands.remoteIsDir(host, folder);
    } catch (e) {
      const why = errorWords(e);
      return toast(
        why
          ? `Couldn't check ${folder} on ${name}: ${reasonText(why)} Nothing was moved.`
          : `Couldn't check ${folder} on ${name}. Nothing was moved.`,
        { error: true },
      );
    }
    if (!there) return missing(`${folder} is not on ${name}.${then}`);
  }
  await startMove([{ k: "session", id: s.id, name: s.name }], host, undefined, p);
}

// ------------------------------------------------------------------ the move sheet

interface OpenMove {
  host: string;
  title: string;
  phase: Phase;
  groups: Group[];
  current: number;
  step: string;
  waiting: boolean;
  control: { skip: boolean; stopAfter: boolean };
  hidden: boolean;
}

let move: OpenMove | null = null;

export async function startMove(items: MoveItem[], host: string, title?: string, fresh?: commands.ProbeAnswer): Promise<void> {
  const name = labelOf(host);
  if (move && move.phase !== "done") {
    move.hidden = false;
    drawSheet();
    return toast("A move is open. It continues in its sheet.");
  }
  if (!items.length) return toast(`Nothing here to move to ${name}.`);
  const p = fresh ?? (await probe(host));
  const problem = readinessProblem(p, name);
  if (problem) return toast(`${problem} Nothing was moved.`, { error: true });
  move = {
    host,
    title: title ?? `Move to ${name}`,
    phase: "planning",
    groups: [],
    current: -1,
    step: "",
    waiting: false,
    control: { skip: false, stopAfter: false },
    hidden: false,
  };
  drawSheet();
  await plan(move, items, p);
}

// What a move needs of the Orchestrator, which her feature lends: her
// conversations, her sessions that run now, her folder here, placing a
// conversation, and stopping and starting her sessions.
export interface OrchestratorMoves {
  conversations(): MovableConversation[];
  sessions(): MoveSession[];
  folder(): Promise<string>;
  // A conversation without a session here runs on the host from now on.
  placeConversation(conv: string, host: string, rcwd: string): void;
  stop(id: string): void;
  // Ends her session where it runs, on its host too.
  end(id: string): void;
  start(id: string): Promise<void>;
}

let orchestrator: OrchestratorMoves = {
  conversations: () => [],
  sessions: () => [],
  folder: () => Promise.resolve(""),
  placeConversation: () => undefined,
  stop: () => undefined,
  end: () => undefined,
  start: () => Promise.resolve(),
};
// A session being moved is started only by the move.
export function isMoving(id: string): boolean {
  return moving.has(id) && !starts.has(id);
}

export function setOrchestratorMoves(port: OrchestratorMoves): void {
  orchestrator = port;
  void port.folder().then(
    (f) => (herFolder = f || null),
    () => undefined,
  );
}
const movableConversations = () => orchestrator.conversations();

// Her conversations are read from her folder here: without it none of them
// moves with everything.
let herFolder: string | null = null;
const knownConversations = () => (herFolder ? movableConversations() : []);
async function conversationsToMove(): Promise<MovableConversation[]> {
  herFolder = (await orchestrator.folder().catch(() => "")) || null;
  return knownConversations();
}

// "Move everything…" of the person: the sheet with the plan first.
export async function openMoveEverything(host: string): Promise<void> {
  if (!hosts) await loadHosts();
  const items = everythingItems(allSessions(), projects(), await conversationsToMove(), host);
  return startMove(items, host, `Move everything to ${labelOf(host)}`);
}

// For the default host's card: the sessions and conversations "Move
// everything" would take (projects not counted), and whether a move is open.
export function moveEverythingState(host: string): { count: number; open: boolean } {
  const items = everythingItems(allSessions(), projects(), knownConversations(), host);
  return { count: items.filter((i) => i.k !== "project").length, open: !!move && move.phase !== "done" };
}

// "Move to <host>" of the sidebar's menus for these sessions (and projects),
// for the menus' host; null when no host is registered.
export function sidebarMove(
  sessionIds: readonly string[],
  projectRoots: readonly string[],
  conversation = false,
): (MenuMove & { run: () => void }) | null {
  const host = menuHost(hosts ?? [], registryDefault);
  if (!host) return null;
  const ss = sessionIds.map(sessionOf).filter((s): s is MoveSession => !!s);
  const ps = projects().filter((p) => projectRoots.includes(p.root));
  const m = menuMove({ host, label: labelOf(host), sessions: ss, moving: (id) => moving.has(id), projects: ps, conversation });
  return { ...m, run: () => void startMove(m.items, host, m.label) };
}

// "Move to <host>" of an Orchestrator conversation's menu.
export function sidebarMoveConversation(conv: string): (MenuMove & { run: () => void }) | null {
  const host = menuHost(hosts ?? [], registryDefault);
  if (!host) return null;
  const m = conversationMove(
    movableConversations().find((c) => c.conv === conv),
    host,
    labelOf(host),
  );
  return { ...m, run: () => void startMove(m.items, host, m.label) };
}

// The registered hosts with their labels, read again when asked.
export async function registeredHosts(): Promise<HostEntry[]> {
  return hosts ?? (await loadHosts());
}

export function showMove(): void {
  if (!move) return;
  move.hidden = false;
  drawSheet();
}

// Everything to `host` for the Orchestrator, who the person approved: the
// sheet shows the move, which is planned and carried out without its
// buttons, and is answered when it ends or after an hour, whichever comes
// first. A move already open (running, or a plan the person looks at)
// leaves this one unstarted.
export async function moveEverythingFor(host: string): Promise<MoveReport> {
  if (!hosts) await loadHosts();
  // Her sessions that run now stay where they are: the one asking is
  // mid-turn until this answers. Her conversations no session holds open go.
  const sessions = allSessions().filter((s) => !s.queen);
  const items = everythingItems(sessions, projects(), await conversationsToMove(), host);
  if (!items.length) throw new Error("Nothing here to move.");
  const p = await probe(host);
  if (!p.ready) throw new Error(`${readinessProblem(p, labelOf(host)) ?? `${labelOf(host)} is not ready.`} Probe: ${JSON.stringify(p)}`);
  if (move && move.phase !== "done") throw new Error("The move did not start.");
  const m: OpenMove = {
    host,
    title: `Move everything to ${labelOf(host)}`,
    phase: "planning",
    groups: [],
    current: -1,
    step: "",
    waiting: false,
    control: { skip: false, stopAfter: false },
    hidden: false,
  };
  move = m;
  drawSheet();
  // A move was opened: from here on an answer says what became of it.
  const planned = await Promise.race([
    plan(m, items, p).then(
      () => "planned" as const,
      (e: unknown) => errorWords(e) || "no reason was given",
    ),
    sleep(PLAN_CHECKS * CHECK_MS).then(() => "late" as const),
  ]);
  if (planned === "late")
    throw new Error(`The move's check took longer than ${(PLAN_CHECKS * CHECK_MS) / 60000} minutes; it waits in its sheet.`);
  if (planned !== "planned") {
    if (move === m) move = null;
    drawSheet();
    throw new Error(`The move's check did not finish: ${planned.replace(/\.?$/, ".")} Nothing was moved.`);
  }
  const ran = run(m).catch(() => undefined);
  await Promise.race([ran, waitWhile(() => m.phase !== "done", END_CHECKS, CHECK_MS, sleep)]);
  return moveReport(m.groups);
}

async function plan(m: OpenMove, items: MoveItem[], p: commands.ProbeAnswer): Promise<void> {
  m.phase = "planning";
  m.step = "";
  drawSheet();
  const all = allSessions();
  const here = all.filter((s) => !s.host && !s.queen);
  const orchestratorFolder = (await orchestrator.folder().catch(() => "")) || null;
  const cwds = [...new Set(here.map((s) => s.cwd))];
  const tops = new Map<string, string | null>();
  try {
    const answer = await commands.remoteMoveTops(cwds);
    cwds.forEach((c, i) => tops.set(c, answer[i] ?? null));
  } catch {
    // Every folder is its own group.
  }
  m.groups = planGroups(items, {
    host: m.host,
    hostLabel: labelOf,
    sessions: all,
    projects: projects(),
    tops,
    orchestratorFolder,
    orchestratorRcwd: orchestratorFolderOn(p),
  });
  for (let i = 0; i < m.groups.length; i++) {
    const g = m.groups[i]!;
    m.step = `Checking ${i + 1} of ${m.groups.length}`;
    m.current = i;
    drawSheet();
    if (g.root) {
      if (!g.folder) g.why = `It has no folder on ${labelOf(m.host)}.`;
      else if (!(await commands.remoteIsDir(m.host, g.folder).catch(() => null)))
        g.why = `${g.folder} is not a folder on ${labelOf(m.host)}.`;
      continue;
    }
    if (g.why || !g.members.length) continue;
    const first = g.members[0]!;
    try {
      g.pre = await commands.remoteMovePreflight({
        alias: m.host,
        cwd: first.cwd,
        rcwd: first.rcwd,
        queen: g.queen,
        transcripts: g.members.filter((x) => x.claudeId).map((x) => ({ cwd: x.cwd, rcwd: x.rcwd, claude_id: x.claudeId! })),
      });
      if (g.pre?.blocked) g.why = g.pre.blocked;
    } catch (e) {
      g.why = errorWords(e) || "The check did not finish.";
    }
  }
  m.current = -1;
  m.phase = "plan";
  drawSheet();
}

function moveDeps(m: OpenMove): MoveDeps {
  return {
    host: m.host,
    hostLabel: labelOf(m.host),
    session: sessionOf,
    setStep: (t, waiting = false) => {
      m.step = t;
      m.waiting = waiting;
      drawSheet();
    },
    control: m.control,
    moving,
    stop,
    startThere: (id) => start(id),
    startHere: (id) => start(id),
    moveGroup: (r) => commands.remoteMoveGroup(r),
    setPlace: (id, host, rcwd) => sessionMoves.setPlace(id, host, rcwd),
    convOnHost: (conv, host, rcwd) => orchestrator.placeConversation(conv, host, rcwd),
    projectRunsOn: (root, host, folder) => {
      const p = ws.state.projects.find((x) => x.root === root);
      if (p) Object.assign(p, { runsOn: host, remoteRoot: folder });
    },
    save: () => persist(),
    sleep,
  };
}

async function run(m: OpenMove): Promise<void> {
  m.phase = "running";
  m.control.skip = false;
  m.control.stopAfter = false;
  drawSheet();
  await runMove(m.groups, moveDeps(m), (i) => {
    m.current = i;
    m.waiting = false;
    drawSheet();
  });
  m.current = -1;
  m.waiting = false;
  m.phase = "done";
  drawSheet();
  requestRender();
}

function groupRow(m: OpenMove, g: Group, i: number): string {
  const problem = g.why && g.out !== "skipped";
  const marker =
    g.out === "moved"
      ? badge({ label: `On ${labelOf(m.host)}`, tone: "done" })
      : m.current === i && m.phase === "running"
        ? badge({ label: "Now", tone: "accent" })
        : m.current === i && m.phase === "planning"
          ? `<span class="move-checking">${icon("spinner", 14)} Checking</span>`
          : "";
  const notStarted = Object.entries(g.notStarted)
    .map(
      ([id, why]) =>
        `<div class="move-ns"><span>${esc(sessionOf(id)?.name ?? g.members.find((x) => x.id === id)?.name ?? id)}: ${esc(why)}</span>${button({ label: "Back to this computer", size: "sm", data: { back: id } })}</div>`,
    )
    .join("");
  return (
    `<li class="move-group" data-group="${i}"><div class="move-group-h"><span class="move-group-t">${label(groupTitle(g))}</span>${marker}</div>` +
    `<p class="move-group-b${problem ? " is-problem" : ""}">${esc(groupText(g, labelOf(m.host), orchestratorFolderOn(probes.get(m.host))))}</p>${notStarted}</li>`
  );
}

function sheetButtons(m: OpenMove): string {
  if (m.phase === "plan") {
    const can = m.groups.some((g) => !g.why);
    return (
      (m.groups.some((g) => g.why) ? button({ label: "Check again", data: { act: "again" } }) : "") +
      button({ label: moveButtonLabel(m.groups), variant: "primary", disabled: !can, data: { act: "run" } }) +
      button({ label: "Cancel", variant: "quiet", data: { act: "close" } })
    );
  }
  if (m.phase === "running")
    return (
      (m.waiting ? button({ label: "Skip this one", data: { act: "skip" } }) : "") +
      (m.control.stopAfter
        ? `<span class="move-note">Stops after this one</span>`
        : button({ label: "Stop after this one", data: { act: "stopafter" } })) +
      button({ label: "Hide", variant: "quiet", data: { act: "hide" } })
    );
  if (m.phase === "done") {
    const again = retryLabel(m.groups);
    return (
      (again ? button({ label: again, data: { act: "again" } }) : "") +
      button({ label: "Done", variant: "primary", data: { act: "close" } })
    );
  }
  // While it plans, Escape or a click beside the sheet hides it.
  return "";
}

function sheetEl(): HTMLElement {
  let el = document.getElementById("move-sheet");
  if (!el) {
    el = document.createElement("div");
    el.id = "move-sheet";
    el.className = "move-scrim";
    document.body.append(el);
    el.addEventListener("click", (ev) => void onSheetClick(ev));
  }
  return el;
}

// While the sheet shows, Tab stays in it and Escape hides it.
let releaseFocus: (() => void) | null = null;

function drawSheet(): void {
  const m = move;
  const el = sheetEl();
  el.hidden = !m || m.hidden;
  if (!m || m.hidden) {
    releaseFocus?.();
    releaseFocus = null;
    return;
  }
  releaseFocus ??= holdFocus(el, { close: hideSheet });
  const bar = m.phase === "running" || m.phase === "done" ? progress({ value: movedShare(m.groups), label: "Moved" }) : "";
  el.innerHTML =
    `<div class="move-sheet" role="dialog" aria-modal="true" aria-labelledby="move-sheet-t">` +
    `<h2 id="move-sheet-t">${label(m.title)}</h2>` +
    `<p class="move-lead" role="status">${esc(leadText({ phase: m.phase, groups: m.groups, step: m.step, host: labelOf(m.host) }))}</p>${bar}` +
    `<ul class="move-groups">${m.groups.map((g, i) => groupRow(m, g, i)).join("")}</ul>` +
    `<div class="move-actions">${sheetButtons(m)}</div></div>`;
}

// Hides the sheet; in the phases plan and done that ends the move too.
function hideSheet(): void {
  if (!move) return;
  if (move.phase === "plan" || move.phase === "done") move = null;
  else move.hidden = true;
  drawSheet();
}

async function onSheetClick(ev: MouseEvent): Promise<void> {
  const m = move;
  if (!m) return;
  const t = ev.target as Element;
  if (!t.closest(".move-sheet")) return hideSheet();
  const back = t.closest<HTMLElement>("[data-back]")?.dataset.back;
  if (back) {
    for (const g of m.groups) delete g.notStarted[back];
    // Its agent and terminal on the host end before it starts here.
    if (isHers(back)) orchestrator.end(back);
    else await sessionMoves.end(back).catch(() => undefined);
    sessionMoves.setPlace(back, null, null);
    await start(back);
    drawSheet();
    return;
  }
  const act = t.closest<HTMLElement>("[data-act]")?.dataset.act;
  if (act === "close" || act === "hide") hideSheet();
  else if (act === "run") await run(m);
  else if (act === "skip") m.control.skip = true;
  else if (act === "stopafter") {
    m.control.stopAfter = true;
    drawSheet();
  } else if (act === "again") {
    const items = itemsToRetry(m.groups);
    await plan(m, items, await probe(m.host));
  }
}

// ------------------------------------------------------------------ moving back

const backDeps: BackDeps = {
  session: sessionOf,
  hostLabel: labelOf,
  notice: (text, o) => showToast(text, o?.action, { error: o?.error, ms: o?.ms }),
  moving,
  starts,
  liveOnHost: async (alias, id) => (await commands.remoteLiveSessions(alias, [id])).includes(id),
  preflight: (a) => commands.remoteMoveBackPreflight(a),
  moveBack: (a) => commands.remoteMoveBack(a),
  mark: (host, id) => commands.remoteBackMark(host, id),
  unmark: (id, at) => commands.remoteBackUnmark(id, at),
  tx: (cwd, claudeId, cut) => commands.remoteBackTx(cwd, claudeId, cut),
  endMoved: (host, id, at) => commands.remoteEndMoved(host, id, at),
  park: stop,
  start,
  setPlace: (id, host, rcwd) => sessionMoves.setPlace(id, host, rcwd),
  open: (id) => sessionMoves.open(id),
  sleep,
};

// ------------------------------------------------------------------ start-up settling

async function settleAtStart(): Promise<void> {
  const pending = await commands.remoteBackPending().catch(() => []);
  if (!Array.isArray(pending) || !pending.length) return;
  await settlePending(pending, {
    session: sessionOf,
    moving: (id) => moving.has(id),
    unmark: (id, at, forget) => commands.remoteBackUnmark(id, at, forget),
    endMoved: (host, id, at) => commands.remoteEndMoved(host, id, at),
    hosts: () => hosts,
    notice: (text, o) => showToast(text, o.action, { error: o.error }),
  });
}

// ------------------------------------------------------------------ install

export function mountRemoteMove(): void {
  sessionMoves.setStartGuard((r) => (isMoving(r.id) ? `${r.name} is moving. It starts when the move is done.` : null));
  sessionMoves.setHeadControl(headControl);
  document.addEventListener("ui-change", (ev) => {
    const el = ev.target as HTMLElement;
    if (el.id !== "sess-move") return;
    const head = el.closest<HTMLElement>("#sess-head");
    const id = head?.dataset.id;
    // The menu shows where the session runs until a move changes it.
    redrawHead();
    if (id) void chooseFromMenu(id, (ev as CustomEvent<string>).detail);
  });
  if (!hasBridge()) return;
  // Hosts added or removed in Settings show in the menus at once.
  onEnterView("session", () => void loadHosts());
  onHostsChanged(() => void loadHosts());
  onBoot("sessions", async () => {
    await loadHosts();
    await settleAtStart();
  });
}
