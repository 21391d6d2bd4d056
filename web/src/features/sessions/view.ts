// Agent sessions on this computer: the composer that starts one (a project
// folder, a first goal, Claude Code, a shell or another agent program that
// the app drives over the Agent Client Protocol), the sidebar's session
// list, and the session view's head with ending, resuming and running the
// project's targets in the session's Shell view.
import "./view.css";
import { spawnSession } from "../../core/commands";

import { appInfo, nav, navigate, requestRender, selectSession } from "../../app/frame";
import { keyHooks } from "../../app/keys";
import { onBoot, onEnterView, onRender, registerPaletteEntries, registerView, setSessionTitleSource, type RunnableEntry } from "../../app/registry";
import { persist, shortcuts, ws } from "../../app/state";
import { errorSentence, rawErrorText } from "../../core/errors";
import { attrs, esc, label } from "../../core/escape";
import { hasBridge } from "../../core/ipc";
import { button, iconButton, input, list, pageHeader, row, sectionHeading, segmented } from "../../ui/components";
import { icon } from "../../ui/icons";
import { showToast, toast, toastContext } from "../../ui/toast";
import { forgetAttachPlan } from "../attach";
import * as files from "../chat_files/view";
import { attachCheck, pickFiles, remoteAttach } from "../chat_files/commands";
import { messageWithFiles, waitingText, withLead, withoutMentions } from "../chat_files/logic";
import { choice as modelSource, modelStartGate } from "../access/models-view";
import {
  closeTerminal,
  currentTerminal,
  killTerminal,
  markTerminal,
  onTerminalChange,
  onTerminalClosed,
  openTerminal,
  restartTerminal,
  scrollTerminalTo,
  setTerminalWhere,
  showTerminal,
  tapOutput,
  startSettled,
  startTerminal,
  StartNote,
  terminalState,
  typeInto,
  type TermMark,
} from "../terminals/view";
import { conversationAsks, conversationTurn, mountConversation, setChatShown, setConversationRunning, watchConversation } from "../conversation/view";
import { transcript as readTranscript } from "../conversation/commands";
import { openSideChat } from "../side_chat/view";
import { agentStop } from "../agent_view/commands";
import { agentView } from "../agent_view/view";
import { currentPane, paneFailed, paneState, resetPane, showAgentPane, whenPaneEnded } from "../agent_pane/view";
import { itemsFromTranscript, type Item as PaneItem } from "../agent_pane/logic";
import { agentsAnswer, loadAgents, onAgentsChange } from "../access/agents-view";
import { startFailureOf } from "../access/signin-logic";
import { showSignInFailure } from "../access/signin-failure";
import { agentStartRefusal } from "../stop_gate/gate";
import { openFolderPicker } from "../project/folder_picker";
import * as commands from "./commands";
import { dropHeld, heldBoxMarkup, holdFirst, noteHeldText, removeHeldFile, sendHeld } from "./held_first";
import {
  HOST_TUI_AGENTS,
  hostTuiOf,
  hostRecentFolders,
  NOT_SENT_YET,
  pressEnterAt,
  SENT_CHECK_MS,
  sentChecks,
  userTurnCount,
  acpChoices,
  acpStartRefusal,
  agentStartRequest,
  defaultFolder,
  againTarget,
  failingNames,
  isClaude,
  isDriven,
  keptIds,
  newRunId,
  runChoices,
  poolRefusal,
  runDetail,
  runLine,
  runRefusal,
  runsOfTurn,
  RUNS_KEPT,
  runSummary,
  spawnRequest,
  withRecent,
  closedConversations,
  finderRequest,
  resumedName,
  withFound,
  RunScanner,
  composerPlace,
  DROPPED_MARK,
  firstMessage,
  hostEntries,
  hostName,
  hostRefusal,
  linkBadge,
  looksUnreachable,
  needsRestartToDeliver,
  projectFolderOn,
  reachDelay,
  unreachableLine,
  type HostEntry,
  type HostLink,
  type HostProject,
  type ProbeAnswer,
  type ClosedConversation,
  type RecentSession,
  type AgentChoice,
  type ProfileInfo,
  type RunTarget,
  type ShellRun,
  type SessionRecord,
  type SpawnRequest,
  type Size,
} from "./logic";

const AGENTS: Array<{ id: AgentChoice; label: string; icon: string }> = [
  { id: "claude", label: "Claude Code", icon: "agent" },
  { id: "claude-chat", label: "Claude Code chat", icon: "chat" },
  { id: "shell", label: "Shell", icon: "terminal" },
];

// What lives only while the page does: the first message not yet handed to
// a start that succeeded, whether the conversation has begun (a later start
// then resumes it), the agent seen running in a shell.
const firstGoal = new Map<string, string>();
// Told once a session's first message went out with a start that succeeded.
const firstSent = new Map<string, () => void>();
function firstGoalSent(id: string): void {
  firstGoal.delete(id);
  const told = firstSent.get(id);
  firstSent.delete(id);
  told?.();
}
// What a start by the Orchestrator adds to the request (role, branch).
const spawnExtras = new Map<string, Record<string, unknown>>();
const begun = new Set<string>();
const seenAgent = new Map<string, string>();

let composerAgent: AgentChoice = "claude";

// The agent profiles (read once), for the composer's other agents, their
// names and whether they can continue a conversation.
let profiles: ProfileInfo[] = [];
function loadProfiles(): Promise<void> {
  if (profiles.length || !hasBridge()) return Promise.resolve();
  return commands.agentProfiles().then(
    (list) => void (profiles = Array.isArray(list) ? list : []),
    () => undefined,
  );
}

function profileName(agent: string | undefined): string {
  return profiles.find((p) => p.id === agent)?.name ?? (agent ? agent.charAt(0).toUpperCase() + agent.slice(1) : "The agent");
}

// On a host Claude Code runs in a terminal and a shell opens there; the
// chat and the other agents run on this computer only.
function composerItems(): Array<{ id: AgentChoice; label: string; icon: string }> {
  if (composerHost) {
    // The host's other agent programs, once its probe found them.
    const found = probes.get(composerHost)?.agents ?? [];
    const tuis = HOST_TUI_AGENTS.filter((a) => found.includes(a.id)).map((a) => ({ id: `tui:${a.id}` as AgentChoice, label: a.label, icon: "terminal" }));
    return [...AGENTS.filter((a) => a.id === "claude" || a.id === "shell"), ...tuis];
  }
  return [...AGENTS, ...acpChoices(profiles, agentsAnswer()?.agents ?? []).map((c) => ({ ...c, icon: "agent" }))];
}

// ------------------------------------------------------------------ hosts

// The registry's hosts, read when the composer is entered.
let hosts: HostEntry[] = [];
// Where the composer starts: a host alias, or null for this computer.
let composerHost: string | null = null;

function loadHosts(): Promise<void> {
  if (!hasBridge()) return Promise.resolve();
  return commands.remoteHosts().then(
    (a) => {
      hosts = hostEntries(a?.registry);
    },
    () => undefined,
  );
}

const hostLabelOf = (alias: string) => hostName(hosts, alias);

function hostProjects(): HostProject[] {
  return ws.state.projects
    .filter((p) => typeof p.root === "string")
    .map((p) => ({ root: p.root as string, runsOn: typeof p.runsOn === "string" ? p.runsOn : undefined, remoteRoot: typeof p.remoteRoot === "string" ? p.remoteRoot : undefined }));
}

// The last probe of each host, and the probes running (one per host).
const probes = new Map<string, ProbeAnswer>();
const probing = new Map<string, Promise<ProbeAnswer>>();

function probeHost(alias: string, force: boolean): Promise<ProbeAnswer> {
  const running = probing.get(alias);
  if (running) return running;
  const asked = commands
    .remoteProbe(alias, force)
    .catch((e: unknown): ProbeAnswer => ({ alias, reachable: false, error: rawErrorText(e), signed_in: "unknown", ready: false }))
    .then((a) => {
      probes.set(alias, a);
      probing.delete(alias);
      if (alias === composerHost) redrawAgentSwitch();
      return a;
    });
  probing.set(alias, asked);
  return asked;
}

// Before a start on a host: the kept answer, probed again unless it was ready.
async function hostStartRefusal(alias: string, agent: "claude" | "shell" | `tui:${string}`): Promise<string | null> {
  let probe = probes.get(alias);
  if (!probe || !probe.ready) probe = await probeHost(alias, true);
  return hostRefusal(hostLabelOf(alias), probe, agent);
}

// ------------------------------------------------------------------ records

function recordOf(v: Record<string, unknown>): SessionRecord | null {
  if (typeof v.id !== "string" || typeof v.cwd !== "string" || v.queen === true) return null;
  if (v.kind !== "agent" && v.kind !== "shell") return null;
  return {
    id: v.id,
    name: typeof v.name === "string" && v.name ? v.name : v.id,
    kind: v.kind,
    agent: typeof v.agent === "string" ? v.agent : undefined,
    cwd: v.cwd,
    claudeSessionId: typeof v.claudeSessionId === "string" ? v.claudeSessionId : undefined,
    stream: v.stream === true ? true : undefined,
    acp: v.acp === true ? true : undefined,
    agentSessionId: v.acp === true && typeof v.agentSessionId === "string" ? v.agentSessionId : undefined,
    host: typeof v.host === "string" && v.host ? v.host : undefined,
    rcwd: typeof v.host === "string" && v.host && typeof v.rcwd === "string" ? v.rcwd : undefined,
  };
}

function records(): SessionRecord[] {
  return ws.state.sessions.map(recordOf).filter((r): r is SessionRecord => r !== null);
}

function findRecord(id: string | null): SessionRecord | null {
  return id ? (records().find((r) => r.id === id) ?? null) : null;
}

function stored(r: SessionRecord): Record<string, unknown> {
  const o: Record<string, unknown> = { id: r.id, name: r.name, kind: r.kind };
  if (r.agent) o.agent = r.agent;
  o.cwd = r.cwd;
  if (r.claudeSessionId) o.claudeSessionId = r.claudeSessionId;
  if (r.stream) o.stream = true;
  if (r.acp) o.acp = true;
  if (r.acp && r.agentSessionId) o.agentSessionId = r.agentSessionId;
  if (r.host) o.host = r.host;
  if (r.host && r.rcwd) o.rcwd = r.rcwd;
  return o;
}

// ------------------------------------------------------------------ terminals

// A conversation is continued only when its transcript exists; a build
// that cannot tell goes by what the session has done in this page.
function transcriptFound(r: SessionRecord): Promise<boolean> {
  if (!r.claudeSessionId) return Promise.resolve(false);
  return commands.transcriptExists(r.host ? (r.rcwd ?? r.cwd) : r.cwd, r.claudeSessionId, r.host).then(
    (found) => found !== false,
    () => true,
  );
}

function starterOf(first: SessionRecord, resumeWanted: () => boolean) {
  return async (size: Size) => {
    // The record as it is now: a move may have changed where it runs, and
    // going back in the conversation may have given it another one.
    const r = findRecord(first.id) ?? first;
    if (r.kind !== "shell") {
      const refusal = (await agentStartRefusal()) ?? (await modelStartGate());
      if (refusal) {
        toast(`${r.name} did not start: ${refusal}`, { error: true });
        throw new Error(refusal);
      }
    }
    const refused = startGuard(r);
    if (refused) throw new Error(refused);
    // On a host a session that started once attaches again to what runs
    // there (or continues its conversation when nothing runs any more).
    const resume = r.host ? begun.has(r.id) : isClaude(r) && resumeWanted() && (await transcriptFound(r));
    forgetAttachPlan(r.id);
    const balance = isClaude(r) && !r.host && modelSource() === "balance";
    const request = { ...spawnRequest(r, { resume, prompt: firstGoal.get(r.id), size, balance, replay: !attachedHere.has(r.id) }), ...(spawnExtras.get(r.id) ?? {}) };
    try {
      await spawnSession(request as SpawnRequest);
    } catch (e) {
      const text = rawErrorText(e);
      if (!r.host || text.includes("start cancelled") || !looksUnreachable(text)) {
        if (!text.includes("start cancelled")) giveBack(r.id);
        // Reached, but refused: no longer waiting for the host.
        reachTries.delete(r.id);
        offline.delete(r.id);
        throw e;
      }
      throw new StartNote(unreachableLine(hostLabelOf(r.host), awayAgain(r.id)), text);
    }
    composerBack.delete(r.id);
    reachTries.delete(r.id);
    offline.delete(r.id);
    attachedHere.add(r.id);
    // The conversation exists from here on: every later start continues it.
    firstGoalSent(r.id);
    if (isClaude(r) || r.host) begun.add(r.id);
    const place = conversationPlace(r);
    if (place) watchConversation(place);
  };
}

// Host sessions whose terminal attached in this page (a later attach needs
// no replay of the host's screen), the tries to reach a host that was
// away, and the sessions whose host is away now.
const attachedHere = new Set<string>();
const reachTries = new Map<string, number>();
const offline = new Set<string>();

// The host of the session could not be reached: the terminal attaches
// again by itself after a growing pause. The pause in seconds.
function awayAgain(id: string): number {
  const n = reachTries.get(id) ?? 0;
  reachTries.set(id, n + 1);
  offline.add(id);
  const delay = reachDelay(n);
  setTimeout(() => {
    if (findRecord(id) && terminalState(id) === "ended" && reachTries.has(id)) void restartTerminal(id);
  }, delay * 1000);
  requestRender();
  return delay;
}

// A host session's terminal tells of a dropped link (the core attaches
// again by itself); output after that means it is back.
const linkWatched = new Set<string>();
function watchLink(id: string): void {
  if (linkWatched.has(id)) return;
  linkWatched.add(id);
  const decoder = new TextDecoder();
  tapOutput(id, (bytes) => {
    // A session moved back to this computer has no link to lose.
    if (!findRecord(id)?.host) {
      if (offline.delete(id)) requestRender();
      return;
    }
    const text = decoder.decode(bytes, { stream: true });
    const down = text.includes(DROPPED_MARK);
    if (down === offline.has(id)) return;
    if (down) offline.add(id);
    else offline.delete(id);
    requestRender();
  });
}

// The session's terminal, made when first needed; a restored session waits
// for Enter (or Resume) instead of starting by itself. `firstStart` hears
// how the first start went once the terminal has shown it: null, or why
// it did not start.
function ensureTerminal(r: SessionRecord, start: boolean, firstStart?: (refusal: unknown) => void): void {
  if (terminalState(r.id)) {
    showTerminal(r.id);
    return;
  }
  const note = start ? undefined : "\x1b[2m[press Enter to start this session again]\x1b[0m\r\n";
  const where = r.host ? hostLabelOf(r.host) : undefined;
  let starter = starterOf(r, () => begun.has(r.id));
  if (firstStart) {
    const plain = starter;
    let tell: typeof firstStart | null = firstStart;
    starter = async (size) => {
      const told = tell;
      tell = null;
      try {
        await plain(size);
      } catch (e) {
        if (told) void startSettled(r.id).then(() => told(e ?? "it did not start"));
        throw e;
      }
      if (told) void startSettled(r.id).then(() => told(null));
    };
  }
  // A session with a conversation shows it beside its terminal.
  const layout = conversationPlace(r) ? "conversation" : undefined;
  openTerminal({ id: r.id, name: r.name, folder: r.host ? (r.rcwd ?? r.cwd) : r.cwd, starter, start, note, where, layout });
  if (r.kind === "shell") watchShell(r.id);
  if (r.host) watchLink(r.id);
}

function showSession(id: string): void {
  const r = findRecord(id);
  if (!r) return;
  if (isDriven(r)) {
    showAgentPane(r.id);
  } else {
    showAgentPane(null);
    ensureTerminal(r, false);
  }
  selectSession(id);
}

// The agent states the session list names.
const AGENT_NEEDS: Partial<Record<string, string>> = { permission: "asks permission", input: "asks you", limited: "usage limit reached", error: "stopped with an error" };

// ------------------------------------------------------------------ stream sessions

const streamStarting = new Set<string>();

// Claude Code in its stream mode: started without a terminal; its pane
// shows the conversation.
async function startStream(r: SessionRecord, resume: boolean, shownBefore: PaneItem[] = []): Promise<void> {
  if (streamStarting.has(r.id)) return;
  const refused = startGuard(r);
  if (refused) return toast(refused, { error: true });
  streamStarting.add(r.id);
  resetPane(r.id, "claude", "claude-stream", shownBefore);
  requestRender();
  try {
    const refusal = (await agentStartRefusal()) ?? (await modelStartGate());
    if (refusal) {
      toast(`${r.name} did not start: ${refusal}`, { error: true });
      const p = paneState(r.id);
      if (p) p.ended = true;
      return;
    }
    await spawnSession(spawnRequest(r, { resume, prompt: firstGoal.get(r.id), size: { cols: 80, rows: 24 } }));
    firstGoalSent(r.id);
    composerBack.delete(r.id);
    begun.add(r.id);
  } catch (e) {
    toast(errorSentence("The session was not started", e), { error: true });
    giveBack(r.id);
    const p = paneState(r.id);
    if (p) p.ended = true;
  } finally {
    streamStarting.delete(r.id);
    requestRender();
  }
}

// Why the last start of a driven session failed, while it has not run since.
const startErrors = new Map<string, string>();

// Another agent program, driven over the Agent Client Protocol: at most one
// start in flight per session; its conversation shows in the pane.
async function startAcp(r: SessionRecord, resume: boolean): Promise<void> {
  if (streamStarting.has(r.id)) return;
  const refused = startGuard(r);
  if (refused) return toast(refused, { error: true });
  streamStarting.add(r.id);
  startErrors.delete(r.id);
  resetPane(r.id, r.agent ?? "", "acp");
  requestRender();
  const name = profileName(r.agent);
  const gone = () => !findRecord(r.id);
  try {
    const refusal = (await agentStartRefusal()) ?? (await modelStartGate());
    if (refusal) throw new Error(refusal);
    await loadAgents();
    const notReady = acpStartRefusal(name, agentsAnswer()?.agents.find((a) => a.id === r.agent));
    if (notReady) throw new Error(notReady);
    const canResume = profiles.find((p) => p.id === r.agent)?.caps?.resume === true;
    // The pane began anew above, so a resumed conversation is shown again
    // from what the agent replays.
    const paneHasHistory = (paneState(r.id)?.items.length ?? 0) > 0;
    const request = agentStartRequest(r, { resume, canResume, prompt: firstGoal.get(r.id), files: firstFiles.get(r.id) ?? [], askAgents: ws.state.askAgents === true, paneHasHistory });
    const started = await commands.agentStart(request);
    firstGoalSent(r.id);
    composerBack.delete(r.id);
    firstFiles.delete(r.id);
    // Closed while it started: it ends again.
    if (gone()) return void agentStop(r.id).catch(() => undefined);
    const rec = ws.state.sessions.find((s) => s.id === r.id);
    if (rec && started.agent_session_id && started.agent_session_id !== rec.agentSessionId) {
      rec.agentSessionId = started.agent_session_id;
      persist();
    }
  } catch (e) {
    const text = rawErrorText(e);
    if (gone() || text.includes("start cancelled")) return;
    startErrors.set(r.id, text);
    giveBack(r.id);
    paneFailed(r.id, `Could not start ${name}: ${text}`);
    const signIn = startFailureOf(text, r.agent ?? "", name, false);
    if (signIn) showSignInFailure(r.id, signIn);
  } finally {
    streamStarting.delete(r.id);
    requestRender();
  }
}

function startDriven(r: SessionRecord, resume: boolean): Promise<void> {
  return r.acp ? startAcp(r, resume) : startStream(r, resume);
}

function streamState(r: SessionRecord): "starting" | "running" | "ended" {
  if (streamStarting.has(r.id)) return "starting";
  const p = paneState(r.id);
  return !p || p.ended ? "ended" : "running";
}

function sessionState(r: SessionRecord) {
  return isDriven(r) ? streamState(r) : terminalState(r.id);
}

// ------------------------------------------------------------------ composer

function composerMarkup(): string {
  return (
    `<form id="compose-form" class="compose-form" novalidate>` +
    `<label class="compose-l" for="compose-folder">New agent session in</label>` +
    `<div class="compose-folder-row">` +
    input({ id: "compose-folder", label: "Project folder", placeholder: "Project folder", mono: true, suggest: ws.state.recentCwds }) +
    button({ id: "compose-browse", label: "Browse…", icon: "folder", title: "Choose the folder, or one used last" }) +
    `</div>` +
    `<div id="compose-hosts" class="compose-hosts"></div>` +
    `<div id="compose-task" class="compose-task" hidden></div>` +
    `<label class="compose-l" for="compose-goal">First goal</label>` +
    input({ id: "compose-goal", label: "Goal", placeholder: "What should the agent do first?", multiline: true }) +
    `<div id="compose-files" class="cf-chips"></div>` +
    `<p id="compose-files-said" class="sr-only" aria-live="polite"></p>` +
    `<span id="compose-agents" class="compose-agents">${agentSwitch()}</span>` +
    `<div class="compose-row">` +
    button({ id: "compose-attach", label: "Attach files", icon: "plus", size: "sm" }) +
    button({ id: "compose-start", label: "Start", icon: "play", variant: "primary", type: "submit" }) +
    `</div>` +
    `<p id="compose-error" class="compose-error" role="alert" hidden></p>` +
    `</form>`
  );
}

function agentSwitch(): string {
  const items = composerItems();
  if (!items.some((i) => i.id === composerAgent)) composerAgent = "claude";
  return segmented({ id: "compose-agent", label: "Agent", items, active: composerAgent });
}

// The other agents are offered once the profiles and the agents list are in.
function redrawAgentSwitch(): void {
  const box = document.getElementById("compose-agents");
  if (!box) return;
  const html = agentSwitch();
  if (box.dataset.drawn !== html) {
    box.innerHTML = html;
    box.dataset.drawn = html;
  }
}

// "Runs on": this computer and each host, shown once there are hosts.
function hostSwitch(): string {
  if (composerHost && !hosts.some((h) => h.alias === composerHost)) composerHost = null;
  if (!hosts.length) return "";
  const items = [{ id: "local", label: "This computer" }, ...hosts.map((h) => ({ id: h.alias, label: h.label || h.alias }))];
  return `<span class="compose-l">Runs on</span>` + segmented({ id: "compose-host", label: "Runs on", items, active: composerHost ?? "local" });
}

function redrawHostSwitch(): void {
  const box = document.getElementById("compose-hosts");
  if (!box) return;
  const html = hostSwitch();
  if (box.dataset.drawn !== html) {
    box.innerHTML = html;
    box.dataset.drawn = html;
  }
  redrawAgentSwitch();
}

// The new-session composer's attachments are kept under a key of its own.
const COMPOSE_FILES = "compose:new";
let saidFailed = new Set<string>();

function drawComposeFiles(): void {
  const box = document.getElementById("compose-files");
  if (!box) return;
  // The chip's tooltip in this composer names the file's state.
  box.innerHTML = files.chipsMarkup(COMPOSE_FILES);
  const list = files.items(COMPOSE_FILES);
  box.querySelectorAll<HTMLElement>(".cf-chip[data-file]").forEach((chip) => {
    const it = list[Number(chip.dataset.file)];
    if (!it) return;
    chip.title = it.state === "error" ? `${it.name}: ${it.error || "could not be attached"}` : it.state === "loading" ? `${it.name}: uploading…` : it.path;
  });
  // Newly failed files are told in the live region.
  const failed = list.filter((x) => x.state === "error");
  const fresh = failed.filter((x) => !saidFailed.has(x.path));
  saidFailed = new Set(failed.map((x) => x.path));
  const said = document.getElementById("compose-files-said");
  if (said && fresh.length) said.textContent = fresh.map((x) => `${x.name}: ${x.error || "could not be attached"}`).join(" ");
}

// Files picked, dropped or pasted on the composer: checked by the core.
function attachToComposer(paths: string[]): void {
  if (!paths.length) return;
  (document.getElementById("compose-goal") as HTMLTextAreaElement | null)?.focus();
  void files.addPaths(COMPOSE_FILES, paths, false, drawComposeFiles);
}

// Files dropped on the new-session view.
export function dropOnComposer(paths: string[]): void {
  attachToComposer(paths);
}

function composerError(text: string | null): void {
  const el = document.getElementById("compose-error");
  if (!el) return;
  el.hidden = !text;
  el.textContent = text ?? "";
}

// The folder the composer was opened for (a project's +), taken once.
let composerPreset: string | null = null;
// What the composer last filled in, so that a later fill leaves a folder
// the person typed alone.
let composerFilled = "";

// Entering compose fills in the folder: the project it was opened for, else
// the selected session's, else the newest recent one, else home (none
// while home is not known yet).
function redrawComposer(): void {
  const field = document.getElementById("compose-folder") as HTMLInputElement | null;
  if (!field) return;
  const folder = composerPreset ?? defaultFolder(findRecord(nav.selected)?.cwd, ws.state.recentCwds, appInfo.home || ws.home);
  composerPreset = null;
  field.value = composerFilled = folder;
  composerError(null);
  drawComposeFiles();
  if (hasBridge()) void Promise.all([loadProfiles(), loadAgents()]).then(redrawAgentSwitch);
  // Where it runs: on the host of the folder's project, else here.
  void loadHosts().then(() => {
    const place = composerPlace(folder, hostProjects(), hosts);
    composerHost = place.host;
    if (field.value === folder) field.value = composerFilled = place.folder;
    suggestFolders(composerHost);
    redrawHostSwitch();
    if (composerHost && !probes.has(composerHost)) void probeHost(composerHost, false);
  });
}

// Opens the composer for a new session in a folder (a project's root).
export function composeIn(folder: string): void {
  composerPreset = folder;
  if (nav.view !== "compose") navigate("compose");
  else redrawComposer();
  (document.getElementById("compose-goal") as HTMLTextAreaElement | null)?.focus();
}

// The recent folders of a place: this computer's, or those used on a host.
function recentOn(alias: string | null): string[] {
  if (!alias) return ws.state.recentCwds;
  return hostRecentFolders(ws.state.sessions, alias, hostProjects().filter((p) => p.runsOn === alias && p.remoteRoot).map((p) => p.remoteRoot!));
}

// The folder picker under the folder field, on the chosen computer.
function browseFolders(field: HTMLInputElement): void {
  const host = composerHost;
  const home = appInfo.home || ws.home;
  openFolderPicker({
    anchor: field,
    start: field.value.trim() || (host ? "/" : home || "/"),
    host,
    recent: recentOn(host),
    home: host ? "" : home,
    onChoose: (folder) => {
      field.value = folder;
      composerError(null);
      (document.getElementById("compose-goal") as HTMLTextAreaElement | null)?.focus();
    },
  });
}

function chooseHost(alias: string | null): void {
  if (alias === composerHost) return;
  composerHost = alias;
  const field = document.getElementById("compose-folder") as HTMLInputElement | null;
  if (field && alias) {
    const there = projectFolderOn(field.value.trim(), alias, hostProjects());
    if (there) field.value = there;
  }
  if (alias && !probes.has(alias)) void probeHost(alias, false);
  suggestFolders(alias);
  composerError(null);
  redrawHostSwitch();
}

// The folder field's suggestions: the recent folders of the chosen place.
function suggestFolders(alias: string | null): void {
  const field = document.getElementById("compose-folder") as HTMLInputElement | null;
  if (!field) return;
  let list = field.list;
  if (!list) {
    list = document.createElement("datalist");
    list.id = "compose-folder-recent";
    field.after(list);
    field.setAttribute("list", list.id);
  }
  const there = recentOn(alias);
  list.innerHTML = there.map((f) => `<option value="${esc(f)}"></option>`).join("");
}

// Starting on this computer while a remote computer is the default needs
// the folder in this computer's pool and a free slot; the answer is the
// folder to run in, or the refusal.
async function placeOnThisComputer(folder: string): Promise<{ folder: string } | { refusal: string }> {
  let registry: commands.HostsRegistry | undefined;
  try {
    registry = (await commands.remoteHosts()).registry;
  } catch {
    return { folder };
  }
  const def = registry?.default ?? "local";
  if (!def || def === "local") return { folder };
  const pool = registry?.mac_agents ?? {};
  const inside = await commands.macPoolFolder(folder).catch(() => null);
  const running = records().filter((r) => r.kind === "agent" && terminalState(r.id) && terminalState(r.id) !== "ended").length;
  const refusal = poolRefusal(
    {
      defaultHost: def,
      remoteLabel: registry?.hosts?.find((h) => h.alias === def)?.label ?? "",
      on: pool.on === true,
      slots: typeof pool.slots === "number" ? pool.slots : 4,
      folders: pool.folders ?? [],
      running,
    },
    inside,
  );
  return refusal ? { refusal } : { folder: inside ?? folder };
}

// Another feature may take a start from the composer (a session on a task
// chosen there): it answers the refusal's sentence, "" when it started, and
// null when the composer starts as usual.
export const composerTakeover: { take: null | ((o: { folder: string; goal: string; paths: string[] }) => Promise<string | null>) } = { take: null };

let starting = false;
// The files each new session's first message carries, until it starts.
const firstFiles = new Map<string, string[]>();

async function startFromComposer(): Promise<void> {
  if (starting) return;
  const folderField = document.getElementById("compose-folder") as HTMLInputElement;
  const goalField = document.getElementById("compose-goal") as HTMLTextAreaElement;
  const host = composerHost;
  const folder = folderField.value.trim() || (host ? "" : appInfo.home || "/");
  const goal = goalField.value;
  starting = true;
  composerError(null);
  try {
    const agent = composerAgent !== "shell";
    const stream = composerAgent === "claude-chat";
    const acpAgent = composerAgent.startsWith("acp:") ? composerAgent.slice(4) : null;
    const tuiAgent = host && composerAgent.startsWith("tui:") ? composerAgent.slice(4) : null;
    if (host && (stream || acpAgent)) return composerError(`${AGENTS.find((a) => a.id === composerAgent)?.label ?? profileName(acpAgent ?? "")} runs on this computer only.`);
    if (host && !folder) return composerError(`Name the folder on ${hostLabelOf(host)}.`);
    if (acpAgent) {
      const refusal = acpStartRefusal(profileName(acpAgent), agentsAnswer()?.agents.find((a) => a.id === acpAgent));
      if (refusal) {
        composerError(refusal);
        return;
      }
    }
    // Files still on their way are waited for; a failed one stops the start.
    const check = agent ? files.checkForSend(COMPOSE_FILES) : { kind: "ready" as const, paths: [] as string[] };
    if (check.kind === "wait") {
      composerError(waitingText(check.loading));
      void files.whenSettled(COMPOSE_FILES).then(() => {
        if (nav.view === "compose") void startFromComposer();
      });
      return;
    }
    if (check.kind === "refused") return composerError(check.text);
    if (agent && !host && !stream && !acpAgent && composerTakeover.take) {
      const taken = await composerTakeover.take({ folder, goal, paths: check.paths });
      if (taken !== null) {
        if (taken) composerError(taken);
        else {
          goalField.value = "";
          files.setItems(COMPOSE_FILES, []);
          drawComposeFiles();
        }
        return;
      }
    }
    if (host) {
      const refusal = await hostStartRefusal(host, tuiAgent ? `tui:${tuiAgent}` : agent ? "claude" : "shell");
      if (refusal) return composerError(refusal);
    }
    // The pool holds agent sessions; a plain shell opens anywhere.
    const placed = agent && !host ? await placeOnThisComputer(folder) : { folder };
    if ("refusal" in placed) {
      composerError(placed.refusal);
      return;
    }
    const id = crypto.randomUUID();
    let paths = check.paths;
    const first = firstMessage(agent ? goal : "", paths, placed.folder, messageWithFiles);
    const r: SessionRecord = {
      id,
      name: first.name,
      kind: agent ? "agent" : "shell",
      agent: acpAgent ?? tuiAgent ?? (agent ? "claude" : undefined),
      cwd: placed.folder,
      claudeSessionId: agent && !acpAgent && !tuiAgent ? crypto.randomUUID() : undefined,
      stream: stream || undefined,
      acp: acpAgent ? true : undefined,
      host: host ?? undefined,
      rcwd: host ? placed.folder : undefined,
    };
    let prompt = first.prompt;
    if (agent && (goal.trim() || paths.length)) composerBack.set(id, { text: goal, items: files.items(COMPOSE_FILES) });
    files.setItems(COMPOSE_FILES, []);
    drawComposeFiles();
    let heldBack: { text: string; items: ReturnType<typeof files.items> } | null = null;
    if (host && paths.length) {
      const sentItems = composerBack.get(id)?.items ?? [];
      const copied = await filesToHost(host, id, paths, sentItems);
      if (Array.isArray(copied)) {
        prompt = messageWithFiles(goal, copied);
        paths = copied;
      } else {
        // It starts without its first message, which waits with its files
        // in the session's own box.
        heldBack = { text: withoutMentions(prompt, paths), items: copied.items };
        prompt = "";
        paths = [];
      }
    }
    if (agent && prompt.trim()) firstGoal.set(id, prompt);
    if (acpAgent && paths.length) firstFiles.set(id, paths);
    ws.state.sessions.push(stored(r));
    if (!host) ws.state.recentCwds = withRecent(ws.state.recentCwds, folder);
    ws.state.onboarded = true;
    nav.onboarded = true;
    persist();
    goalField.value = "";
    if (heldBack && agent) {
      holdFirst(id, heldBack.text, heldBack.items);
      showToast(
        `The files did not reach ${hostLabelOf(host!)}, so ${r.name} got no first message. It waits in its box with the files, also after a restart: send it from there.`,
        { label: "Open", run: () => showSession(id) },
        { error: true },
      );
    }
    if (isDriven(r)) {
      showAgentPane(id);
      void startDriven(r, false);
    } else {
      showAgentPane(null);
      ensureTerminal(r, true);
    }
    selectSession(id);
  } finally {
    starting = false;
  }
}

// What a new session took from the composer, until its first start: a
// session that does not start gives it back when the composer is empty.
const composerBack = new Map<string, { text: string; items: ReturnType<typeof files.items> }>();

function giveBack(id: string): void {
  const back = composerBack.get(id);
  composerBack.delete(id);
  const goal = document.getElementById("compose-goal") as HTMLTextAreaElement | null;
  if (!back || !goal || goal.value.trim() || files.items(COMPOSE_FILES).length) return;
  goal.value = back.text;
  files.setItems(COMPOSE_FILES, back.items);
  drawComposeFiles();
}

// The first message's files copied to the host, checked again first: the
// paths there, or the items marked as they failed (a file that did not
// pass its check, or every file when the copy failed, to send again).
async function filesToHost(
  host: string,
  id: string,
  paths: string[],
  items: ReturnType<typeof files.items>,
): Promise<string[] | { items: ReturnType<typeof files.items> }> {
  let checked: Awaited<ReturnType<typeof attachCheck>> = [];
  try {
    checked = await attachCheck(paths, true);
    if (checked.length === paths.length && checked.every((c) => c?.file)) {
      const copied = await remoteAttach(host, id, checked.map((c) => c.file!.path));
      if (copied.length !== paths.length) throw new Error("The computer did not take every file.");
      return copied;
    }
  } catch (e) {
    const error = withLead(`Did not reach ${hostLabelOf(host)}`, rawErrorText(e));
    return { items: items.map((x) => ({ ...x, state: "error" as const, retry: true, error })) };
  }
  return {
    items: items.map((x, i) => {
      const c = checked[i];
      return c?.file ? { ...x, path: c.file.path } : { ...x, state: "error" as const, retry: false, error: c?.error ?? "The file could not be checked." };
    }),
  };
}

function mountComposer(view: HTMLElement): void {
  const steps = view.querySelector<HTMLElement>("#compose-steps");
  if (!steps) return;
  steps.innerHTML = composerMarkup();
  const form = view.querySelector<HTMLFormElement>("#compose-form")!;
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    void startFromComposer();
  });
  // On the form: the switch is drawn again as more agents are found.
  form.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    const place = t.closest<HTMLElement>("#compose-host .ui-seg-i[data-id]");
    if (place) return chooseHost(place.dataset.id === "local" ? null : place.dataset.id!);
    if (t.closest("#compose-browse")) return browseFolders(form.querySelector<HTMLInputElement>("#compose-folder")!);
    const remove = t.closest<HTMLElement>("[data-remove-file]");
    if (remove) {
      files.removeAt(COMPOSE_FILES, Number(remove.dataset.removeFile));
      return drawComposeFiles();
    }
    if (t.closest("#compose-attach")) {
      const folder = (form.querySelector("#compose-folder") as HTMLInputElement).value.trim();
      pickFiles("Attach files", composerHost ? appInfo.home || undefined : folder || appInfo.home || undefined).then(attachToComposer, (e: unknown) =>
        toast(errorSentence("Could not open the file picker", e), { error: true }),
      );
      return;
    }
    const item = t.closest<HTMLElement>("#compose-agent .ui-seg-i[data-id]");
    if (!item) return;
    composerAgent = item.dataset.id as AgentChoice;
    for (const b of form.querySelectorAll<HTMLElement>("#compose-agent .ui-seg-i")) {
      const on = b.dataset.id === composerAgent;
      b.classList.toggle("is-on", on);
      b.setAttribute("aria-checked", String(on));
      b.tabIndex = on ? 0 : -1;
    }
    (form.querySelector("#compose-goal") as HTMLTextAreaElement).disabled = composerAgent === "shell";
  });
  onAgentsChange(redrawAgentSwitch);
  form.querySelector("#compose-goal")!.addEventListener("paste", (ev) => void files.onPaste(COMPOSE_FILES, ev as ClipboardEvent, drawComposeFiles));
  // Ctrl+Enter in the goal starts, as a plain Enter adds a line.
  form.querySelector("#compose-goal")!.addEventListener("keydown", (ev) => {
    const k = ev as KeyboardEvent;
    if (k.key === "Enter" && (k.ctrlKey || k.metaKey)) {
      ev.preventDefault();
      void startFromComposer();
    }
  });
  redrawComposer();
}

// ------------------------------------------------------------------ sidebar

function stateText(r: SessionRecord): string {
  const state = sessionState(r);
  const tui = hostTuiOf(r);
  const what = r.stream ? "Claude Code chat" : r.acp ? profileName(r.agent) : isClaude(r) ? "Claude Code" : tui ? (HOST_TUI_AGENTS.find((a) => a.id === tui)?.label ?? tui) : seenAgent.has(r.id) ? `Shell · ${seenAgent.get(r.id)}` : "Shell";
  if (r.host && offline.has(r.id) && state !== "starting") return `${what} · offline, attaching again`;
  if (state === "starting") return `${what} · starting`;
  // What the agent's events say needs the person comes first.
  const agent = agentView(r.id);
  if (state === "running" && agent && AGENT_NEEDS[agent.state]) return `${what} · ${AGENT_NEEDS[agent.state]}${agent.detail ? `: ${agent.detail}` : ""}`;
  // A driven session's turn, from its pane: it works until the turn ends.
  if (state === "running" && isDriven(r)) return `${what} · ${paneState(r.id)?.working ? "working" : "idle"}`;
  // A Claude Code terminal waits on the person when its transcript holds an
  // open question.
  const place = state === "running" && !r.stream && !r.acp ? conversationPlace(r) : null;
  const asks = place ? conversationAsks(place) : null;
  if (asks) return `${what} · ${AGENT_NEEDS.input}: ${asks}`;
  // Its transcript's turn: working or idle, once one was read.
  const turn = place ? conversationTurn(place) : null;
  if (turn === "working" || turn === "idle") return `${what} · ${turn}`;
  if (state === "running") return `${what} · running`;
  const failed = startErrors.get(r.id);
  return failed ? `${what} · ${AGENT_NEEDS.error}: ${failed}` : `${what} · ended`;
}

function drawSidebar(): void {
  const el = document.getElementById("side-sessions");
  if (!el) return;
  const rs = records();
  const rows = rs.map((r) =>
    row({
      title: r.name,
      icon: isClaude(r) || r.acp ? "agent" : "terminal",
      sub: stateText(r),
      selected: nav.view === "session" && nav.selected === r.id,
      data: { session: r.id },
    }),
  );
  const add = iconButton({ id: "side-compose", icon: "plus", label: "New agent session in a project", size: "sm" });
  const html = sectionHeading({ label: "Sessions", count: rs.length, action: add }) + (rows.length ? list({ id: "session-list", label: "Sessions", rows }) : `<p class="side-empty">No sessions yet.</p>`);
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
  }
}

// The Sessions page: every session, and the way to a new one.
function mountOverview(view: HTMLElement): void {
  view.innerHTML =
    `<div class="view-pad">` +
    pageHeader({ title: "Sessions", actions: overviewActions.join("") + button({ id: "overview-new", label: "New agent session", icon: "plus", size: "sm" }) }) +
    `<div id="overview-list"></div><div id="overview-closed"></div></div>`;
  view.querySelector("#overview-new")!.addEventListener("click", () => navigate("compose"));
  view.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    const item = t.closest<HTMLElement>("[data-session]");
    if (item) showSession(item.dataset.session!);
    const conv = t.closest<HTMLElement>("[data-conversation]");
    if (conv) resumeClosed(conv.dataset.conversation!);
    if (t.closest("#overview-closed-retry")) void loadClosed();
  });
}

// ------------------------------------------------------------------ closed conversations

let closed: { state: "idle" | "loading" | "failed" | "ok"; list: RecentSession[]; error: string } = { state: "idle", list: [], error: "" };
let closedSerial = 0;

async function loadClosed(): Promise<void> {
  if (!hasBridge()) return;
  const serial = ++closedSerial;
  if (closed.state !== "ok") closed = { ...closed, state: "loading" };
  requestRender();
  try {
    const list = await commands.recentSessions();
    if (serial === closedSerial) closed = { state: "ok", list: Array.isArray(list) ? list : [], error: "" };
  } catch (e) {
    if (serial === closedSerial) closed = { state: "failed", list: closed.list, error: rawErrorText(e) };
  }
  requestRender();
}

function personNames(): Record<string, string> {
  const names = (ws.state as { names?: unknown }).names;
  return names && typeof names === "object" ? (names as Record<string, string>) : {};
}

function closedList(): ClosedConversation[] {
  const taken = new Set<string>();
  for (const s of ws.state.sessions) if (typeof s.claudeSessionId === "string") taken.add(s.claudeSessionId.toLowerCase());
  return closedConversations([closed.list], taken, personNames());
}

function closedMarkup(): string {
  if (closed.state === "idle") return "";
  if (closed.state === "loading" && !closed.list.length) return `<p class="muted">Loading sessions…</p>`;
  if (closed.state === "failed" && !closed.list.length)
    return `<p class="conv-err" role="alert">Sessions could not be loaded. ${esc(closed.error)}</p>` + button({ id: "overview-closed-retry", label: "Try again", size: "sm" });
  const cs = closedList();
  if (!cs.length) return "";
  return (
    sectionHeading({ label: "Recent conversations", count: cs.length }) +
    list({ label: "Recent conversations", rows: cs.map((c) => row({ title: c.name, icon: "agent", sub: `Closed · ${c.cwd}`, meta: c.updated || undefined, kind: "page", data: { conversation: c.id } })) })
  );
}

// Resuming a closed conversation starts Claude Code in its folder on it.
function resumeClosed(id: string): void {
  const c = closedList().find((x) => x.id === id);
  if (!c) return;
  const r: SessionRecord = { id: crypto.randomUUID(), name: resumedName(c.name), kind: "agent", agent: "claude", cwd: c.cwd, claudeSessionId: c.id };
  ws.state.sessions.push(stored(r));
  ws.state.recentCwds = withRecent(ws.state.recentCwds, c.cwd);
  persist();
  begun.add(r.id);
  showAgentPane(null);
  ensureTerminal(r, true);
  selectSession(r.id);
}

// Opening the Sessions page reads the closed conversations again: one may
// have closed, or its agent may have written its record, since the last read.
let overviewShown = false;

function drawOverview(): void {
  const showing = nav.view === "overview";
  const opened = showing && !overviewShown;
  // Set first: the read draws the page again before it answers.
  overviewShown = showing;
  if (opened && closed.state !== "idle") void loadClosed();
  const shut = document.getElementById("overview-closed");
  if (shut && nav.view === "overview") {
    const html = closedMarkup();
    if (shut.dataset.drawn !== html) {
      shut.innerHTML = html;
      shut.dataset.drawn = html;
    }
  }
  const el = document.getElementById("overview-list");
  if (!el || nav.view !== "overview") return;
  const rs = records();
  const html = rs.length
    ? list({ label: "Sessions", rows: rs.map((r) => row({ title: r.name, icon: isClaude(r) || r.acp ? "agent" : "terminal", sub: `${stateText(r)} · ${r.cwd}`, kind: "page", data: { session: r.id } })) })
    : `<p class="muted">No sessions yet. Start one with New agent session.</p>`;
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
  }
}

// ------------------------------------------------------------------ session head

function headMarkup(r: SessionRecord): string {
  const state = sessionState(r);
  const ended = state === "ended";
  const running = state === "running";
  return (
    `<div class="sess-head-t"><span class="sess-name">${label(r.name)}</span>` +
    `<span class="sess-sub muted">${esc(stateText(r))} · <span class="sess-cwd">${esc(r.host ? `${r.host}: ${r.rcwd ?? r.cwd}` : r.cwd)}</span></span>` +
    sshBadge(r) +
    `</div>` +
    `<div class="sess-head-a">` +
    runMenuButton("sess-run") +
    (isClaude(r) ? button({ id: "sess-side", label: "Side conversation", icon: "agent", size: "sm", title: "Ask about this session without touching it" }) : "") +
    (isClaude(r) ? button({ id: "sess-resume", label: "Resume", icon: "reset", size: "sm", disabled: !ended, title: "Start Claude Code again on this conversation" }) : "") +
    (r.acp ? button({ id: "sess-resume", label: "Resume", icon: "reset", size: "sm", disabled: !ended, title: `Start ${profileName(r.agent)} again` }) : "") +
    button({ id: "sess-kill", label: "End", icon: "blocked", size: "sm", disabled: !running, title: "End the program; Enter in the terminal starts it again" }) +
    headExtra(r.id) +
    headTools.map((f) => f(r.id)).join("") +
    headMove(r.id) +
    button({ id: "sess-close", label: "Close", icon: "close", size: "sm", variant: "quiet", title: "End the session and take it off the list" }) +
    `</div>`
  );
}

// A host session's SSH badge: the host and its link as the file service
// last reported it.
function sshBadge(r: SessionRecord): string {
  if (!r.host) return "";
  const b = linkBadge(hostLabelOf(r.host), links.get(r.host));
  return `<span${attrs({ class: `sess-ssh${b.down ? " is-down" : ""}`, title: b.hint || undefined })}>${esc(b.text)}</span>`;
}

// The file-service link of each host that open sessions run on, asked
// every 4 s (every 20 s while the window is hidden).
const links = new Map<string, HostLink>();
let linksAsked = 0;

// The hosts whose link is up, as last asked.
export function linkedHosts(): string[] {
  return [...links].filter(([, l]) => l.up).map(([alias]) => alias);
}

function pollLinks(): void {
  const now = Date.now();
  if (now - linksAsked < (document.hidden ? 20_000 : 4_000) - 100) return;
  linksAsked = now;
  const wanted = new Set(records().map((r) => r.host).filter((h): h is string => !!h));
  for (const alias of links.keys()) if (!wanted.has(alias)) links.delete(alias);
  for (const alias of wanted)
    void commands.remoteLink(alias).then(
      (l) => {
        if (JSON.stringify(links.get(alias)) === JSON.stringify(l)) return;
        links.set(alias, l);
        requestRender();
      },
      () => undefined,
    );
}

function drawHead(): void {
  const head = document.getElementById("sess-head");
  if (!head) return;
  const r = nav.view === "session" ? findRecord(shownSession()) : null;
  head.hidden = !r;
  if (!r) return drawHeld(null);
  const html = headMarkup(r);
  if (head.dataset.drawn !== html || head.dataset.id !== r.id) {
    head.innerHTML = html;
    head.dataset.drawn = html;
    head.dataset.id = r.id;
  }
  drawHeld(r);
}

// A host session's first message that waits in its box.
function drawHeld(r: SessionRecord | null): void {
  const box = document.getElementById("sess-held-box");
  if (!box) return;
  const html = r?.host ? heldBoxMarkup(r.id) : "";
  box.hidden = !html;
  // The text the person is typing is never drawn over.
  if (box.dataset.drawn === html && box.dataset.id === (r?.id ?? "")) return;
  // (A box that is emptied goes, wherever the focus is.)
  const typing = !!html && box.contains(document.activeElement) && box.dataset.id === r?.id;
  if (typing) {
    const chips = box.querySelector(".cf-chips");
    if (chips && r) chips.innerHTML = files.chipsMarkup(r.id);
  } else box.innerHTML = html;
  box.dataset.drawn = html;
  box.dataset.id = r?.id ?? "";
}

function wireHeld(box: HTMLElement): void {
  box.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const r = findRecord(box.dataset.id ?? "");
    const field = box.querySelector<HTMLTextAreaElement>("textarea");
    if (!r?.host || !field) return;
    const host = r.host;
    void sendHeld(r.id, field.value, {
      host,
      hostLabel: hostLabelOf(host),
      submit: (text) => submitTo(r, text, true),
      notice: (text) => toast(text, { error: true }),
      redraw: () => {
        delete box.dataset.drawn;
        drawHeld(findRecord(r.id) ?? null);
      },
    });
  });
  box.addEventListener("input", (ev) => {
    const t = ev.target as HTMLTextAreaElement;
    if (t.tagName === "TEXTAREA" && box.dataset.id) noteHeldText(box.dataset.id, t.value);
  });
  box.addEventListener("click", (ev) => {
    const remove = (ev.target as Element).closest<HTMLElement>("[data-remove-file]");
    if (!remove || !box.dataset.id) return;
    removeHeldFile(box.dataset.id, Number(remove.dataset.removeFile));
    delete box.dataset.drawn;
    drawHeld(findRecord(box.dataset.id) ?? null);
  });
}

// The session the view shows: a pane, else a terminal.
function shownSession(): string | null {
  return currentPane() ?? currentTerminal();
}

// Told of every session the person, the Orchestrator or the app closes,
// before its terminal and agent are stopped.
const closingHooks = new Set<(rec: Record<string, unknown>) => void>();
export function onSessionClosing(fn: (rec: Record<string, unknown>) => void): void {
  closingHooks.add(fn);
}

// What going back in a conversation needs of a terminal session or a
// Claude Code chat: its place and whether it runs Claude Code; none for
// other sessions.
export function sessionForRewind(id: string): { id: string; cwd: string; claudeSessionId: string | null; claude: boolean; chat: boolean } | null {
  const r = findRecord(id);
  if (!r || r.acp) return null;
  return { id: r.id, cwd: r.cwd, claudeSessionId: r.claudeSessionId ?? null, claude: isClaude(r), chat: r.stream === true };
}

// How long a chat's Claude Code is given to end once asked.
const CHAT_END_MS = 15_000;

// Ends the session's program and waits for it.
export async function stopTerminalSession(id: string): Promise<void> {
  const r = findRecord(id);
  if (r?.stream) {
    await agentStop(id).catch(() => undefined);
    await whenPaneEnded(id, CHAT_END_MS);
    return;
  }
  await killTerminal(id);
}

// Starts a Claude Code session again on another conversation: `claudeSid`
// continues that one, none begins a fresh one. A chat shows what it
// continues, read back from that conversation's transcript.
export async function restartOnConversation(id: string, claudeSid: string | null): Promise<boolean> {
  const rec = ws.state.sessions.find((s) => s.id === id);
  const r = findRecord(id);
  if (!rec || !r) return false;
  rec.claudeSessionId = claudeSid ?? crypto.randomUUID();
  persist();
  begun.add(id);
  if (r.stream) {
    await stopTerminalSession(id);
    const view = claudeSid ? await readTranscript({ cwd: r.cwd, id: claudeSid }).catch(() => null) : null;
    const before = view && !("same" in view) ? itemsFromTranscript(view.items) : [];
    await startStream({ ...r, claudeSessionId: rec.claudeSessionId as string }, claudeSid !== null, before);
    return paneState(id)?.ended === false;
  }
  await killTerminal(id);
  requestRender();
  return restartTerminal(id);
}

// A session whose first start was refused: it never ran, so it leaves the
// list without the closing steps of one that did.
function dropRefused(id: string): void {
  ws.state.sessions = ws.state.sessions.filter((s) => s.id !== id);
  firstGoal.delete(id);
  firstSent.delete(id);
  spawnExtras.delete(id);
  begun.delete(id);
  if (nav.selected === id) nav.selected = null;
  if (ws.state.focused === id) ws.state.focused = null;
  persist();
  closeTerminal(id);
  requestRender();
}

function closeSession(id: string): void {
  const closing = ws.state.sessions.find((s) => s.id === id);
  if (closing) for (const fn of closingHooks) fn(closing);
  ws.state.sessions = ws.state.sessions.filter((s) => s.id !== id);
  firstGoal.delete(id);
  firstSent.delete(id);
  begun.delete(id);
  seenAgent.delete(id);
  linkWatched.delete(id);
  dropHeld(id);
  const shell = shellViews.get(id);
  if (shell) {
    dropWaitingRun(shell);
    closeTerminal(shell);
  }
  shellRunList.delete(id);
  if (nav.selected === id) nav.selected = null;
  if (ws.state.focused === id) ws.state.focused = null;
  persist();
  requestRender();
  // Its conversation is listed among the closed ones once its program has
  // ended; on a busy computer that takes a while, so the list is read again
  // until it shows (for about half a minute).
  if (closing && closing.kind === "agent") closedWhenEnded(typeof closing.claudeSessionId === "string" ? closing.claudeSessionId.toLowerCase() : null);
}

function closedWhenEnded(conversation: string | null, delay = 1500): void {
  setTimeout(() => {
    void loadClosed().then(() => {
      const listed = conversation === null || closed.list.some((c) => c.session_id.toLowerCase() === conversation);
      if (!listed && delay < 16_000) closedWhenEnded(conversation, delay * 2);
    });
  }, delay);
}

// ------------------------------------------------------------------ run targets in the Shell view

const TARGETS_FOR_MS = 30_000;
const targetCache = new Map<string, { at: number; targets: RunTarget[] }>();
const shellViews = new Map<string, string>(); // session id → its Shell view's terminal id
// Shell views with a run not yet ended: its scanner's tap and its session.
const runsGoing = new Map<string, { untap: () => void; session: string }>();
// Each session's runs, oldest first: the last RUNS_KEPT finished ones and
// one still going; the terminal position of each run's start.
const shellRunList = new Map<string, ShellRun[]>();
const runMarks = new Map<string, TermMark | null>();
const runListeners = new Set<() => void>();

function runsChanged(): void {
  for (const fn of runListeners) fn();
  requestRender();
}

function keepRun(run: ShellRun): void {
  const list = (shellRunList.get(run.session) ?? []).filter((r) => r.id !== run.id);
  list.push(run);
  const done = list.filter((r) => r.ended !== null);
  for (const r of done.slice(0, Math.max(0, done.length - RUNS_KEPT))) {
    list.splice(list.indexOf(r), 1);
    runMarks.delete(r.id);
  }
  shellRunList.set(run.session, list);
}

// The waiting run of a Shell view is dropped when its terminal ends or
// closes, or its session closes.
function dropWaitingRun(shell: string): void {
  const going = runsGoing.get(shell);
  if (!going) return;
  going.untap();
  runsGoing.delete(shell);
  const list = shellRunList.get(going.session);
  if (list) shellRunList.set(going.session, list.filter((r) => r.ended !== null));
  runsChanged();
}

async function loadTargets(r: SessionRecord): Promise<RunTarget[] | null> {
  const cached = targetCache.get(r.id);
  if (cached && Date.now() - cached.at < TARGETS_FOR_MS) return cached.targets;
  try {
    const targets = r.host ? await commands.runTargets(r.rcwd ?? r.cwd, r.host) : await commands.runTargets(r.cwd);
    targetCache.set(r.id, { at: Date.now(), targets });
    return targets;
  } catch (e) {
    toast(errorSentence("Could not read what this project can run", e), { error: true });
    return null;
  }
}

const sleep = (ms: number) => new Promise((res) => setTimeout(res, ms));

async function shellViewOf(r: SessionRecord): Promise<string | null> {
  let id = shellViews.get(r.id);
  if (!id || !terminalState(id)) {
    const shellId = crypto.randomUUID();
    id = shellId;
    shellViews.set(r.id, shellId);
    // Beside a host session the Shell view opens on that host, in its folder.
    const where = r.host ? { cwd: r.rcwd ?? r.cwd, host: r.host } : { cwd: r.cwd };
    openTerminal({
      id: shellId,
      name: `Shell · ${r.name}`,
      folder: where.cwd,
      where: r.host ? hostLabelOf(r.host) : undefined,
      starter: (size) => spawnSession({ id: shellId, kind: "shell", ...where, resume: false, ...size }),
    });
  } else {
    showTerminal(id);
    if (terminalState(id) === "ended") void restartTerminal(id);
  }
  for (let i = 0; i < 60; i++) {
    if (terminalState(id) === "running") return id;
    await sleep(150);
  }
  return null;
}

async function runTarget(r: SessionRecord, t: RunTarget): Promise<void> {
  const refused = runRefusal(t.command);
  if (refused) return toast(refused, { error: true });
  const known = shellViews.get(r.id);
  if (known && runsGoing.has(known)) return toast("A run is still going in the Shell view. Wait for it, or stop it there with Ctrl-C.", { error: true });
  const shell = await shellViewOf(r);
  if (!shell) return toast("The Shell view did not start.", { error: true });
  if (runsGoing.has(shell)) return toast("A run is still going in the Shell view. Wait for it, or stop it there with Ctrl-C.", { error: true });
  const runId = newRunId();
  const run: ShellRun = { id: runId, session: r.id, command: t.command, started: Date.now(), ended: null, code: null, failing: [] };
  const decoder = new TextDecoder();
  const scanner = new RunScanner(runId, (m) => {
    if (m.kind === "s") {
      run.started = Date.now();
      runMarks.set(runId, markTerminal(shell));
      keepRun(run);
      runsChanged();
      return;
    }
    runsGoing.get(shell)?.untap();
    runsGoing.delete(shell);
    run.ended = Date.now();
    run.code = m.code;
    run.failing = m.code !== 0 ? failingNames(scanner.captured) : [];
    keepRun(run);
    runsChanged();
    toast(`${t.command}: ${runSummary(m.code, run.ended - run.started, run.failing)}`, { error: m.code !== 0 });
  });
  const untap = tapOutput(shell, (bytes) => scanner.feed(decoder.decode(bytes, { stream: true })));
  runsGoing.set(shell, { untap, session: r.id });
  try {
    await typeInto(shell, runLine(runId, t.command));
  } catch (e) {
    dropWaitingRun(shell);
    toast(errorSentence("Could not type the run into the Shell view", e), { error: true });
  }
}

// Shows the run's Shell view: at the run's start when it has ended and its
// place is still in the terminal.
function showRunOutput(run: ShellRun): void {
  const shell = shellViews.get(run.session);
  if (!shell || !terminalState(shell)) return toast("This session has no Shell view.", { error: true });
  navigate("session");
  const mark = runMarks.get(run.id);
  if (run.ended !== null && mark && scrollTerminalTo(shell, mark)) return;
  showTerminal(shell);
}

function runRowMarkup(run: ShellRun): string {
  const going = run.ended === null;
  const passed = run.code === 0;
  const state = going ? "Running" : passed ? "Passed" : "Failed";
  const tip = run.failing.length ? ["Failing:", ...run.failing].join("\n") : undefined;
  return (
    `<li${attrs({ class: `sess-run ${going ? "is-going" : passed ? "is-passed" : "is-failed"}`, title: tip })}>` +
    `<span class="sess-run-s">${state}</span><code class="sess-run-c">${esc(run.command)}</code>` +
    `<span class="sess-run-d muted">${esc(going ? "in the Shell view" : runDetail(run))}</span>` +
    button({ label: "Output", size: "sm", variant: "quiet", data: { "run-output": run.id }, title: going ? "Show the Shell view" : "Jump to this run's output in the Shell view" }) +
    (going ? "" : button({ label: "Run again", icon: "play", size: "sm", variant: "quiet", data: { "run-again": run.id } })) +
    `</li>`
  );
}

function runMenuButton(id: string): string {
  return `<button${attrs({ type: "button", id, class: "ui-select is-sm", "data-run-menu": "1", "aria-haspopup": "menu", "aria-expanded": "false", "aria-label": "Run", title: "Run a test or script of this project in the Shell view (through the local service)", "data-value": "", "data-options": "[]" })}>${icon("play", 14)}<span class="ui-select-v">Run</span></button>`;
}

// The Run menu and the runs' buttons inside `el`, for the session that
// `sessionOf` names; `leaving` is called before the Shell view is shown.
function wireRuns(el: HTMLElement, sessionOf: () => string | null, leaving: () => void = () => undefined): void {
  // The Run menu is filled with the project's targets before it opens.
  el.addEventListener(
    "click",
    (ev) => {
      const run = (ev.target as Element).closest<HTMLElement>("[data-run-menu]");
      if (!run || run.dataset.ready === "1") {
        if (run) delete run.dataset.ready;
        return;
      }
      ev.stopPropagation();
      const r = findRecord(sessionOf());
      if (!r) return;
      void loadTargets(r).then((targets) => {
        if (!targets || !run.isConnected) return;
        run.dataset.options = JSON.stringify(runChoices(targets));
        run.dataset.ready = "1";
        run.click();
      });
    },
    true,
  );
  el.addEventListener("ui-change", (ev) => {
    const run = (ev.target as Element).closest<HTMLElement>("[data-run-menu]");
    if (!run) return;
    run.setAttribute("aria-label", "Run");
    run.querySelector(".ui-select-v")!.textContent = "Run";
    const r = findRecord(sessionOf());
    if (!r) return toast("This session has no Shell view.", { error: true });
    const t = targetCache.get(r.id)?.targets[Number((ev as CustomEvent<string>).detail)];
    if (t) void runTarget(r, t);
  });
  el.addEventListener("click", (ev) => {
    const b = (ev.target as Element).closest<HTMLElement>("[data-run-output], [data-run-again]");
    const r = findRecord(sessionOf());
    if (!b || !r) return;
    const run = (shellRunList.get(r.id) ?? []).find((x) => x.id === (b.dataset.runOutput ?? b.dataset.runAgain));
    if (!run) return;
    if (b.dataset.runOutput) {
      leaving();
      showRunOutput(run);
    } else void runTarget(r, againTarget(run.command, targetCache.get(r.id)?.targets));
  });
}

// What the review of a session's changes needs of its Shell view: the Run
// menu, the runs filed under a turn by time, and a word when runs change.
export const shellRuns = {
  button: runMenuButton,
  // The runs row under a turn; empty when no run belongs to it.
  row(id: string, turn: { started: number; ended: number | null }): string {
    const runs = runsOfTurn(shellRunList.get(id) ?? [], turn);
    return runs.length ? `<ul class="sess-runs" aria-label="Runs in the Shell view">${runs.map(runRowMarkup).join("")}</ul>` : "";
  },
  wire: wireRuns,
  onChange(fn: () => void): void {
    runListeners.add(fn);
  },
};

function wireHead(head: HTMLElement): void {
  wireRuns(head, () => currentTerminal());
  head.addEventListener("click", (ev) => {
    const b = (ev.target as Element).closest<HTMLButtonElement>("button[id]");
    const r = findRecord(shownSession());
    if (!b || !r) return;
    if (isDriven(r)) {
      if (b.id === "sess-kill") void agentStop(r.id).catch(() => undefined);
      else if (b.id === "sess-resume") void startDriven(r, r.acp ? true : begun.has(r.id));
      else if (b.id === "sess-close") {
        void agentStop(r.id).catch(() => undefined);
        showAgentPane(null);
        closeSession(r.id);
      }
      return;
    }
    if (b.id === "sess-kill") void killTerminal(r.id);
    else if (b.id === "sess-resume") {
      begun.add(r.id);
      void restartTerminal(r.id);
    } else if (b.id === "sess-close") closeTerminal(r.id);
    else if (b.id === "sess-side")
      void openSideChat({
        id: r.id, name: r.name, cwd: r.host ? (r.rcwd ?? r.cwd) : r.cwd, host: r.host ?? "", claude: isClaude(r), sessionSid: r.claudeSessionId,
        hasConversation: () => transcriptFound(r),
        sendBack: (text) => void submitTo(r, text).catch((e) => toast(errorSentence("The message was not sent", e), { error: true })),
      });
  });
}

function mountSessionHead(view: HTMLElement): void {
  const area = view.querySelector("#shell-area");
  if (!area) return;
  area.insertAdjacentHTML("beforebegin", `<div id="sess-head" class="sess-head" hidden></div><div id="sess-focus" class="sess-focus" role="status" hidden></div><div id="sess-held-box" hidden></div>`);
  wireHead(view.querySelector<HTMLElement>("#sess-head")!);
  view.querySelector<HTMLElement>("#sess-focus")!.addEventListener("click", (ev) => {
    if ((ev.target as Element).closest("#sess-focus-end")) setFocus(null);
  });
  wireHeld(view.querySelector<HTMLElement>("#sess-held-box")!);
  // A driven session's conversation is its pane: the terminal's conversation
  // shown last does not stand beside it.
  mountConversation(area, () => conversationPlace(nav.view === "session" && !currentPane() ? findRecord(currentTerminal()) : null));
  setConversationRunning((p) => {
    const r = p.session ? findRecord(p.session) : null;
    const state = r ? sessionState(r) : null;
    return state === "running" || state === "starting";
  });
}

// Where the conversation of the session with this id is read, if any.
export function sessionConversationPlace(id: string): { cwd: string; id: string; session: string; host?: string } | null {
  return conversationPlace(findRecord(id));
}

// Where a Claude Code session's conversation is read (on its host for a
// session there); none before its conversation id is known.
function conversationPlace(r: SessionRecord | null | undefined): { cwd: string; id: string; session: string; host?: string } | null {
  if (!r || !isClaude(r) || !r.claudeSessionId) return null;
  return r.host ? { cwd: r.rcwd ?? r.cwd, id: r.claudeSessionId, session: r.id, host: r.host } : { cwd: r.cwd, id: r.claudeSessionId, session: r.id };
}

// A message typed into the session and sent: on a host through tmux (a
// session that is gone there is started again once), here as typing.
async function submitTo(r: SessionRecord, text: string, first = false): Promise<void> {
  const before = await userTurnsOf(r);
  if (!r.host) await typeInto(r.id, text + "\r");
  else
    try {
      await commands.remoteSubmit(r.host, r.id, text, 150);
    } catch (e) {
      if (!needsRestartToDeliver(rawErrorText(e))) throw e;
      await killTerminal(r.id, true);
      if (!(await restartTerminal(r.id))) throw e;
      await commands.remoteSubmit(r.host, r.id, text, 150);
    }
  void followSent(r, before, first);
}

// The user turns of the session's transcript, none when it has none to read.
async function userTurnsOf(r: SessionRecord): Promise<number | null> {
  const place = conversationPlace(r);
  if (!place) return null;
  const view = await readTranscript(place).catch(() => null);
  return view && !("same" in view) ? userTurnCount(view) : null;
}

// Whether a message that went into the session's input was taken: its
// transcript gained a user turn or it started working. Enter is pressed
// again on the way (an agent that was busy drawing may have missed it).
async function followSent(r: SessionRecord, before: number | null, first: boolean): Promise<void> {
  if (!conversationPlace(r)) return;
  const checks = sentChecks(first);
  for (let i = 1; i <= checks; i++) {
    await new Promise((res) => setTimeout(res, SENT_CHECK_MS));
    const now = findRecord(r.id);
    if (!now) return;
    if (agentView(r.id)?.state === "working" || conversationTurn(conversationPlace(now) ?? { cwd: "", id: "" }) === "working") return;
    const turns = await userTurnsOf(now);
    if (turns !== null && (before === null || turns > before)) return;
    if (pressEnterAt(i, first)) {
      if (now.host) await commands.remoteEnter(now.host, now.id).catch(() => undefined);
      else await typeInto(now.id, "\r").catch(() => undefined);
    }
  }
  toast(NOT_SENT_YET);
}

// ------------------------------------------------------------------ agents in shells

const ASK_EVERY_MS = 3000;
const asking = new Map<string, { last: number; inFlight: boolean; timer: ReturnType<typeof setTimeout> | null; outputSince: boolean }>();

// Which agent program runs in a shell session, asked as its output flows,
// at most once every 3 s.
function watchShell(id: string): void {
  tapOutput(id, () => {
    const w = asking.get(id) ?? { last: 0, inFlight: false, timer: null, outputSince: false };
    asking.set(id, w);
    w.outputSince = true;
    const wait = w.last + ASK_EVERY_MS - Date.now();
    if (w.inFlight || wait > 0) {
      if (!w.timer) w.timer = setTimeout(() => ((w.timer = null), w.outputSince && askAgent(id)), Math.max(wait, 0) + 10);
      return;
    }
    askAgent(id);
  });
}

function askAgent(id: string): void {
  const w = asking.get(id);
  if (!w || w.inFlight || terminalState(id) !== "running") return;
  w.inFlight = true;
  w.outputSince = false;
  w.last = Date.now();
  commands
    .termAgent(id)
    .then(
      (agent) => (agent ? seenAgent.set(id, agent) : seenAgent.delete(id)),
      () => seenAgent.delete(id),
    )
    .finally(() => {
      w.inFlight = false;
      requestRender();
    });
}

// Sessions whose keeper still runs start again at once, one after another,
// and so attach to their keepers: their programs kept running while the
// app was closed.
export async function reattachKeptSessions(): Promise<void> {
  const local = records();
  if (!local.length || !hasBridge()) return;
  const kept = new Set(keptIds(local.map((r) => r.id), await commands.keptSessions(local.map((r) => r.id)).catch(() => [])));
  let first = true;
  for (const r of local) {
    const state = terminalState(r.id);
    if (!kept.has(r.id) || (state && state !== "ended")) continue;
    if (!first) await new Promise((done) => setTimeout(done, 350));
    first = false;
    // Opened meanwhile, it waits for Enter: it starts all the same.
    if (state) {
      startTerminal(r.id);
      continue;
    }
    // It opens behind the terminal the person may be typing in: that one
    // stays shown and keeps the keys (nothing runs in between).
    const shown = currentTerminal();
    ensureTerminal(r, true);
    if (shown && shown !== r.id) showTerminal(shown);
  }
}

// ------------------------------------------------------------------ keys of the session view

// The session the keys act on: the one the view shows, else the selected one.
function keySession(): SessionRecord | null {
  return findRecord(nav.view === "session" ? (shownSession() ?? nav.selected) : nav.selected);
}

// Ctrl+Shift+T: the session's shell in its folder (a shell session is its
// own shell).
function openShellOfSession(): boolean {
  const r = keySession();
  if (!r) return false;
  if (nav.view !== "session") navigate("session");
  if (r.kind === "shell") showSession(r.id);
  else void shellViewOf(r);
  return true;
}

// Beside a Claude Code terminal its conversation shows; the person may
// keep to the terminal alone.
function hasChatBeside(r: SessionRecord): boolean {
  return !isDriven(r) && !!conversationPlace(r);
}

function switchPane(): boolean {
  const r = keySession();
  if (!r) return false;
  if (isDriven(r)) toast(`${r.name} runs in its chat: it has no terminal.`);
  else if (!hasChatBeside(r)) toast(r.kind === "shell" ? `${r.name} is a shell: it has no chat.` : `${r.name} has no chat yet: it shows once its conversation is written.`);
  else {
    ws.state.paneMode = ws.state.paneMode === "terminal" ? "chat" : "terminal";
    setChatShown(ws.state.paneMode !== "terminal");
    persist();
    requestRender();
    if (ws.state.paneMode === "terminal") showTerminal(r.id);
    else requestAnimationFrame(() => document.querySelector<HTMLElement>("#conv-pane:not([hidden])")?.focus());
  }
  return true;
}

// Focus on one session: other sessions' toasts wait while the person works.
let focusOn: string | null = null;

function setFocus(id: string | null): void {
  focusOn = id;
  toastContext.focusMode = id !== null;
  drawFocus();
}

function toggleFocus(): boolean {
  if (focusOn) {
    setFocus(null);
    return true;
  }
  const r = keySession();
  if (!r) return false;
  setFocus(r.id);
  return true;
}

function drawFocus(): void {
  const el = document.getElementById("sess-focus");
  if (!el) return;
  const r = focusOn ? findRecord(focusOn) : null;
  if (focusOn && !r) focusOn = null;
  toastContext.focusMode = !!r;
  const html = r
    ? `<span>${icon("eye", 14)}<span>Focus on <b>${label(r.name)}</b>: other sessions' notices wait until you end focus.</span></span>` +
      button({ id: "sess-focus-end", label: "End focus", size: "xs", variant: "quiet", kbd: shortcuts.kbd("focus") })
    : "";
  el.hidden = !html || nav.view !== "session";
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
  }
}

function sessionViewEntries(): RunnableEntry[] {
  const out: RunnableEntry[] = [];
  const r = nav.view === "session" ? keySession() : null;
  const cmd = (text: string, run: () => void, kbd: string, extra: Partial<RunnableEntry> = {}): RunnableEntry => ({ id: `cmd:${text}`, section: "Commands", label: text, run, kbd: kbd || undefined, ...extra });
  if (r && hasChatBeside(r)) out.push(cmd(ws.state.paneMode === "terminal" ? "Show the chat" : "Show the terminal", () => void switchPane(), shortcuts.kbd("pane.mode")));
  if (focusOn) out.push(cmd("End focus", () => setFocus(null), shortcuts.kbd("focus")));
  else if (r) out.push(cmd("Focus on this session", () => void toggleFocus(), shortcuts.kbd("focus")));
  return out;
}

function installSessionKeys(): void {
  keyHooks.openShell = openShellOfSession;
  keyHooks.paneMode = switchPane;
  keyHooks.focus = toggleFocus;
  registerPaletteEntries(sessionViewEntries);
  setChatShown(ws.state.paneMode !== "terminal");
  onRender(drawFocus);
}

// ------------------------------------------------------------------ install

export function mountSessions(): void {
  registerView("compose", mountComposer);
  registerView("session", mountSessionHead);
  registerView("overview", mountOverview);
  installSessionKeys();
  onEnterView("compose", redrawComposer);
  // The composer shown at start is filled once home and the recent folders
  // are known, unless the person typed a folder meanwhile.
  onBoot("restore", () => {
    const field = document.getElementById("compose-folder") as HTMLInputElement | null;
    if (field && field.value === composerFilled) redrawComposer();
  });
  setSessionTitleSource((id) => findRecord(id)?.name ?? null);
  let synced: string | null = null;
  onRender(() => {
    // A selection made elsewhere (keys, the frame) shows that session.
    if (nav.view === "session" && nav.selected !== synced) {
      synced = nav.selected;
      if (nav.selected && findRecord(nav.selected) && shownSession() !== nav.selected) showSession(nav.selected);
    }
    drawSidebar();
    drawHead();
    drawOverview();
  });
  onTerminalChange(() => {
    for (const shell of [...runsGoing.keys()]) if (terminalState(shell) === "ended") dropWaitingRun(shell);
    const cur = currentTerminal();
    if (cur && currentPane() && findRecord(currentPane())?.id !== cur && nav.selected === cur) showAgentPane(null);
    if (cur && findRecord(cur) && nav.selected !== cur) {
      nav.selected = cur;
      synced = cur;
    }
    if (cur && findRecord(cur) && ws.state.focused !== cur) {
      ws.state.focused = cur;
      persist();
    }
    requestRender();
  });
  onTerminalClosed((id) => {
    if (findRecord(id)) closeSession(id);
    for (const [sid, shell] of shellViews) if (shell === id) shellViews.delete(sid);
    dropWaitingRun(id);
    asking.delete(id);
  });
  document.addEventListener("click", (ev) => {
    const item = (ev.target as Element).closest<HTMLElement>("#side-sessions [data-session]");
    if (item) showSession(item.dataset.session!);
    else if ((ev.target as Element).closest("#side-compose")) navigate("compose");
  });
  if (!hasBridge()) return;
  // The names of restored sessions of other agents.
  void loadProfiles().then(requestRender);
  // Restored Claude Code sessions continue their conversations; restored
  // host sessions attach again to what still runs there.
  for (const r of records()) if (isClaude(r) || r.host) begun.add(r.id);
  void loadHosts().then(requestRender);
  setInterval(pollLinks, 4_000);
}

// ------------------------------------------------------------------ done and snoozed

let headExtra: (id: string) => string = () => "";

// What the done and snoozed sessions need of this view: the live sessions,
// a session's stored record, ending one and bringing one back from its
// record, and a control of their own in the session head.
export const sessionLifecycle = {
  // Why a Claude Code session cannot start on the host now (its probe, as
  // the composer asks it before a start there), or null.
  hostRefusal(alias: string): Promise<string | null> {
    return hostStartRefusal(alias, "claude");
  },
  live(): Array<{ id: string; name: string; cwd: string; state: string }> {
    return records().map((r) => ({ id: r.id, name: r.name, cwd: r.cwd, state: terminalState(r.id) ?? "ended" }));
  },
  record(id: string): Record<string, unknown> | null {
    return ws.state.sessions.find((s) => s.id === id) ?? null;
  },
  current(): string | null {
    return nav.view === "session" ? currentTerminal() : null;
  },
  close(id: string): void {
    if (terminalState(id)) closeTerminal(id);
    else closeSession(id);
  },
  refusal(rec: Record<string, unknown>): string | null {
    if (!recordOf(rec)) return "Its record cannot be read.";
    if (findRecord(rec.id as string)) return "It is in the list already.";
    return null;
  },
  restore(rec: Record<string, unknown>): void {
    const r = recordOf(rec)!;
    ws.state.sessions.push(stored(r));
    persist();
    ensureTerminal(r, false);
    requestRender();
  },
  open(id: string): void {
    showSession(id);
  },
  setHeadExtra(markup: (id: string) => string): void {
    headExtra = markup;
  },
  // A session started for someone else (the Orchestrator): stored with the
  // record's own fields, started with its goal, behind the shown view.
  // With `told`, a first start that is refused takes the session off the
  // list again, and `told` hears null once it runs, else why it did not.
  startInBackground(rec: Record<string, unknown>, prompt: string, extras: Record<string, unknown>, told?: (refusal: string | null) => void): boolean {
    const r = recordOf(rec);
    if (!r || findRecord(r.id)) return false;
    ws.state.sessions.push(rec);
    if (prompt.trim()) firstGoal.set(r.id, prompt);
    spawnExtras.set(r.id, extras);
    persist();
    const shown = currentTerminal();
    const firstStart = told
      ? (e: unknown) => {
          if (e === null) return told(null);
          dropRefused(r.id);
          told(rawErrorText(e) || "it did not start");
        }
      : undefined;
    // Behind the shown view: the selection stays where the person had it.
    const selected = nav.selected;
    const focused = ws.state.focused;
    try {
      ensureTerminal(r, true, firstStart);
    } finally {
      if (shown && shown !== r.id) showTerminal(shown);
      nav.selected = selected;
      if (ws.state.focused !== focused) {
        ws.state.focused = focused;
        persist();
      }
      requestRender();
    }
    return true;
  },
  // A session the person asked for elsewhere (a hand-over): stored, shown
  // and started with its first message, in a terminal or in its pane;
  // `sent` is told once a start took the message.
  startShown(rec: Record<string, unknown>, prompt: string, sent?: () => void): boolean {
    const r = recordOf(rec);
    if (!r || findRecord(r.id)) return false;
    ws.state.sessions.push(rec);
    if (prompt.trim()) firstGoal.set(r.id, prompt);
    if (prompt.trim() && sent) firstSent.set(r.id, sent);
    if (!r.host) ws.state.recentCwds = withRecent(ws.state.recentCwds, r.cwd);
    persist();
    if (isDriven(r)) {
      showAgentPane(r.id);
      void startDriven(r, false);
    } else {
      showAgentPane(null);
      ensureTerminal(r, true);
    }
    selectSession(r.id);
    return true;
  },
  // The first message of a stored session that has not started in this
  // page (one restored after a reload), for its next start; false when it
  // is not there or has started.
  giveFirstMessage(id: string, text: string, sent: () => void): boolean {
    if (!findRecord(id) || begun.has(id) || (terminalState(id) && terminalState(id) !== "ended") || paneState(id)) return false;
    firstGoal.set(id, text);
    firstSent.set(id, sent);
    return true;
  },
  // Stops the session and starts it again; a Claude Code session resumes
  // its conversation. False when it did not start.
  async restart(id: string): Promise<boolean> {
    const r = findRecord(id);
    if (!r || isDriven(r)) return false;
    if (isClaude(r) && r.claudeSessionId) return restartOnConversation(id, r.claudeSessionId);
    await killTerminal(id);
    requestRender();
    return restartTerminal(id);
  },
  // A closed conversation resumed for someone else, behind the shown view.
  resumeInBackground(rec: Record<string, unknown>): boolean {
    const r = recordOf(rec);
    if (!r || findRecord(r.id) || !r.claudeSessionId) return false;
    ws.state.sessions.push(rec);
    ws.state.recentCwds = withRecent(ws.state.recentCwds, r.cwd);
    persist();
    begun.add(r.id);
    const shown = currentTerminal();
    ensureTerminal(r, true);
    if (shown && shown !== r.id) showTerminal(shown);
    requestRender();
    return true;
  },
  // Types into a session's terminal (a message is pasted, then submitted).
  type(id: string, data: string): Promise<void> {
    return typeInto(id, data);
  },
  // Sends a message to the session as the person would type it: through
  // tmux for a session on a host.
  submit(id: string, text: string): Promise<void> {
    const r = findRecord(id);
    return r ? submitTo(r, text) : Promise.reject(new Error("no such session"));
  },
};

// ------------------------------------------------------------------ moves between computers

let headMove: (id: string) => string = () => "";
let startGuard: (r: SessionRecord) => string | null = () => null;

// What moving a session to a host and back needs of this view: the
// sessions, where each runs, stopping and starting one, and a control of
// its own in the session head.
export const sessionMoves = {
  records(): SessionRecord[] {
    return records();
  },
  // "starting", "running", "ended", or null without a terminal or pane.
  state(id: string): "starting" | "running" | "ended" | null {
    const r = findRecord(id);
    if (!r) return null;
    return isDriven(r) ? streamState(r) : terminalState(id);
  },
  // Lets go of the session's terminal here (or ends it on this computer).
  stop(id: string): Promise<void> {
    const r = findRecord(id);
    if (!r) return Promise.resolve();
    void agentStop(id).catch(() => undefined);
    return isDriven(r) ? Promise.resolve() : killTerminal(id, !!r.host);
  },
  // Starts the session where its record says, continuing its conversation.
  async start(id: string): Promise<void> {
    const r = findRecord(id);
    if (!r) return;
    if (isClaude(r)) begun.add(id);
    if (isDriven(r)) return startDriven(r, true);
    if (!terminalState(id)) {
      const shown = currentTerminal();
      ensureTerminal(r, true);
      if (shown && shown !== id) showTerminal(shown);
      return;
    }
    if (terminalState(id) === "ended") await restartTerminal(id);
  },
  setPlace(id: string, host: string | null, rcwd: string | null): void {
    const rec = ws.state.sessions.find((s) => s.id === id);
    if (!rec) return;
    // A terminal kept from where it ran before names the new place, and
    // on a host it follows the link.
    setTerminalWhere(id, host ? hostLabelOf(host) : null);
    if (host && terminalState(id)) watchLink(id);
    if (!host) offline.delete(id);
    if (host) {
      rec.host = host;
      if (rcwd) rec.rcwd = rcwd;
      else delete rec.rcwd;
    } else {
      delete rec.host;
      delete rec.rcwd;
    }
    persist();
    requestRender();
  },
  open(id: string): void {
    showSession(id);
  },
  setStartGuard(guard: (r: SessionRecord) => string | null): void {
    startGuard = guard;
  },
  setHeadControl(markup: (id: string) => string): void {
    headMove = markup;
  },
};

// ------------------------------------------------------------------ session tools

const headTools: Array<(id: string) => string> = [];
const overviewActions: string[] = [];

// What the replay, the time report and the metrics need of this view: the
// sessions, where each one's recorded activity is asked, whether it lives,
// and controls of their own in the session head and the Sessions page.
export const sessionTools = {
  ids(): string[] {
    return records().map((r) => r.id);
  },
  name(id: string): string | null {
    return findRecord(id)?.name ?? null;
  },
  // The session's own id names its record with the companion tool.
  activityPlace(id: string): { cwd: string; id: string; host?: string } | null {
    const r = findRecord(id);
    if (!r) return null;
    return r.host ? { cwd: r.rcwd ?? r.cwd, id: r.id, host: r.host } : { cwd: r.cwd, id: r.id };
  },
  live(id: string): boolean {
    const r = findRecord(id);
    if (!r) return false;
    return (r.stream ? streamState(r) : terminalState(id)) === "running";
  },
  current(): string | null {
    return nav.view === "session" ? shownSession() : null;
  },
  addHeadControl(markup: (id: string) => string): void {
    headTools.push(markup);
  },
  // Before the page is mounted (at install).
  addOverviewAction(markup: string): void {
    overviewActions.push(markup);
  },
};

// The closed conversations as listed now, newest first, without those open
// as sessions.
export function closedConversationList(): ClosedConversation[] {
  return closedList();
}

// The closed conversations are read at start-up (and after a session closes).
export function loadClosedConversations(): Promise<void> {
  return loadClosed();
}

// The closed conversation that `text` (a title, a name the person gave it,
// an id or an id prefix) names: looked up in the list, else asked of the
// core and added to the list. A failed ask finds nothing.
export async function findClosedConversation(text: string): Promise<ClosedConversation | null> {
  const wanted = text.trim().toLowerCase();
  const match = (cs: ClosedConversation[]) =>
    cs.find((c) => c.id.toLowerCase() === wanted || c.name.toLowerCase() === wanted) ?? (wanted.length >= 6 ? cs.find((c) => c.id.toLowerCase().startsWith(wanted)) : undefined) ?? null;
  const listed = match(closedList());
  if (listed) return listed;
  const ask = finderRequest(text, personNames());
  if (!ask) return null;
  const found = await commands.findConversations(ask.ids, ask.prefix).catch(() => []);
  closed = { ...closed, list: withFound(closed.list, Array.isArray(found) ? found : []) };
  requestRender();
  const ids = new Set((Array.isArray(found) ? found : []).map((c) => c.session_id));
  return closedList().find((c) => ids.has(c.id)) ?? null;
}

// Starts a Claude Code session on a closed conversation.
export function resumeClosedConversation(id: string): void {
  resumeClosed(id);
}
