// The composer that starts a session: a project folder, a first goal with
// its files, and the agent (Claude Code, its chat, a shell, an agent
// program on a host, or another agent driven over the Agent Client
// Protocol) on this computer or a host.
import { appInfo, intents, nav, navigate, selectSession } from "../../app/frame";
import { onBoot, onEnterView, registerView } from "../../app/registry";
import { persist, ws } from "../../app/state";
import { rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";
import type { Intent } from "../../core/schedule";
import { expandHome } from "../../core/text";
import { hasBridge } from "../../core/ipc";
import { badge, button, input, segmented, select } from "../../ui/components";
import { onRolesSaved, rolesLoad } from "../roles/commands";
import { ask, showToast, toast } from "../../ui/toast";
import * as files from "../chat_files/view";
import { attachCheck, pickFiles, remoteAttach } from "../chat_files/commands";
import { messageWithFiles, waitingText, withLead, withoutMentions } from "../chat_files/logic";
import { agentsAnswer, bridgeRow, loadAgents, onAgentsChange, setUpBridge } from "../access/agents-view";
import { showAgentPane } from "../agent_pane/view";
import { listDir } from "../project/commands";
import { openFolderPicker } from "../project/folder_picker";
import { projects, setProjectFolder } from "../project/view";
import * as commands from "./commands";
import { attachToComposer, COMPOSE_FILES, drawComposeFiles } from "./compose_files";
import { recentConversationFolders } from "./closed";
import { holdFirst } from "./held_first";
import { defaultHost, hostLabelOf, hostProjects, hosts, hostStartRefusal, loadHosts, onHostProbed, probeHost, probes } from "./hosts";
import {
  acpChoices,
  acpStartRefusal,
  composerPlace,
  defaultFolder,
  firstMessage,
  HOST_TUI_AGENTS,
  hostFolderFor,
  hostRecentFolders,
  hostStartProject,
  isDriven,
  localFolderFor,
  pickerStart,
  withRecent,
  type AgentChoice,
  type SessionRecord,
  lastUsedHere,
} from "./logic";
import { findRecord, loadProfiles, profileName, profiles, stored } from "./records";
import { placeOnThisComputer } from "./pool";
import { viewOf } from "./session_state";
import { ensureTerminal, setFirstGoal, showSession, startDriven } from "./starts";

const AGENTS: Array<{ id: AgentChoice; label: string; icon: string }> = [
  { id: "claude", label: "Claude Code", icon: "agent" },
  { id: "claude-chat", label: "Claude Code chat", icon: "chat" },
  { id: "shell", label: "Shell", icon: "terminal" },
];

let composerAgent: AgentChoice = "claude";

// The role the session starts in (a role's id), "" for none; and the
// roles to choose from, as the registry last answered.
let composerRole = "";
let composerRoles: Array<{ id: string; name: string }> = [];

// Where the composer starts: a host alias, or null for this computer.
let composerHost: string | null = null;

// On a host Claude Code runs in a terminal and a shell opens there; the
// chat and the other agents run on this computer only.
function composerItems(): Array<{ id: AgentChoice; label: string; icon: string }> {
  if (composerHost) {
    // The host's other agent programs, once its probe found them.
    const found = probes.get(composerHost)?.agents ?? [];
    const tuis = HOST_TUI_AGENTS.filter((a) => found.includes(a.id)).map((a) => ({
      id: `tui:${a.id}` as AgentChoice,
      label: a.label,
      icon: "terminal",
    }));
    return [...AGENTS.filter((a) => a.id === "claude" || a.id === "shell"), ...tuis];
  }
  return [...AGENTS, ...acpChoices(profiles, agentsAnswer()?.agents ?? []).map((c) => ({ ...c, icon: "agent" }))];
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
    `<label class="compose-l" for="compose-goal">First goal</label>` +
    input({ id: "compose-goal", label: "Goal", placeholder: "What should the agent do first?", multiline: true }) +
    `<div id="compose-files" class="cf-chips"></div>` +
    `<p id="compose-files-said" class="sr-only" aria-live="polite"></p>` +
    // The folder's tasks come and go as its name is typed: under the goal,
    // they never move it from under the pointer.
    `<div id="compose-task" class="compose-task" hidden></div>` +
    `<span id="compose-agents" class="compose-agents">${agentSwitch()}</span>` +
    `<div id="compose-bridges" class="compose-bridges">${bridgesMarkup()}</div>` +
    `<span id="compose-roles" class="compose-roles">${roleSwitch()}</span>` +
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
  if (!items.some((i) => i.id === composerAgent)) {
    composerAgent = "claude";
    redrawRoleSwitch();
  }
  return segmented({ id: "compose-agent", label: "Agent", items, active: composerAgent });
}

// "Role": none, or one of the registry's roles.
function roleSwitch(): string {
  if (composerRole && !composerRoles.some((r) => r.id === composerRole)) composerRole = "";
  const options = [{ value: "", label: "No role" }, ...composerRoles.map((r) => ({ value: r.id, label: r.name }))];
  return `<span class="compose-l">Role</span>` + select({ id: "compose-role", label: "Role", value: composerRole, options, size: "sm" });
}

// A role is for Claude Code and the agents over ACP; a shell and an agent
// program in a host's terminal start without one.
const takesRole = () => composerAgent !== "shell" && !composerAgent.startsWith("tui:");

function redrawRoleSwitch(): void {
  const box = document.getElementById("compose-roles");
  if (!box) return;
  box.hidden = !takesRole();
  const html = roleSwitch();
  if (box.dataset.drawn !== html) {
    box.innerHTML = html;
    box.dataset.drawn = html;
  }
}

function takeRoles(reg: { roles: Array<{ id: string; name: string }> }): void {
  composerRoles = reg.roles.map((r) => ({ id: r.id, name: r.name }));
  redrawRoleSwitch();
}

function loadComposerRoles(): void {
  if (hasBridge()) void rolesLoad().then(takeRoles, () => undefined);
}

// The agents over ACP installed here whose bridge is missing: each with
// "Needs setup", its set-up button and what its set-up says.
function bridgeAgents() {
  if (composerHost) return [];
  const acp = new Set(profiles.filter((p) => p.driver === "acp").map((p) => p.id));
  return (agentsAnswer()?.agents ?? []).filter((a) => acp.has(a.id) && a.installed && a.acp_ready === false);
}

export const BRIDGE_NEEDED = "Your agent needs its bridge before it can start here.";

function bridgesMarkup(): string {
  const rows = bridgeAgents().map((a) => {
    const b = bridgeRow(a);
    return (
      `<div class="compose-bridge" data-bridge-agent="${esc(a.id)}"><span class="compose-bridge-n">${esc(profileName(a.id) || a.name)}</span>` +
      badge({ label: "Needs setup", tone: "warn" }) +
      `<span class="compose-bridge-t">${esc(b.text)}</span>` +
      (b.canSetUp
        ? button({
            label: b.running ? "Setting up…" : "Set up",
            size: "sm",
            variant: "primary",
            loading: b.running,
            disabled: b.blocked,
            data: { "compose-setup": a.id },
          })
        : "") +
      `</div>`
    );
  });
  // Said while every agent over ACP installed here still waits for its set-up.
  const waits = rows.length > 0 && acpChoices(profiles, agentsAnswer()?.agents ?? []).length === 0;
  return (waits ? `<p class="compose-bridge-say">${esc(BRIDGE_NEEDED)}</p>` : "") + rows.join("");
}

function redrawBridges(): void {
  const box = document.getElementById("compose-bridges");
  if (!box) return;
  const html = bridgesMarkup();
  if (box.dataset.drawn !== html) {
    box.innerHTML = html;
    box.dataset.drawn = html;
  }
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
  redrawBridges();
}

// "Runs on": this computer and each host, shown once there are hosts.
function hostSwitch(): string {
  if (composerHost && !hosts.some((h) => h.alias === composerHost)) composerHost = null;
  if (!hosts.length) return "";
  const items = [{ id: "local", label: "This computer" }, ...hosts.map((h) => ({ id: h.alias, label: h.label || h.alias }))];
  return (
    `<span class="compose-l">Runs on</span>` + segmented({ id: "compose-host", label: "Runs on", items, active: composerHost ?? "local" })
  );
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

function composerError(text: string | null): void {
  const el = document.getElementById("compose-error");
  if (!el) return;
  el.hidden = !text;
  el.textContent = text ?? "";
}

// The folder the composer was opened for (a project's +), taken once.
let composerPreset: string | null = null;
// What the composer last filled in, so that a later fill leaves a folder
// the person typed alone; and the folder on this computer it was filled
// from, which names the project when two fit a folder on a host.
let composerFilled = "";
let composerLocal = "";
// The folder here the field showed before "Runs on" went to a host, and
// the folder it got there: back on this computer, a folder there left as
// it was gives that folder here again.
let leftHere: { here: string; there: string } | null = null;

// The folder of the place chosen with composerHost: the one filled in with
// it, or handed back by a picker that listed on it.
let placeFolder = "";

// Before the first session: the folder chosen here before a restart, with
// its computer, once the boot found it still there.
let welcomeFolder: { folder: string; host: string | null } | null = null;

// Before the first session, the folder chosen here is remembered with its
// computer, to be offered again after a restart.
function keepWelcomeFolder(folder: string): void {
  if (nav.onboarded) return;
  const cwd = folder.trim();
  const host = cwd ? (composerHost ?? "") : "";
  if (ws.state.welcomeCwd === cwd && ws.state.welcomeHost === host) return;
  ws.state.welcomeCwd = cwd;
  ws.state.welcomeHost = host;
  persist();
}

// At boot, while the person has not started a first session: the
// remembered folder is looked at, and filled in when it is there.
async function offerWelcomeFolder(): Promise<void> {
  const { welcomeCwd: folder, welcomeHost } = ws.state;
  if (nav.onboarded || !folder || !hasBridge()) return;
  const host = welcomeHost || null;
  const there = await listDir(folder, host).then(
    () => true,
    () => false,
  );
  if (!there || nav.onboarded) return;
  welcomeFolder = { folder, host };
  const field = document.getElementById("compose-folder") as HTMLInputElement | null;
  if (field && field.value === composerFilled) redrawComposer();
}

// Entering compose fills in the folder: the project it was opened for, else
// the selected session's (on its computer), else the newest recent one,
// else home (none while home is not known yet); it runs where that
// folder's project runs, else on the default computer.
function redrawComposer(): void {
  const field = document.getElementById("compose-folder") as HTMLInputElement | null;
  if (!field) return;
  const welcome = nav.onboarded ? null : welcomeFolder;
  const chosen = composerPreset ?? welcome?.folder ?? null;
  const selected = findRecord(nav.selected);
  // A session on a host gives its folder there, and the folder here it
  // came from when it moved there.
  const there = chosen === null && selected?.host ? { host: selected.host, folder: selected.rcwd ?? selected.cwd } : null;
  const here = () => defaultFolder(selected?.host ? null : selected?.cwd, ws.state.recentCwds, appInfo.home || ws.home);
  const folder = chosen ?? there?.folder ?? here();
  composerPreset = null;
  field.value = composerFilled = folder;
  composerLocal = there ? (selected!.cwd !== there.folder ? selected!.cwd : "") : folder;
  leftHere = null;
  composerError(null);
  drawComposeFiles();
  if (hasBridge()) void Promise.all([loadProfiles(), loadAgents()]).then(redrawAgentSwitch);
  loadComposerRoles();
  // Where it runs: the selected session's computer, else its project's,
  // else the default one.
  void loadHosts().then(() => {
    const known = (alias: string | null) => !alias || hosts.some((h) => h.alias === alias);
    const local = there && !known(there.host) ? here() : folder;
    let place: { host: string | null; folder: string };
    if (welcome?.folder === folder && known(welcome.host)) place = welcome;
    else if (there && known(there.host)) place = there;
    else {
      place = composerPlace(local, hostProjects(), hosts, defaultHost ? { host: defaultHost, recent: recentOn(defaultHost) } : null);
      if (place.host) leftHere = { here: local, there: place.folder };
    }
    composerHost = place.host;
    placeFolder = place.folder;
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
  return hostRecentFolders(
    ws.state.sessions,
    alias,
    hostProjects()
      .filter((p) => p.runsOn === alias && p.remoteRoot)
      .map((p) => p.remoteRoot!),
  );
}

// The folder picker under the folder field: on the chosen computer for the
// place's own folder, else on this one.
function browseFolders(field: HTMLInputElement): void {
  const home = appInfo.home || ws.home;
  const { path, host } = pickerStart(field.value, { host: composerHost, folder: placeFolder }, home);
  openFolderPicker({
    anchor: field,
    start: path,
    host,
    recent: host ? recentOn(host) : lastUsedHere(ws.state.sessions, recentConversationFolders()),
    home: host ? "" : home,
    onChoose: (folder) => {
      field.value = folder;
      if (host) placeFolder = folder;
      keepWelcomeFolder(folder);
      composerError(null);
      (document.getElementById("compose-goal") as HTMLTextAreaElement | null)?.focus();
    },
  });
}

// The field's folder, on the computer `from` (null: this one), as a
// folder of the computer `to`: the same project's folder there, else the
// folder used last there, else ~/src on a host and home here.
function folderFor(folder: string, from: string | null, to: string | null): string {
  const projects = hostProjects();
  const unchanged = from && leftHere?.there === folder ? leftHere.here : null;
  const here = from ? (unchanged ?? localFolderFor(folder, from, projects)) : folder;
  if (!to) return here || recentOn(null)[0] || appInfo.home || ws.home || folder;
  if (!from) leftHere = { here: folder, there: "" };
  const there = hostFolderFor(here ?? "", to, projects, recentOn(to));
  if (leftHere) leftHere.there = there;
  return there;
}

function chooseHost(alias: string | null): void {
  if (alias === composerHost) return;
  const from = composerHost;
  composerHost = alias;
  const field = document.getElementById("compose-folder") as HTMLInputElement | null;
  if (field) field.value = folderFor(field.value.trim(), from, alias);
  placeFolder = field?.value ?? "";
  if (alias && !probes.has(alias)) void probeHost(alias, false);
  suggestFolders(alias);
  composerError(null);
  redrawHostSwitch();
  if (field) keepWelcomeFolder(field.value);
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

// Another feature may take a start from the composer (a session on a task
// chosen there): it answers the refusal's sentence, "" when it started, and
// null when the composer starts as usual.
// It is told the agent chosen ("claude", "claude-chat", "acp:<id>",
// "tui:<id>" or "shell"), the place and the role chosen.
export const composerTakeover: {
  take:
    | null
    | ((o: {
        folder: string;
        goal: string;
        paths: string[];
        agent: string;
        host: string | null;
        role?: string;
        // For a session on a host: the files copied there for the session
        // of that id, or, when they did not get there, what holds the
        // person's words with them in that session's box.
        filesThere?: (id: string) => Promise<string[] | ((name: string) => void)>;
      }) => Promise<string | null>);
} = {
  take: null,
};

// The clone onto a host that a start there offers for a project missing
// there (the project menu's, lent when it installs): true once cloned and
// recorded as the project's folder on that host.
export const composerClone: { offer: null | ((root: string, alias: string) => Promise<boolean>) } = { offer: null };

// A session on a host starts in its project's folder there. Found, that
// folder becomes the project's folder on the host; missing, the person may
// clone the repository there first. Answers the folder to start in, or
// null when it does not start (the question said why; a failed clone says
// so itself).
async function projectFolderThere(host: string, folder: string): Promise<string | null> {
  const project = hostStartProject(folder, host, hostProjects(), composerLocal);
  if (!project) return folder;
  const label = hostLabelOf(host);
  const name = projects().find((p) => p.root === project.root)?.name ?? project.root;
  const found = await commands.remoteIsDir(host, project.folder).catch(() => null);
  if (found) {
    if (!project.recorded) {
      setProjectFolder(project.root, host, project.folder);
      toast(`“${name}” uses ${project.folder} on ${label}.`);
    }
    return folder;
  }
  const clone = `Clone onto ${label}…`;
  const chosen = await ask({
    title: `${name} is not on ${label}`,
    lines: [
      `There is no ${project.folder} on ${label}. Clone the repository there (with ${label}'s own git access), and the session starts in the clone.`,
    ],
    actions: [{ id: "clone", label: clone, primary: true }],
  });
  if (chosen === "clone" && composerClone.offer && (await composerClone.offer(project.root, host))) {
    const now = hostProjects().find((p) => p.root === project.root);
    if (now?.runsOn === host && now.remoteRoot) return now.remoteRoot.replace(/\/+$/, "") + folder.slice(project.folder.length);
  }
  return null;
}

let starting = false;

async function startFromComposer(): Promise<void> {
  if (starting) return;
  const folderField = document.getElementById("compose-folder") as HTMLInputElement;
  const goalField = document.getElementById("compose-goal") as HTMLTextAreaElement;
  const host = composerHost;
  // On this computer "~" is the home folder, as the sidebar writes it; a
  // host's folder goes as typed and its own shell reads the "~".
  const typed = folderField.value.trim();
  const folder = host ? typed : expandHome(typed, appInfo.home || ws.home) || appInfo.home || "/";
  const goal = goalField.value;
  // The checks below wait on answers: the new session is shown only if the
  // person did not move or type meanwhile.
  const intent = intents.intent();
  starting = true;
  composerError(null);
  try {
    const agent = composerAgent !== "shell";
    const stream = composerAgent === "claude-chat";
    const acpAgent = composerAgent.startsWith("acp:") ? composerAgent.slice(4) : null;
    const tuiAgent = host && composerAgent.startsWith("tui:") ? composerAgent.slice(4) : null;
    if (host && (stream || acpAgent))
      return composerError(
        `${AGENTS.find((a) => a.id === composerAgent)?.label ?? profileName(acpAgent ?? "")} runs on this computer only.`,
      );
    if (host && !folder) return composerError(`Name the folder on ${hostLabelOf(host)}.`);
    if (acpAgent) {
      const refusal = acpStartRefusal(
        profileName(acpAgent),
        agentsAnswer()?.agents.find((a) => a.id === acpAgent),
      );
      if (refusal) {
        composerError(refusal);
        return;
      }
    }
    // Files still on their way are waited for; a failed one stops the start.
    // The start takes the items as they stand now: one attached while its
    // checks run stays in the composer for the next start.
    const check = files.checkForSend(COMPOSE_FILES);
    if (check.kind === "wait") {
      composerError(waitingText(check.loading));
      void files.whenSettled(COMPOSE_FILES).then(() => {
        if (nav.view === "compose") void startFromComposer();
      });
      return;
    }
    if (check.kind === "refused") return composerError(check.text);
    if (composerTakeover.take) {
      const role = takesRole() && composerRole ? composerRole : undefined;
      const paths = check.paths;
      const filesThere =
        host && paths.length
          ? async (id: string) => {
              const copied = await filesToHost(host, id, paths, check.items);
              return Array.isArray(copied) ? copied : (name: string) => holdWithNotice(id, name, host, goal, copied.items);
            }
          : undefined;
      const taken = await composerTakeover.take({
        folder,
        goal,
        paths,
        agent: composerAgent,
        host,
        ...(role ? { role } : {}),
        ...(filesThere ? { filesThere } : {}),
      });
      if (taken !== null) {
        if (taken) composerError(taken);
        else {
          goalField.value = "";
          files.takeOut(COMPOSE_FILES, check.items);
          drawComposeFiles();
        }
        return;
      }
    }
    let there = folder;
    if (host) {
      const refusal = await hostStartRefusal(host, tuiAgent ? `tui:${tuiAgent}` : agent ? "claude" : "shell");
      if (refusal) return composerError(refusal);
      const found = await projectFolderThere(host, folder);
      if (found === null) return;
      there = found;
      if (!(await commands.remoteIsDir(host, there).catch(() => null)))
        return composerError(`${there} is not a folder on ${hostLabelOf(host)}, so the session was not started.`);
    }
    // The pool holds agent sessions; a plain shell opens anywhere.
    const placed = agent && !host ? await placeOnThisComputer(folder) : { folder: there };
    if ("refusal" in placed) {
      composerError(placed.refusal);
      return;
    }
    // A folder that is not there gets no session: the goal stays to start again.
    if (!host && !(await commands.isFolderHere(placed.folder)))
      return composerError(`${placed.folder} is not a folder on this computer, so the session was not started.`);
    await startComposed({
      host,
      folder: there,
      placed: placed.folder,
      goal,
      goalField,
      items: check.items,
      firstName: check.names[0],
      agent,
      stream,
      acpAgent,
      tuiAgent,
      intent,
    });
  } finally {
    starting = false;
  }
}

interface Composed {
  host: string | null;
  folder: string;
  placed: string;
  goal: string;
  goalField: HTMLTextAreaElement;
  items: ReturnType<typeof files.items>;
  firstName: string | undefined;
  agent: boolean;
  stream: boolean;
  acpAgent: string | null;
  tuiAgent: string | null;
  intent: Intent;
}

// The session the composer asked for, once every check passed: stored,
// given its first message and started.
async function startComposed(o: Composed): Promise<void> {
  const { host, folder, goal, agent, stream, acpAgent, tuiAgent } = o;
  const id = crypto.randomUUID();
  // A shell takes no first message: its files leave the composer unsent.
  let paths = agent ? o.items.map((x) => x.path) : [];
  const first = firstMessage(agent ? goal : "", paths, o.placed, messageWithFiles, o.firstName);
  const r: SessionRecord = {
    id,
    name: first.name,
    kind: agent ? "agent" : "shell",
    agent: acpAgent ?? tuiAgent ?? (agent ? "claude" : undefined),
    cwd: o.placed,
    claudeSessionId: agent && !acpAgent && !tuiAgent ? crypto.randomUUID() : undefined,
    stream: stream || undefined,
    acp: acpAgent ? true : undefined,
    host: host ?? undefined,
    rcwd: host ? o.placed : undefined,
    role: takesRole() && composerRole ? composerRole : undefined,
  };
  let prompt = first.prompt;
  if ((agent && goal.trim()) || o.items.length) viewOf(id).composerBack = { text: agent ? goal : "", items: o.items };
  files.takeOut(COMPOSE_FILES, o.items);
  drawComposeFiles();
  let heldBack: { text: string; items: ReturnType<typeof files.items> } | null = null;
  if (host && paths.length) {
    const copied = await filesToHost(host, id, paths, o.items);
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
  if (agent && prompt.trim()) setFirstGoal(id, prompt);
  if (acpAgent && paths.length) viewOf(id).firstFiles = paths;
  ws.state.sessions.push(stored(r));
  if (!host) ws.state.recentCwds = withRecent(ws.state.recentCwds, folder);
  ws.state.onboarded = true;
  nav.onboarded = true;
  persist();
  o.goalField.value = "";
  if (heldBack && agent) holdWithNotice(id, r.name, host!, heldBack.text, heldBack.items);
  // It starts in any case; the view goes to it only if nothing changed.
  const show = intents.mayMove(o.intent);
  if (isDriven(r)) {
    if (show) showAgentPane(id);
    void startDriven(r, false);
  } else {
    if (show) showAgentPane(null);
    ensureTerminal(r, true, undefined, !show);
  }
  if (show) selectSession(id);
}

// A session's first message whose files did not reach its host waits in
// the session's box.
function holdWithNotice(id: string, name: string, host: string, text: string, items: ReturnType<typeof files.items>): void {
  holdFirst(id, text, items);
  showToast(
    `The files did not reach ${host}, so ${name} got no first message. It waits in its box with the files, also after a restart: send it from there.`,
    { label: "Open", run: () => showSession(id) },
    { error: true },
  );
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
      const copied = await remoteAttach(
        host,
        id,
        checked.map((c) => c.file!.path),
      );
      if (copied.length !== paths.length) throw new Error("The computer did not take every file.");
      return copied;
    }
  } catch (e) {
    const error = withLead(`Did not reach ${host}`, rawErrorText(e));
    return { items: items.map((x) => ({ ...x, state: "error" as const, retry: true, error })) };
  }
  return {
    items: items.map((x, i) => {
      const c = checked[i];
      return c?.file
        ? { ...x, path: c.file.path }
        : { ...x, state: "error" as const, retry: false, error: c?.error ?? "The file could not be checked." };
    }),
  };
}

function mountComposer(view: HTMLElement): void {
  const steps = view.querySelector<HTMLElement>("#compose-steps");
  if (!steps) return;
  steps.innerHTML = composerMarkup();
  const form = view.querySelector<HTMLFormElement>("#compose-form")!;
  form.querySelector("#compose-folder")!.addEventListener("change", (ev) => keepWelcomeFolder((ev.target as HTMLInputElement).value));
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
      // The dialog browses this computer: a host's session starts it at home.
      const typed = (form.querySelector("#compose-folder") as HTMLInputElement).value.trim();
      const folder = expandHome(typed, appInfo.home || ws.home);
      pickFiles("Attach files", composerHost ? appInfo.home || undefined : folder || appInfo.home || undefined).then(
        attachToComposer,
        (e: unknown) => toast(withLead("Could not open the file picker", rawErrorText(e)), { error: true }),
      );
      return;
    }
    const setup = t.closest<HTMLButtonElement>("button[data-compose-setup]");
    if (setup) {
      if (!setup.disabled) void setUpBridge(setup.dataset.composeSetup!);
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
    redrawRoleSwitch();
    redrawBridges();
  });
  onAgentsChange(redrawAgentSwitch);
  onRolesSaved(takeRoles);
  form.addEventListener("ui-change", (ev) => {
    if ((ev.target as Element).closest?.("#compose-role")) composerRole = String((ev as CustomEvent<string>).detail ?? "");
  });
  form
    .querySelector("#compose-goal")!
    .addEventListener("paste", (ev) => void files.onPaste(COMPOSE_FILES, ev as ClipboardEvent, drawComposeFiles));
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

// The composer's view, and its fill when entered and once home is known.
export function installComposer(): void {
  registerView("compose", mountComposer);
  onEnterView("compose", redrawComposer);
  onHostProbed((alias) => {
    if (alias === composerHost) redrawAgentSwitch();
  });
  // The composer shown at start is filled once home and the recent folders
  // are known, unless the person typed a folder meanwhile.
  onBoot("restore", () => {
    const field = document.getElementById("compose-folder") as HTMLInputElement | null;
    if (field && field.value === composerFilled) redrawComposer();
    void offerWelcomeFolder();
  });
}
