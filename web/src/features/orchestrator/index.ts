// The Orchestrator in the page: her conversations (the sidebar's "New
// session" opens the main one), the executor of her and the agents' tool
// calls, the approval cards, the working-session budget with its start
// queue, and the orchestrator log that survives a restart. Each part is
// made in a module of its own and joined here.
import { actions, addOrchestratorMenuItems, onOpenSession } from "../../app/actions";
import { nav, requestRender } from "../../app/frame";
import { addSessionTitleSource, onBoot, onDemand, onRender } from "../../app/registry";
import { persist, scheduler, shortcuts, ws } from "../../app/state";
import { onEvent } from "../../core/events";
import { hasBridge } from "../../core/ipc";
import { queenRegistrationText } from "../../core/notify";
import { toast } from "../../ui/toast";
import { setAfterSignIn } from "../access/signin-view";
import { setAccountPart } from "../access/account-view";
import { addAgentsTabCard } from "../access/access_state";
import { onQueenModelChange } from "../access/models-view";
import { agentsAnswer } from "../access/agents-view";
import { providerOf } from "../agent_view/limits";
import { loadCloud, merged, projectStatus } from "../tasks/store";
import { projects as taskProjects } from "../tasks/view";
import { sessionOfTask } from "../tasks/cards";
import { reviewVerdict } from "../tasks/logic";
import type { PlanTask } from "./pacemaker";
import { currentPane } from "../agent_pane/view";
import { onSessionInput, setResumeRoom } from "../agent_view/view";
import { readMemoryForWake, setTeachPort } from "../knowledge";
import { setOrchestratorPort } from "../log";
import { setOrchestratorTell } from "../pipelines";
import { readLeadEvent } from "../pipelines/watcher";
import { setOrchestratorMoves } from "../remote_move";
import { hostLabelOf, probes } from "../sessions/hosts";
import { sessionLifecycle, sessionTip, sessionTools as sessionHead, setQueenBootSessions } from "../sessions/view";
import { setOrchestratorOpener } from "../tasks/ask";
import { currentTerminal, onTerminalEnded } from "../terminals/view";
import { ApprovalQueue } from "./approvals";
import * as commands from "./commands";
import { MAIN, QueenInbox } from "./conversations";
import { QueenToolExecutor, type ToolFn } from "./executor";
import { Episodes } from "./episodes";
import { frameMessage } from "./framing";
import { resumeHandovers } from "./handover_flow";
import { unbuiltToolAnswer } from "./logic";
import { logbook, movableConversations, noticeWhileAway, readShownNames, summaryContext } from "./page_ports";
import { answerCard, authority, cardBegun, cardOf, watchCardAnswers } from "./page_state";
import { rootReady } from "../project/roots";
import { installPacemaker } from "./pacemaker_page";
import { installQueueView } from "./queue_view";
import { loadQueenModel, queenLaunchModel } from "./queen_model";
import { drawQueenHead, mountQueenAgentRow, queenAgentCard } from "./queen_agent_view";
import { mountQueenSettings, queenSettingsCard } from "./settings_view";
import { mountLeadToken, refreshLeadToken } from "./lead_token_view";
import { mountQueenVault, refreshQueenVault } from "./vault_view";
import {
  acpMarks,
  beginAfresh,
  deliverToConversation,
  endQueenSession,
  letGoConversation,
  loadQueenProfiles,
  onPersonOpens,
  openConversation,
  openForTyping,
  pasteAndSubmit,
  noteQueenStartFailure,
  placeConversation,
  queenMoves,
  queenIdle,
  holdQueens,
  restartRunningConversations,
  queenProfiles,
  queenRunning,
  queenState,
  queenStateText,
  queenView,
  reopenConversation,
  sendModelToHosts,
} from "./queen_session";
import { queenFolder } from "./usage";
import { addStopHolder } from "../stop_gate/gate";
import {
  conversationOf,
  conversations,
  queenSessions,
  saveConversations,
  sessionOfConversation,
  startConversation,
  str,
  hex,
} from "./queen_store";
import { keptExisting } from "./budget";
import { stateLabelOf } from "./read_page";
import { steer, steerContext, usageMarkup } from "./queen_usage_view";
import { installHerChat } from "./her_chat";
import { installPointerMemory } from "./pointer_memory";
import { installSchedule } from "./schedule_page";
import { queenSessionTools } from "./session_tools_port";
import { makeStarts, type Starts } from "./start_pump";
import { actionSummary } from "./summary";
import type { ToolWiring } from "./tool_table";
import { drawApprovalCard, drawQueenRows, approvalKeys } from "./view";
import { installWorkingCard } from "./working_card";

const toolTable = onDemand(() => import("./tool_table"));

// Rules the person teaches her from the Memory card go into her session:
// typed into her terminal, or as her next prompt on an ACP agent.
function installTeaching(): void {
  setTeachPort({
    running: (id) => {
      const s = queenSessions().find((x) => x.id === id);
      return !!s && queenState(s) === "running";
    },
    send: (id, text) => {
      const s = queenSessions().find((x) => x.id === id);
      return s?.acp === true ? deliverToConversation(str(s.conv) || MAIN, text) : pasteAndSubmit(id, text);
    },
    shortcut: () => shortcuts.kbd("queen"),
  });
}

// A tool's arguments as the executor takes them: an object, else none.
// The orchestrator log that the workspace store held before it had a file
// of its own (kept there as stored), as text.
function workspaceLogCopy(): string {
  const copy = ws.state.carried.orchestrator;
  return typeof copy === "string" ? copy : copy && typeof copy === "object" ? JSON.stringify(copy) : "";
}

function objectArgs(args: unknown): Record<string, unknown> {
  return args && typeof args === "object" ? (args as Record<string, unknown>) : {};
}

export function install(): void {
  onTerminalEnded(noteQueenStartFailure);
  // A team stop holds her sessions with the others.
  addStopHolder(holdQueens);
  // Her registration with the companion tool failed or is refused: a
  // notice that names the host by its label.
  onEvent("queen-registration", (reg) => {
    const text = queenRegistrationText(reg.host && reg.host !== "local" ? { ...reg, host: hostLabelOf(reg.host) } : reg);
    if (text) toast(text);
  });
  installTeaching();
  installWorkingCard();
  installHerChat();
  // Her token and vault on the Account tab, her agent on the Agents tab.
  setAccountPart("lead", { mount: mountLeadToken, opened: () => void refreshLeadToken() });
  setAccountPart("vault", { mount: mountQueenVault, opened: () => void refreshQueenVault() });
  addAgentsTabCard(queenAgentCard);
  onQueenModelChange((model) => void sendModelToHosts(queenLaunchModel(model)));
  addAgentsTabCard(queenSettingsCard);
  mountQueenSettings({ restartRunning: () => void restartRunningConversations() });
  setOrchestratorMoves({
    conversations: movableConversations,
    sessions: queenMoves.sessions,
    folder: queenFolder,
    placeConversation,
    stop: queenMoves.stop,
    end: queenMoves.end,
    start: queenMoves.start,
  });
  const approvals = new ApprovalQueue(() => drawApprovalCard(approvals));
  approvalKeys(approvals);
  const episodes = installEpisodes();
  const inbox = new QueenInbox({
    now: () => Date.now(),
    open: () => conversations().filter((c) => !c.archived),
    deliver: (conv, text) => episodes.deliver(conv, text),
    schedule: (fn, ms) => void setTimeout(fn, ms),
    save: (digests) => {
      ws.state.carried.queenDigest = digests;
      persist();
    },
  });
  onBoot("sessions", () => inbox.restore(ws.state.carried.queenDigest));
  onSessionInput((id) => inbox.forgetSession(id));
  watchCardAnswers();
  setOrchestratorPort({
    remind: (text) => void inbox.wake(MAIN, text, "reminder"),
    card: cardOf,
    answer: (id, questions, picks) =>
      answerCard(
        id,
        questions,
        picks.map((p) => ({ picks: [p], other: null })),
      ),
    tell: tellSession,
    begun: cardBegun,
  });
  // The pipelines watcher's news for her.
  setOrchestratorTell((text) => inbox.wake(MAIN, text, "message"), tellSession, stateLabelOf);
  const starts = makeStarts(inbox);
  const sessionTools = queenSessionTools(starts);
  starts.sessionTools = sessionTools;
  setResumeRoom(starts.room);
  const saveQueue = starts.saveQueue;
  const queueView = installQueueView({
    queue: starts.queue,
    save: () => {
      starts.saveQueue();
      void starts.pump();
    },
    conversations: () =>
      conversations()
        .filter((c) => !c.archived)
        .map((c) => ({ id: c.id, title: c.title })),
    now: () => Date.now(),
  });
  // Every change of the queue shows in its view.
  starts.saveQueue = () => {
    saveQueue();
    queueView.redraw();
  };
  const convPort = { list: conversations, save: saveConversations, now: () => Date.now(), hex8: () => hex(4), inbox };
  const pointAt: { memory: { key: string; at: number } | null } = { memory: null };
  installPointerMemory(pointAt);
  const pacemaker = installPacemaker({
    projects: () =>
      taskProjects().map((p) => {
        const shared = projectStatus(p)?.project?.shared;
        return { name: p.name, root: p.root, shared: typeof shared === "boolean" ? shared : null, tasksKnown: merged(p)?.ok === true };
      }),
    tasks: planTasks,
    refresh: (named) => {
      const wanted = (p: { name: string; root: string }) =>
        !named.length || named.some((n) => [p.name, p.root].some((x) => x.trim().toLowerCase() === n.trim().toLowerCase()));
      for (const p of taskProjects().filter(wanted)) void loadCloud(p, true).catch(() => undefined);
    },
    conversation: (conv) => conversations().find((c) => c.id === conv),
    providers: () => (agentsAnswer()?.agents ?? []).filter((a) => a.installed).map((a) => providerOf(undefined, a.id)),
    compacting: (conv) => steer.compacting(conv),
    conversations: () =>
      conversations()
        .filter((c) => !c.archived)
        .map((c) => ({ id: c.id, title: c.title })),
    queenSession: sessionOfConversation,
    gate: starts.gate,
    queue: starts.queue,
    total: () => starts.settings().total,
    inbox,
    logbook,
  });
  const reminders = installSchedule({ authority, inbox, conversations, conversationOf, pointAt, onChanged: requestRender });
  const wiring: ToolWiring = { starts, inbox, approvals, sessionTools, pointAt, pacemaker, reminders, convPort };
  // Her tools' table loads with the first call that needs it: a tool call
  // or a queued start.
  const tools: Record<string, ToolFn> = {};
  let made: Promise<void> | null = null;
  const toolsReady = (): Promise<void> =>
    (made ??= toolTable.load().then(
      (m) => {
        Object.assign(tools, m.toolTable(wiring));
        starts.tools = tools;
      },
      (e: unknown) => {
        made = null;
        throw e;
      },
    ));
  const pumpNow = starts.pump;
  starts.pump = () =>
    toolsReady().then(pumpNow, (e: unknown) => {
      console.error("the Orchestrator's tools did not load", e);
    });
  listenForTools(wiring, tools, toolsReady);
  installOpeners();
  installQueenRows();
  sessionHead.addHeadControl(usageMarkup);
  mountQueenAgentRow({ profiles: () => loadQueenProfiles().then(() => queenProfiles), redraw: requestRender });
  // After a restart her default conversation starts first, the others when
  // their keepers still run (each attaches to it), in the background; the
  // rest wait until they are opened or sent to.
  setQueenBootSessions(() =>
    queenSessions().map((s) => {
      const conv = str(s.conv) || MAIN;
      return { id: str(s.id), host: !!str(s.host), main: conv === MAIN, start: () => void booted.then(() => openConversation(conv, true)) };
    }),
  );
  onBoot("sessions", () => boot(starts, inbox, pacemaker, reminders));
}

// Settles once her log and queue are back, when her sessions may start.
let bootReady: () => void = () => undefined;
const booted = new Promise<void>((done) => (bootReady = done));

// Her updates as episodic wakes while "Start each update fresh" is on: the
// episodes outlive a reload in the workspace, and are looked at every 15 s.
function installEpisodes(): Episodes {
  const episodes = new Episodes({
    now: () => Date.now(),
    on: () => ws.state.queenEpisodic !== false,
    running: queenRunning,
    idle: queenIdle,
    freshStart: beginAfresh,
    memory: (conv) => {
      const s = sessionOfConversation(conv);
      const host = str(s?.host) || null;
      // On a host: her folder there, else the one that host's check found.
      const orch = host ? probes.get(host)?.orch : null;
      const cwd = host ? str(s?.rcwd) || (orch ? `~/${orch}` : null) : null;
      return readMemoryForWake({ host, cwd, conv });
    },
    deliver: deliverToConversation,
    close: (conv) => endQueenSession(conv, true),
    save: (list) => {
      ws.state.carried.queenEpisodes = list;
      persist();
    },
    log: (line) => console.warn(`orchestrator: ${line}`),
  });
  onPersonOpens((conv) => episodes.personOpened(conv));
  onBoot("sessions", () => {
    episodes.load(ws.state.carried.queenEpisodes);
    if (hasBridge()) setInterval(() => episodes.check(), 15_000);
  });
  return episodes;
}

// The executor of her and the agents' tool calls, fed by the core's events.
function listenForTools(w: ToolWiring, tools: Record<string, ToolFn>, ready: () => Promise<void>): void {
  const { approvals } = w;
  const executor: QueenToolExecutor = new QueenToolExecutor({
    reply: (id, result, error) => commands.queenReply(id, result, error),
    state: authority,
    rootReady,
    askAgents: () => ws.state.askAgents === true,
    queenConversationOf: conversationOf,
    askApproval: async (tool, args, who, reason) => {
      await readShownNames().catch(() => undefined);
      const s = actionSummary(tool, args, summaryContext());
      // The person is elsewhere: the desktop tells them who waits.
      noticeWhileAway(`${who} asks for your approval`, s.title);
      return approvals.ask({ who, title: s.title, detail: s.detail, ...(reason ? { reason } : {}) });
    },
    logbook,
    tools,
    ready,
    // Asked for first where the rules say so, then answered as not built.
    unbuilt: (tool) => () => Promise.reject(new Error(unbuiltToolAnswer({ id: 0, tool })!.error)),
    summary: summaryContext(),
    leadWindowMs: () => ws.state.queenBatchMin * 60000,
    isPipelineEvent: (text) => readLeadEvent(text) !== null,
  });
  onEvent("queen-tool", (p) => {
    if (!p.tool) {
      const answer = unbuiltToolAnswer(p);
      if (answer) void commands.queenReply(answer.id, null, answer.error).catch(() => undefined);
      return;
    }
    const { ws_session, caller, ...rest } = p;
    void executor.call({ ...rest, ws_session: ws_session ?? undefined, caller: caller ?? undefined, args: objectArgs(p.args) });
  });
  onEvent("queen-permit", (p) => void executor.permit(p));
}

// The ways to her conversations: after a sign-in, from a task, the "New
// session" button with its keys and palette entry, Ctrl+G her
// conversation used last, and her rows in the sidebar.
function installOpeners(): void {
  // Signed in to an agent while watching: her conversation comes next.
  setAfterSignIn(() => openConversation(MAIN, false));
  const lastUsed = () => conversations().find((c) => c.id === ws.state.lastConv && !c.archived)?.id ?? MAIN;
  setOrchestratorOpener((s) => openForTyping(s ? str(s.conv) || MAIN : lastUsed()));
  actions.newSession = () => void openConversation(startConversation(), false);
  actions.openOrchestrator = () => void openConversation(lastUsed(), false);
  onOpenSession((id) => {
    const s = queenSessions().find((x) => x.id === id);
    if (!s) return false;
    openConversation(str(s.conv) || MAIN, false);
    return true;
  });
  document.addEventListener(
    "click",
    (ev) => {
      const target = ev.target as Element;
      if (target.closest("#side-new")) {
        ev.preventDefault();
        ev.stopPropagation();
        actions.newSession();
        return;
      }
      const remove = target.closest<HTMLElement>('#side-queen [id^="queen-remove-"]');
      if (remove) {
        letGoConversation(remove.id.slice("queen-remove-".length), "remove");
        return;
      }
      const ended = target.closest<HTMLElement>("#side-queen [data-queen-ended]");
      if (ended?.dataset.queenEnded) {
        reopenConversation(ended.dataset.queenEnded);
        return;
      }
      const row = target.closest<HTMLElement>("[data-queen-session]");
      if (row) {
        const s = queenSessions().find((x) => x.id === row.dataset.queenSession);
        if (s) openConversation(str(s.conv) || MAIN, false);
      }
    },
    true,
  );
  // Her conversation's menu in the sidebar: start it afresh, end it (kept
  // under Ended) or remove it; the main conversation is only started afresh.
  addOrchestratorMenuItems((sessionId) => {
    const conv = conversationOf(sessionId);
    if (!conv) return [];
    const fresh = { label: "Start afresh", run: () => letGoConversation(conv, "fresh") };
    if (conv === MAIN) return [fresh];
    return [
      fresh,
      { label: "End conversation", run: () => letGoConversation(conv, "end") },
      { label: "Remove conversation", run: () => letGoConversation(conv, "remove") },
    ];
  });
}

// Her rows in the sidebar and her head over her terminal or chat, drawn
// on every render; her ACP agent's events stand in for her transcript's
// stamps.
function installQueenRows(): void {
  // Her session in the window title: her name, no project, and the
  // tooltip of a session with her folder (here, or on her host).
  let folder = "";
  if (hasBridge()) void queenFolder().then((f) => (folder = f));
  addSessionTitleSource((id) => {
    const s = queenSessions().find((x) => x.id === id);
    if (!s) return null;
    const name = str(s.name) || "Orchestrator";
    const host = str(s.host);
    const where = host ? [host, str(s.rcwd)].filter(Boolean).join(": ") : folder;
    return { title: name, project: null, tip: sessionTip({ id, name, state: queenStateText(s), folder: where }) };
  });
  onRender(() => {
    drawQueenRows(
      conversations()
        .filter((c) => !c.archived)
        .map((c) => {
          const s = sessionOfConversation(c.id);
          const id = s ? str(s.id) : "";
          const shownHere = s?.acp === true ? currentPane() === id : !currentPane() && currentTerminal() === id;
          return { id, title: c.title, sub: s ? queenStateText(s) : "Orchestrator", selected: !!id && shownHere };
        })
        .filter((r) => r.id),
      conversations()
        .filter((c) => c.archived)
        .map((c) => ({ conv: c.id, title: c.title })),
    );
    // Her head over her terminal or chat: her name and usage.
    const shownId = nav.view === "session" ? (currentPane() ?? currentTerminal()) : null;
    const her = shownId ? queenSessions().find((x) => x.id === shownId) : undefined;
    drawQueenHead(her ? { name: str(her.name), usage: usageMarkup(str(her.id)) } : null);
  });
  onEvent("agent-event", (p) => {
    const s = queenSessions().find((x) => x.id === p.ws_session && x.acp === true);
    if (s) acpMarks.event(str(s.conv) || MAIN, p.event, new Date().toISOString());
  });
}

// At boot: the stored queue and log first, then hand-overs that waited,
// her usage every minute, her reminders and pacemaker, and the queue
// pumped every 10 s.
async function boot(starts: Starts, inbox: QueenInbox, pacemaker: { start(): void }, reminders: { start(): Promise<void> }): Promise<void> {
  if (!hasBridge()) return;
  const { queue, log } = starts;
  queue.load(ws.state.carried.startQueue);
  try {
    await commands
      .orchestratorLoad()
      // An empty file: the copy the workspace kept, if any.
      .then((text) => log.load(text.trim() ? text : workspaceLogCopy()))
      .catch(() => log.load(""));
  } finally {
    // Starts and messages that came meanwhile go on now.
    starts.logLoaded();
  }
  // Hand-overs to new sessions that had not started before the reload.
  resumeHandovers(Date.now());
  // The upkeep of each live conversation, one round at a time.
  scheduler.every("queen-hygiene", 60_000, () => steerContext(inbox), { hidden: "run" });
  void steerContext(inbox);
  void loadQueenModel();
  void loadQueenProfiles();
  void reminders.start();
  const carried = keptExisting(
    ws.state.carried.pacemaker,
    ws.state.stored,
    conversations().map((c) => str(c.id)),
  );
  if (carried) {
    ws.state.carried.pacemaker = carried;
    persist();
  }
  pacemaker.start();
  void commands.queenSweepConversationConfigs(queenSessions().map((s) => str(s.id))).catch(() => undefined);
  for (const s of queenSessions()) queenView(str(s.id)).begun = true;
  // Her restored sessions start in the restart's sequence from now on.
  bootReady();
  setInterval(() => {
    if (queue.entries.length) void starts.pump();
  }, 10_000);
  if (queue.entries.length) void starts.pump();
}

// The plan items of the pacemaker: the tasks of every project whose list
// is known, each live while an agent works on it (the board says so) or a
// session of this app is on it; null while no list is known. A result this
// computer submitted ("mine") is for a reviewer elsewhere.
function planTasks(): PlanTask[] | null {
  const out: PlanTask[] = [];
  let known = false;
  for (const p of taskProjects()) {
    const list = merged(p);
    if (!list?.ok) continue;
    known = true;
    for (const t of list.tasks) {
      if (!["proposed", "open", "claimed", "submitted"].includes(t.state)) continue;
      const on = sessionOfTask(p, t.number);
      const updated = typeof t.updated === "string" ? Date.parse(t.updated) : typeof t.updated === "number" ? t.updated : 0;
      const verdict = reviewVerdict(t);
      out.push({
        project: p.name,
        root: p.root,
        number: t.no,
        title: str(t.title),
        state: t.state as PlanTask["state"],
        live: t.running === true || (!!on && on.state !== "ended"),
        ...(t.state === "submitted" && t.mine === true ? { authoredHere: true } : {}),
        labels: Array.isArray(t.labels) ? (t.labels as unknown[]).filter((l): l is string => typeof l === "string") : [],
        ...(str(t.priority) ? { priority: str(t.priority) } : {}),
        updated: Number.isFinite(updated) ? updated : 0,
        ...(verdict ? { verdict } : {}),
      });
    }
  }
  return known ? out : null;
}

// A text for a session from the app, sent the way the person sends a
// message: a prompt to a chat session, else pasted into its terminal
// (through tmux on a host). A session gone or ended cannot take it, and
// saying it was told would be untrue.
async function tellSession(id: string, app: string, text: string): Promise<void> {
  const s = sessionLifecycle.live().find((x) => x.id === id);
  if (!s) throw new Error("The session is no longer open.");
  if (s.activity === "ended") throw new Error("The session has ended.");
  await sessionLifecycle.sendAsTyped(id, frameMessage({ kind: "app", app }, text, false));
}
