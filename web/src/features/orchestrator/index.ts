// The Orchestrator in the page: her conversations (the sidebar's "New
// session" opens the main one), the executor of her and the agents' tool
// calls, the approval cards, the working-session budget with its start
// queue, and the orchestrator log that survives a restart.
import { actions, onOpenSession } from "../../app/actions";
import { spawnSession } from "../../core/commands";
import { appInfo, nav, requestRender, selectSession } from "../../app/frame";
import { keyHooks } from "../../app/keys";
import { onBoot, onRender } from "../../app/registry";
import { persist, ws } from "../../app/state";
import { onEvent } from "../../core/events";
import { hasBridge } from "../../core/ipc";
import { clearSignInFailure, orchestratorSignedOut, showSignInFailure } from "../access/signin-failure";
import { startFailureOf } from "../access/signin-logic";
import { setAfterSignIn } from "../access/signin-view";
import { setAccountPart } from "../access/account-view";
import { setAgentsTabCard } from "../access/view";
import { queenStartRefusal } from "../access/models-view";
import { agentView } from "../agent_view/view";
import { agentRespond } from "../agent_view/commands";
import { answersText, type Pending } from "../agent_view/logic";
import { conversationPendingAsk } from "../conversation/view";
import { answerText, cardQuestionsOf, type CardAnswer, type CardQuestion } from "./card_answers";
import { sessionLifecycle, sessionMoves } from "../sessions/view";
import { currentTerminal, openTerminal, showTerminal, terminalState, typeInto } from "../terminals/view";
import { ApprovalQueue } from "./approvals";
import type { AuthorityState, KnownProject, SessionFacts } from "./authority";
import { BudgetRefusal, OrchestratorLog, StartGate, StartQueue, ageText, normaliseSettings, type QueuedStart } from "./budget";
import * as commands from "./commands";
import { type Conversation, MAIN, QueenInbox, cleanTitle, conversationMessage, conversationStart } from "./conversations";
import { type QueenToolCall, QueenToolExecutor, type ToolFn } from "./executor";
import { type LiveSession, type Placed, type RoleInfo, checkWorker, logContext, makeSessionTools } from "./tools";
import { OLD_ROLE_IDS } from "./roles_tool";
import { actionSummary } from "./summary";
import { drawApprovalCard, drawQueenRows, approvalKeys } from "./view";
import { unbuiltToolAnswer } from "./logic";
import { knowledgeTools } from "../knowledge";
import { docsTools } from "../docs";
import { intelTools } from "../intel";
import { makeReadTools } from "./read_tools";
import { resolveProject, taskTools } from "../tasks/tools";
import { countUnverifiedDrop, offerLeadEvent, pipelineTools } from "../pipelines";
import { readLeadEvent } from "../pipelines/watcher";
import { moveEverythingFor, setMovableConversations } from "../remote_move";
import { loadCloud, projectStatus, sameAccount, store as taskStore } from "../tasks/store";
import { busTools } from "../bus";
import { historyTools, setOrchestratorPort } from "../log";
import { frameMessage } from "./framing";
import { folderByName, matchName } from "../lookup/names";
import { makeResumeTool } from "./resume";
import { rolesAnswer } from "./roles_tool";
import { makeSetRoleTool } from "./set_role";
import { resumeHandovers, taskNumber as taskOf } from "./handover_flow";
import { budgetedTaskStart } from "./task_start";
import { findAgent } from "./authority";
import { findClosedConversation, sessionConversationPlace, sessionTools as sessionHead } from "../sessions/view";
import { sessionProject } from "./authority";
import { installPointerMemory, makeReadAdapter } from "./read_page";
import { installSchedule } from "./schedule_page";
import { installPacemaker } from "./pacemaker_page";
import { type FolderRecords, makeFolderTools } from "./folders";
import { STATE_LABELS } from "./read_page";
import { ask, sendDesktopNotice, showToast, toast } from "../../ui/toast";
import { makeBudgetTool } from "./budget_tool";
import { installPlanTool } from "./plan_page";
import { inQuietHours, quietSetting } from "./schedule";
import { loadQueenModel, queenLaunchModel } from "./queen_model";
import { QueenUsage, withQueenUsage, type UsagePlace } from "./usage";
import { planPhaseFolder } from "./plan_folder";
import { noHostFolderRefusal, placeStart } from "./placement";
import { composerPlace, projectFolderOn, type HostProject } from "../sessions/logic";
import { macPoolFolder, remoteHosts } from "../sessions/commands";
import { merged } from "../tasks/store";
import { setOrchestratorOpener } from "../tasks/ask";
import { AcpMarks, ContextSteer, compactStep, usageLine } from "./context_steer";
import { CLAUDE, chosenAgent, profilesOf, sessionForAgent, type QueenProfile } from "./queen_agent";
import { drawQueenHead, mountQueenAgentRow, queenAgentCard } from "./queen_agent_view";
import { mountLeadToken, refreshLeadToken } from "./lead_token_view";
import { mountQueenVault, refreshQueenVault } from "./vault_view";
import { currentPane, paneFailed, paneState, resetPane, showAgentPane } from "../agent_pane/view";
import { agentPrompt } from "../agent_view/commands";
import { agentsAnswer, loadAgents } from "../access/agents-view";
import { acpStartRefusal } from "../sessions/logic";
import { errorText, rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";

type Obj = Record<string, unknown>;

const str = (v: unknown) => (typeof v === "string" ? v : "");
const hex = (n: number) => Array.from(crypto.getRandomValues(new Uint8Array(n)), (b) => b.toString(16).padStart(2, "0")).join("");

// ------------------------------------------------------------------ conversations

function conversations(): Conversation[] {
  const list = (ws.state.queenConvs ?? []) as unknown as Conversation[];
  return list.filter((c) => c && typeof c.id === "string");
}

function saveConversations(list: Conversation[]): void {
  ws.state.queenConvs = list as unknown as Obj[];
  persist();
  requestRender();
}

function ensureMain(): Conversation {
  const list = conversations();
  let main = list.find((c) => c.id === MAIN);
  if (!main) {
    const now = Date.now();
    main = { id: MAIN, title: "General", named: "queen", created: now, used: now };
    saveConversations([main, ...list]);
  }
  return main;
}

function queenSessions(): Obj[] {
  return ws.state.sessions.filter((s) => s.queen === true);
}

function sessionOfConversation(conv: string): Obj | null {
  return queenSessions().find((s) => (str(s.conv) || MAIN) === conv) ?? null;
}

function conversationOf(session: string | undefined): string | null {
  if (!session) return null;
  const s = queenSessions().find((x) => x.id === session);
  return s ? str(s.conv) || MAIN : null;
}

function titleOf(conv: string): string {
  return conversations().find((c) => c.id === conv)?.title || conv;
}

const begunQueens = new Set<string>();

// Her context, kept in bounds by asking for her hand-off and compacting.
const steer = new ContextSteer(() => Date.now());

// What her ACP agent's events tell in place of transcript stamps.
const acpMarks = new AcpMarks();
// Why her conversation was not compacted, while that holds.
const noCompact = new Map<string, string>();

// "/compact" typed into her terminal, as the person would; to an ACP agent
// it goes as a prompt, when the agent offers it.
async function compactConversation(conv: string): Promise<void> {
  const s = sessionOfConversation(conv);
  if (!s) return;
  const id = str(s.id);
  const step = compactStep(s.acp === true ? { terminal: false, name: profileName(str(s.agent)), commands: acpMarks.commandsOf(conv) } : { terminal: true });
  if (step.kind === "cannot") {
    noCompact.set(conv, step.why);
    return;
  }
  noCompact.delete(conv);
  if (step.kind === "prompt") {
    acpMarks.compacting(conv);
    await agentPrompt(id, step.text);
    return;
  }
  await sessionLifecycle.type(id, "/compact");
  await new Promise((done) => setTimeout(done, 120));
  await sessionLifecycle.type(id, "\r");
}

// Her usage under her session's head: the short line, the rest as its title.
function usageMarkup(id: string): string {
  const s = ws.state.sessions.find((x) => x.id === id);
  if (s?.queen !== true) return "";
  const conv = str(s.conv) || MAIN;
  const why = steer.compacting(conv) ? noCompact.get(conv) : undefined;
  const line = usageLine(queenUsage.of(conv), stampsOf(s), why ? null : steer.compacting(conv) ? "compacting" : steer.asked(conv) ? "asked" : null);
  if (!line) return "";
  const note = why ? ` <span class="queen-usage-note">${esc(why)}</span>` : "";
  return `<span class="queen-usage" title="${esc(line.title)}"><span${line.high ? ' class="is-high"' : ""}>${esc(line.text)}</span>${note}</span>`;
}

// Her stamps: from her transcript, or on an ACP agent from its events.
function stampsOf(s: Obj): ReturnType<QueenUsage["stamps"]> {
  const conv = str(s.conv) || MAIN;
  return s.acp === true ? acpMarks.stamps(conv) : queenUsage.stamps(conv);
}

// The agent profiles, read once: names, resume and who can run her.
let queenProfiles: QueenProfile[] = [];
let profilesRead: Promise<void> | null = null;
function loadQueenProfiles(): Promise<void> {
  profilesRead ??= commands.agentProfiles().then(
    (list) => void (queenProfiles = profilesOf(list)),
    () => void (profilesRead = null),
  );
  return profilesRead;
}
function profileName(agent: string): string {
  return queenProfiles.find((p) => p.id === agent)?.name ?? (agent ? agent.charAt(0).toUpperCase() + agent.slice(1) : "Her agent");
}

// Where each open conversation's transcripts lie, for her usage figures.
const queenUsage = new QueenUsage();
function queenUsagePlaces(): Array<UsagePlace & { title: string }> {
  return conversations()
    .filter((c) => !c.archived)
    .map((c) => {
      const s = sessionOfConversation(c.id);
      const episodes = (c as unknown as Obj).episodes;
      return {
        conv: c.id,
        title: c.title,
        agent: str(s?.agent) || "claude",
        cwd: str(s?.host) ? str(s?.rcwd) : "",
        ...(str(s?.host) ? { host: str(s?.host) } : {}),
        ...(s?.acp === true ? { acp: true, present: str(s.id) } : str(s?.claudeSessionId) ? { present: str(s?.claudeSessionId) } : {}),
        earlier: Array.isArray(episodes) ? episodes.filter((e): e is string => typeof e === "string" && !!e) : [],
      };
    });
}

// Her conversation's stored session, made when missing; one that does not
// run takes the agent chosen for her now.
function queenRecord(conv: string): Obj {
  const c = conv === MAIN ? ensureMain() : conversations().find((x) => x.id === conv);
  const title = c?.title ?? "General";
  let s = sessionOfConversation(conv);
  if (!s) {
    s = { id: crypto.randomUUID(), name: `Orchestrator · ${title}`, kind: "agent", agent: CLAUDE, cwd: "", queen: true, conv, claudeSessionId: crypto.randomUUID() };
    ws.state.sessions.push(s);
    persist();
  }
  if (queenRuns(s)) return s;
  const agent = chosenAgent(ws.state.queenAgent);
  const was = str(s.agent) || CLAUDE;
  if (was === agent && (agent === CLAUDE) !== (s.acp === true)) return s;
  const id = str(s.id);
  // Another agent begins a conversation of its own: a Claude conversation
  // that ran is kept among her earlier ones, and Claude Code starts afresh.
  const held = conversations().find((x) => x.id === conv) as unknown as Obj | undefined;
  if (was === CLAUDE && begunQueens.has(id) && str(s.claudeSessionId) && held) {
    const earlier = Array.isArray(held.episodes) ? (held.episodes as unknown[]) : [];
    if (!earlier.includes(s.claudeSessionId)) held.episodes = [...earlier, str(s.claudeSessionId)];
  }
  const next = sessionForAgent(was === agent ? s : { ...s, claudeSessionId: "" }, agent, () => crypto.randomUUID());
  begunQueens.delete(id);
  acpMarks.forget(conv);
  ws.state.sessions[ws.state.sessions.indexOf(s)] = next;
  persist();
  return next;
}

const acpStarting = new Set<string>();

function queenState(s: Obj): "starting" | "running" | "ended" | null {
  const id = str(s.id);
  if (s.acp !== true) return terminalState(id);
  if (acpStarting.has(id)) return "starting";
  const p = paneState(id);
  return p ? (p.ended ? "ended" : "running") : null;
}

function queenRuns(s: Obj): boolean {
  const state = queenState(s);
  return state === "running" || state === "starting";
}

// Her start on an ACP agent, with a first message when one waits; her
// conversation shows in the chat.
async function startAcpQueen(s: Obj, prompt: string | null): Promise<void> {
  const id = str(s.id);
  const agent = str(s.agent);
  if (acpStarting.has(id)) return;
  acpStarting.add(id);
  resetPane(id, agent, "acp");
  requestRender();
  await loadQueenProfiles();
  const name = profileName(agent);
  try {
    clearSignInFailure(id);
    if ((await orchestratorSignedOut(agent)) === "signed_out") {
      showSignInFailure(id, { kind: "signin", agent, name, queen: true });
      throw new Error("Sign-in to the model failed");
    }
    await loadAgents();
    const notReady = acpStartRefusal(name, agentsAnswer()?.agents.find((a) => a.id === agent));
    if (notReady) throw new Error(notReady);
    const canResume = queenProfiles.find((p) => p.id === agent)?.resume === true;
    const started = await commands.queenAgentStart({
      id,
      agent,
      resumeId: canResume && str(s.agentSessionId) ? str(s.agentSessionId) : null,
      prompt,
      queenAsk: ws.state.askAgents === true,
    });
    begunQueens.add(id);
    const rec = ws.state.sessions.find((x) => x.id === id);
    if (rec && typeof started?.agent_session_id === "string" && started.agent_session_id !== rec.agentSessionId) {
      rec.agentSessionId = started.agent_session_id;
      persist();
    }
  } catch (e) {
    paneFailed(id, `The Orchestrator could not start on ${name}: ${errorText(e)}`);
    const signIn = startFailureOf(rawErrorText(e), agent, name, true);
    if (signIn) showSignInFailure(id, signIn);
    throw e;
  } finally {
    acpStarting.delete(id);
    requestRender();
  }
}

// The conversation the person opened last is the one Ctrl+G opens.
function markUsed(conv: string): void {
  if (ws.state.lastConv === conv) return;
  ws.state.lastConv = conv;
  persist();
}

// Her conversation's session, made and started when it does not run; in
// the background it opens behind the shown terminal or chat.
function openConversation(conv: string, background: boolean): string {
  if (!background) markUsed(conv);
  const s = queenRecord(conv);
  const id = str(s.id);
  if (s.acp === true) {
    if (!queenRuns(s)) void startAcpQueen(s, null).catch(() => undefined);
    if (!background) {
      showAgentPane(id);
      selectSession(id);
    }
    requestRender();
    return id;
  }
  const claudeSessionId = str(s.claudeSessionId);
  const shown = currentTerminal();
  if (!terminalState(id) || terminalState(id) === "ended") {
    openTerminal({
      id,
      name: str(s.name),
      folder: "",
      start: true,
      starter: async (size) => {
        clearSignInFailure(id);
        if ((await orchestratorSignedOut("claude")) === "signed_out") {
          showSignInFailure(id, { kind: "signin", agent: "claude", name: "Claude Code", queen: true });
          throw new Error("Sign-in to the model failed");
        }
        const onModel = queenStartRefusal(false);
        if (onModel) {
          toast(`The Orchestrator did not start: ${onModel}`, { error: true });
          throw new Error(onModel);
        }
        await spawnSession({
          kind: "claude",
          cwd: "",
          queen: true,
          id,
          claudeSessionId,
          resume: begunQueens.has(id),
          queenAsk: ws.state.askAgents === true,
          model: queenLaunchModel(ws.state.queenModel),
          cols: size.cols,
          rows: size.rows,
        });
        begunQueens.add(id);
      },
    });
  } else if (!background) showTerminal(id);
  if (background && shown && shown !== id) showTerminal(shown);
  if (!background) {
    showAgentPane(null);
    selectSession(id);
  }
  requestRender();
  return id;
}

// Claude Code takes typed input once its prompt is drawn; a text for a
// conversation that has just started waits for a few seconds of quiet.
async function deliverToConversation(conv: string, text: string): Promise<void> {
  if (queenRecord(conv).acp === true) return deliverToAgent(conv, text);
  const id = openConversation(conv, true);
  if (terminalState(id) !== "running") await new Promise((done) => setTimeout(done, 8000));
  await pasteAndSubmit(id, text);
}

// An ACP agent takes one prompt at a time: the text waits for her turn to
// end (at most 15 minutes); when she does not run it starts her with it.
async function deliverToAgent(conv: string, text: string): Promise<void> {
  const until = Date.now() + 15 * 60_000;
  for (;;) {
    const s = queenRecord(conv);
    const id = str(s.id);
    const state = queenState(s);
    if (state === null || state === "ended") return startAcpQueen(s, text);
    const p = paneState(id);
    if (state === "running" && p && !p.working) {
      try {
        return await agentPrompt(id, text);
      } catch (e) {
        if (!errorText(e).includes("still working") || Date.now() > until) throw e;
      }
    } else if (Date.now() > until) throw new Error("her agent stayed busy");
    await new Promise((done) => setTimeout(done, 1000));
  }
}

async function pasteAndSubmit(id: string, text: string): Promise<void> {
  await sessionLifecycle.type(id, `\x1b[200~${text}\x1b[201~`);
  await new Promise((done) => setTimeout(done, 120));
  await sessionLifecycle.type(id, "\r");
}

// ------------------------------------------------------------------ state the rules read

function authority(): AuthorityState {
  const projects: KnownProject[] = ws.state.projects.map((p) => ({
    name: str(p.name) || str(p.root).split("/").filter(Boolean).pop() || str(p.root),
    root: str(p.root),
    // Its folder on the host it runs on names it too.
    aliases: [...(Array.isArray(p.aliases) ? (p.aliases as string[]) : []), ...(str(p.remoteRoot) ? [str(p.remoteRoot)] : [])],
    ...(typeof p.level === "string" ? { level: p.level } : {}),
  }));
  const sessions: SessionFacts[] = ws.state.sessions.map((s) => ({
    id: str(s.id),
    name: str(s.name) || str(s.id),
    cwd: str(s.cwd),
    ...(s.claudeSessionId ? { claudeSessionId: str(s.claudeSessionId) } : {}),
    ...(s.queen === true ? { queen: true, conversation: str(s.conv) || MAIN } : {}),
  }));
  return {
    home: appInfo.home ?? "",
    appLevel: ws.state.queenMay,
    projects,
    folders: ws.state.folders.map((f) => ({ id: str(f.id), name: str(f.name), ...(f.project ? { project: str(f.project) } : {}), ...(f.level ? { level: str(f.level) } : {}) })),
    assignments: ws.state.assign,
    sessions,
  };
}

// The card a session waits on: its agent's question or approval (sessions
// the app drives), else the question its transcript holds open.
function cardOf(id: string): LiveSession["q"] {
  const v = agentView(id);
  if (v?.q?.kind === "perm") return { kind: "perm" };
  if (v?.q?.kind === "ask") return { kind: "ask", questions: cardQuestionsOf(v.q.questions) };
  const place = sessionConversationPlace(id);
  const questions = place ? cardQuestionsOf(conversationPendingAsk(place)) : [];
  return questions.length ? { kind: "ask", questions } : undefined;
}

const typingCards = new Set<string>();

// The answers go to the card as the person's would: a driven session gets
// them as its request's answer; a terminal's picker takes the option's
// number of its one question.
// A question held as a request of the session's driver (stream or ACP);
// a terminal session's hook also reports a request id, but its answer
// goes through the terminal's picker.
function drivenAsk(id: string): (Extract<Pending, { kind: "ask" }> & { requestId: string }) | null {
  const rec = ws.state.sessions.find((s) => s.id === id);
  const q = agentView(id)?.q;
  return rec && (rec.stream === true || rec.acp === true) && q?.kind === "ask" && q.requestId ? { ...q, requestId: q.requestId } : null;
}

async function answerCard(id: string, questions: CardQuestion[], answers: CardAnswer[]): Promise<void> {
  const v = { q: drivenAsk(id) };
  typingCards.add(id);
  try {
    if (v.q) {
      await agentRespond(id, v.q.requestId, answersText(v.q.questions, questions.map((q, i) => answerText(q, answers[i]!))));
      return;
    }
    await typeInto(id, String(answers[0]!.picks[0]! + 1));
  } finally {
    typingCards.delete(id);
  }
}

// A terminal's picker takes one option of a single question; anything else
// stays with the person.
function cardRefusal(id: string, questions: CardQuestion[], answers: CardAnswer[]): string | null {
  if (drivenAsk(id)) return null;
  const one = questions.length === 1 && !questions[0]!.multiSelect && answers[0]?.picks.length === 1 && answers[0].other === null;
  return one ? null : "its terminal takes one option of a single question; ask the person instead";
}

function liveSessions(): LiveSession[] {
  return ws.state.sessions.map((s) => {
    const id = str(s.id);
    const state = terminalState(id);
    const q = cardOf(id);
    return {
      id,
      name: str(s.name) || id,
      cwd: str(s.cwd),
      ...(s.role ? { role: str(s.role) } : {}),
      ...(s.queen === true ? { queen: true, conv: str(s.conv) || MAIN } : {}),
      ...(s.ward === true ? { ward: true, wardOf: str(s.wardOf) || MAIN } : {}),
      ...(s.spawnedBy ? { spawnedBy: str(s.spawnedBy) } : {}),
      alive: state === "running" || state === "starting",
      ...(agentView(id)?.state ? { state: agentView(id)!.state } : q?.kind === "ask" ? { state: "input" } : {}),
      ...(q ? { q } : {}),
    };
  });
}

// The sessions the budget counts: wards of a conversation and the helpers
// they started, while they run.
function wardSessions(): Array<{ key: string; conv: string; parked?: boolean }> {
  const live = liveSessions();
  const out: Array<{ key: string; conv: string; parked?: boolean }> = [];
  for (const s of live) {
    if (s.queen) continue;
    const parent = s.spawnedBy ? live.find((x) => x.id === s.spawnedBy) : undefined;
    const conv = s.ward ? s.wardOf! : parent?.ward ? parent.wardOf! : null;
    if (conv) out.push({ key: s.id, conv, ...(s.alive ? {} : { parked: true }) });
  }
  return out.filter((x) => !x.parked);
}

// Files a sidebar member into the folder of that name in the project of
// cwd, made (marked automatic) when the project has none.
function fileInto(member: string, cwd: string, name: string, phase?: string): void {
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

// Files a started session by the folder it was given, else by its name's
// plan tag (a start on a task without one goes to "Tasks"); the folder's
// name, or null when it was filed nowhere.
function filePlan(member: string, cwd: string, name: string, folder: string | null, onTask: boolean): string | null {
  const project = sessionProject(authority(), { id: member, name, cwd }) ?? "";
  const known = project ? resolveProject(project) : null;
  const titles = (known ? merged(known)?.tasks ?? [] : []).map((t) => str(t.title)).filter((t) => t);
  const folders = ws.state.folders.filter((f) => str(f.project) === project).map((f) => str(f.name));
  const pick = planPhaseFolder({ name, folder, titles: titles.length ? titles : null, folders, onTask });
  if (!pick) return null;
  fileInto(member, cwd, pick.name, pick.phase);
  return pick.name;
}

// Starts placed on this computer's pool hold a slot until they are added.
const poolHolds = new Set<string>();

async function placeOrchestratorStart(id: string, cwd: string, host: string): Promise<Placed> {
  const registry = await remoteHosts().then((r) => r.registry, () => undefined);
  const hosts = (registry?.hosts ?? []).map((h) => ({ alias: str(h.alias), label: str(h.label) })).filter((h) => h.alias && h.alias !== "local");
  const pool = { on: registry?.mac_agents?.on === true, slots: typeof registry?.mac_agents?.slots === "number" ? registry.mac_agents.slots : 4, folders: registry?.mac_agents?.folders ?? [] };
  const defaultHost = str(registry?.default) || null;
  const remoteDefault = !!defaultHost && hosts.some((h) => h.alias === defaultHost);
  const projects = hostProjects();
  // The host the folder's project runs on, as a start from the composer finds it.
  const runsOn = composerPlace(cwd, projects, hosts).host;
  const inside = remoteDefault || runsOn || host.trim() ? await macPoolFolder(cwd).catch(() => null) : null;
  const running =
    ws.state.sessions.filter((s) => {
      if (s.kind !== "agent" || s.queen === true || s.parked === true || str(s.host)) return false;
      const state = sessionMoves.state(str(s.id));
      return state === "running" || state === "starting";
    }).length + poolHolds.size;
  const placed = placeStart(host, { hosts, defaultHost, pool, running, runsOn }, inside);
  if ("refusal" in placed) throw new Error(placed.refusal);
  if (placed.where === "host") {
    // The folder there: below the project's folder on that host, else the same path.
    const there = projectFolderOn(cwd, placed.alias, projects) ?? cwd;
    const found = await commands.remoteIsDir(placed.alias, there).then(
      (p) => p !== null,
      () => true, // an unreachable host is the launch's to report
    );
    if (!found) throw new Error(noHostFolderRefusal(placed.label, inside, pool.folders));
    const refusal = await sessionLifecycle.hostRefusal(placed.alias);
    if (refusal) throw new Error(refusal);
    return { folder: cwd, onMac: false, host: { alias: placed.alias, folder: there }, release: () => undefined };
  }
  if (placed.where === "pool") {
    poolHolds.add(id);
    return { folder: placed.folder, onMac: true, release: () => void poolHolds.delete(id) };
  }
  return { folder: cwd, onMac: false, release: () => undefined };
}

function hostProjects(): HostProject[] {
  return ws.state.projects
    .filter((p) => typeof p.root === "string")
    .map((p) => ({ root: str(p.root), ...(str(p.runsOn) ? { runsOn: str(p.runsOn) } : {}), ...(str(p.remoteRoot) ? { remoteRoot: str(p.remoteRoot) } : {}) }));
}

async function loadRoles(): Promise<RoleInfo[]> {
  const reg = await commands.rolesLoad().catch(() => ({ roles: [] }));
  return (reg.roles ?? []).map((r) => ({
    id: str(r.id),
    name: str(r.name) || str(r.id),
    ...(r.model ? { model: str(r.model) } : {}),
    ...(Array.isArray(r.deny) ? { deny: r.deny.filter((x): x is string => typeof x === "string") } : {}),
    profile: r.profile && typeof r.profile === "object" ? (r.profile as { write?: string[] }) : null,
  }));
}

function logbook(kind: string, fields: Obj): void {
  void commands.logbookAppend({ t: Date.now(), kind, ...fields }).catch(() => undefined);
}

// ------------------------------------------------------------------ install

// Where the knowledge and graph tools find a project: the home folder for
// "~", a session's folder by its id or name.
// A project argument as the task, bus and pipeline tools take it.
function toolProject(arg: unknown) {
  const p = resolveProject(typeof arg === "string" ? arg : "");
  if (!p) throw new Error("project is an absolute project directory (or a session or project name).");
  return p;
}

// The session a history filter names: its name, when exactly one session
// matches the text.
function historySession(text: string): string | null {
  const m = matchName(ws.state.sessions.map((s) => ({ id: str(s.id), name: str(s.name) || str(s.id), item: s })), text);
  return m.kind === "hit" ? m.hit.name : null;
}

const toolPlaces = {
  home: () => appInfo.home ?? "",
  sessionFolder: (name: string) => {
    const s = ws.state.sessions.find((x) => x.id === name || x.name === name);
    return s ? (typeof s.cwd === "string" ? s.cwd : null) : undefined;
  },
};

export function install(): void {
  // Her token and vault on the Account tab, her agent on the Agents tab.
  setAccountPart("lead", { mount: mountLeadToken, opened: () => void refreshLeadToken() });
  setAccountPart("vault", { mount: mountQueenVault, opened: () => void refreshQueenVault() });
  setAgentsTabCard(queenAgentCard);
  // Her conversations, for "Move everything" (it takes those that ran and
  // are not live).
  setMovableConversations(() =>
    conversations()
      .filter((c) => !c.archived)
      .map((c) => {
        const s = sessionOfConversation(c.id);
        const state = s ? terminalState(str(s.id)) : null;
        return { conv: c.id, name: c.title, claudeId: s ? str(s.claudeSessionId) || undefined : undefined, live: state === "running" || state === "starting", host: s ? str(s.host) || undefined : undefined };
      }),
  );
  const approvals = new ApprovalQueue(() => drawApprovalCard(approvals));
  approvalKeys(approvals);
  const inbox = new QueenInbox({
    now: () => Date.now(),
    open: () => conversations().filter((c) => !c.archived),
    deliver: deliverToConversation,
    schedule: (fn, ms) => void setTimeout(fn, ms),
  });
  setOrchestratorPort({
    remind: (text) => void inbox.wake(MAIN, text, "reminder"),
    card: cardOf,
    answer: (id, questions, picks) => answerCard(id, questions, picks.map((p) => ({ picks: [p], other: null }))),
    tell: (id, app, text) => pasteAndSubmit(id, frameMessage({ kind: "app", app }, text, false)),
  });
  const settings = () => normaliseSettings((ws.state as unknown as Obj).pacemaker);
  const gate = new StartGate(wardSessions, settings, () => conversations().filter((c) => !c.archived).map((c) => c.id), () => Date.now());
  const queue = new StartQueue(() => Date.now());
  const saveQueue = () => {
    (ws.state as unknown as Obj).startQueue = queue.entries;
    persist();
  };
  let sessionTools: ReturnType<typeof makeSessionTools> | null = null;
  let startOnTask: ToolFn | null = null;
  const log = new OrchestratorLog({
    now: () => Date.now(),
    save: async (json) => {
      await commands.orchestratorSave(json);
    },
    run: (tool, args, lc) => {
      if (tool === "cloud_start_on_task" && startOnTask) return startOnTask(args, { ...(lc.call ?? { fromQueen: false }), ...(lc.queued ? { queued: lc.queued } : {}) });
      return sessionTools ? sessionTools.run(tool, args, lc) : Promise.reject(new Error("The session tools are not ready yet."));
    },
    reconcile: ({ tool, args, ctx }) => {
      if (tool !== "cloud_start_session") return null;
      const cwd = str(args.cwd).trim().replace(/\/+$/, "");
      // A worker that writes runs in its worktree beside the checkout.
      const inFolder = (folder: string) => folder === cwd || (!!cwd && folder.startsWith(`${cwd}-wt/`));
      const s = ws.state.sessions.find(
        (x) => x.queen !== true && (x.ward === true || x.spawnedBy) && inFolder(str(x.cwd)) && str(x.role) === (ctx.role ?? str(x.role)) && (!str(args.name).trim() || str(x.name) === str(args.name).trim()),
      );
      return s ? { started: str(s.name), key: str(s.id) } : null;
    },
    sessionLives: (key) => ws.state.sessions.some((s) => s.id === key),
  });
  let loaded: Promise<void> = Promise.resolve();
  // The Lead's batches are written only once the stored log was read, so
  // an early Lead call never overwrites it.
  let leadReady: () => void = () => undefined;
  const leadLoaded = new Promise<void>((done) => (leadReady = done));

  let pumping = false;
  let again = false;
  async function pump(): Promise<void> {
    if (pumping) {
      again = true;
      return;
    }
    pumping = true;
    try {
      do {
        again = false;
        await pumpPass();
      } while (again);
    } finally {
      pumping = false;
    }
  }
  async function pumpPass(): Promise<void> {
    const now = Date.now();
    // The workspace is saved only when the queue changes: a pass that finds
    // nothing to do writes nothing.
    for (const e of [...queue.entries])
      if (now - e.at > 24 * 3600_000) {
        queue.remove(e.id);
        saveQueue();
        tell(e.conv, `Queued start “${e.label}” (${e.id}) was dropped: it waited ${ageText(now - e.at, false)} for a free slot. Start it again if it is still wanted.`, "message", "queen.queued-dropped", e.label);
      }
    const blocked = new Set<string>();
    for (;;) {
      const e: QueuedStart | undefined = queue.entries.find((x) => !blocked.has(x.conv));
      if (!e) break;
      if (!gate.check(e.conv, titleOf(e.conv)).ok) {
        blocked.add(e.conv);
        continue;
      }
      queue.remove(e.id);
      saveQueue();
      try {
        const session = sessionOfConversation(e.conv);
        const start = e.tool === "cloud_start_on_task" ? tools.cloud_start_on_task! : sessionTools!.tools.cloud_start_session!;
        const answer = (await start(e.args, { fromQueen: true, caller: session ? str(session.id) : undefined, queued: e.conv })) as Obj;
        if (typeof answer?.key !== "string") throw new Error(answer?.queued ? "it was queued again" : "the start gave no session");
        tell(e.conv, `Queued start “${e.label}” (${e.id}) started as session “${str(answer.started)}” (${answer.key}); queued ${ageText(Date.now() - e.at)}.`, "note", "queen.queued-started", str(answer.started));
      } catch (err) {
        if (err instanceof BudgetRefusal) {
          queue.putBack(e);
          saveQueue();
          blocked.add(e.conv);
          continue;
        }
        tell(e.conv, `Queued start “${e.label}” (${e.id}) did not start: ${err instanceof Error ? err.message : String(err)}`, "message", "queen.queued-dropped", e.label);
      }
    }
  }
  function tell(conv: string, text: string, kind: "note" | "message", entry: string, session: string): void {
    inbox.wake(conv, text, kind);
    logbook(entry, { conv, by: "Sessions waiting to start", summary: `${conversations().find((c) => c.id === conv)?.title ?? "An Orchestrator conversation"}: ${text}`, session });
  }

  sessionTools = makeSessionTools(
    {
      port: {
        authority,
        sessions: liveSessions,
        roles: loadRoles,
        folderExists: (path) => commands.listDir(path).then(() => true, () => false),
        place: placeOrchestratorStart,
        enforcesRights: async () => ((await commands.rolesLoad().catch(() => ({}))) as Obj).enforce_rights === true,
        worktree: async (cwd, branch, id, name, host) => {
          const grant = await commands.workerWorktree(cwd, branch, id, name, host);
          if (typeof grant?.path !== "string" || !grant.path) throw new Error(`No worktree was made for ${branch}`);
          return { path: grant.path, created: grant.created === true };
        },
        releaseWorktree: async (path, id, drop, host) => (await commands.worktreeRelease(path, id, drop, host)) === true,
        // Answers once the session's first start ran or was refused.
        add: (record, prompt, extras) =>
          new Promise<boolean>((done, refused) => {
            const taken = sessionLifecycle.startInBackground(record, prompt, extras, (why) => (why === null ? done(true) : refused(new Error(why))));
            if (!taken) done(false);
          }),
        filePlan,
        send: (id, text) => pasteAndSubmit(id, text),
        conversationTitle: titleOf,
        close: (id) => sessionLifecycle.close(id),
        rename: (id, name) => {
          const rec = ws.state.sessions.find((x) => x.id === id);
          if (!rec) return;
          rec.name = name;
          if (typeof rec.claudeSessionId === "string" && rec.claudeSessionId) ws.state.names[rec.claudeSessionId] = name;
          persist();
          requestRender();
        },
        restart: (id) => sessionLifecycle.restart(id),
        uuid: () => crypto.randomUUID(),
        randomHex4: () => hex(2),
        dropUnverified: countUnverifiedDrop,
        pipelineEvent: offerLeadEvent,
        logbook,
        consent: async (words, notice) => {
          if (!document.hasFocus() && typeof Notification !== "undefined" && Notification.permission === "granted") sendDesktopNotice(notice.title, notice.body);
          const choice = await ask({ title: words.title, lines: words.lines, actions: [{ id: "decline", label: "Decline" }, { id: "accept", label: "Accept", primary: true }], cancel: "" });
          return choice === "accept";
        },
        answerCard,
        cardRefusal,
        cardBusy: (id) => typingCards.has(id),
      },
      gate,
      queue,
      log: {
        submit: async (tool: string, args: Obj, lc: Parameters<OrchestratorLog["submit"]>[2]) => {
          await loaded;
          return log.submit(tool, args, lc);
        },
      } as unknown as OrchestratorLog,
      // Told after a start joined the queue.
      pump: () => {
        saveQueue();
        void pump();
      },
    },
    conversationOf,
  );

  const convPort = {
    list: conversations,
    save: saveConversations,
    now: () => Date.now(),
    hex8: () => hex(4),
    inbox,
  };
  const pointAt: { memory: { key: string; at: number } | null } = { memory: null };
  installPointerMemory(pointAt);
  const pacemaker = installPacemaker({
    compacting: (conv) => steer.compacting(conv),
    conversations: () => conversations().filter((c) => !c.archived).map((c) => ({ id: c.id, title: c.title })),
    queenSession: sessionOfConversation,
    gate,
    total: () => settings().total,
    inbox,
    logbook,
  });
  const offered = new Set<string>();
  const reminders = installSchedule({ authority, inbox, conversations, conversationOf, pointAt, onChanged: requestRender });
  const tools: Record<string, ToolFn> = {
    ...makeReadTools(withQueenUsage(makeReadAdapter(authority, pointAt), queenUsage, queenUsagePlaces)),
    ...taskTools((ctx) =>
      ctx.worker ? { spawnedBy: ctx.worker } : ctx.fromQueen || ctx.queued ? { ward: true, wardOf: ctx.queued ?? conversationOf(ctx.caller) ?? MAIN } : {},
    ),
    ...busTools({
      project: toolProject,
      status: projectStatus,
      loadStatus: (p) => loadCloud(p),
      sameAccount: (account) => {
        const mine = taskStore.computer.status?.account;
        return typeof mine !== "string" || !mine || sameAccount(mine, account);
      },
      notice: (text) => toast(text),
    }),
    ...historyTools({ home: () => appInfo.home ?? "", sessionName: historySession }),
    ...pipelineTools({ tell: (text) => inbox.wake(MAIN, text, "message"), authority }),
    ...reminders.tools,
    ...makeBudgetTool({
      conversations: () => conversations().map((c) => ({ id: c.id, title: c.title, ...(c.named ? { named: c.named } : {}), ...(c.archived ? { archived: true } : {}) })),
      conversationOf,
      settings: () => {
        const st = ws.state as unknown as Obj;
        if (!st.pacemaker || typeof st.pacemaker !== "object") st.pacemaker = {};
        return st.pacemaker as Obj;
      },
      save: () => {
        persist();
        requestRender();
      },
      gate,
      queue,
      saveQueue,
      now: () => Date.now(),
      nextTickInMin: (conv) => {
        const at = pacemaker.dueAt(conv);
        return at === null ? null : Math.max(0, Math.round((at - Date.now()) / 60_000));
      },
      offerTurnOn: (conv, title) => {
        if (offered.has(conv)) return "asked_before";
        if (inQuietHours(quietSetting(ws.state.quiet), Date.now())) return "quiet_hours";
        offered.add(conv);
        const st = ws.state as unknown as Obj;
        const tickMin = typeof (st.pacemaker as Obj | undefined)?.tickMin === "number" ? ((st.pacemaker as Obj).tickMin as number) : 20;
        showToast(
          `${title} has a plan to work on, but it is off. Turn it on to let it look for work by itself every ${tickMin} min; each wake uses the model.`,
          {
            label: "Turn on",
            run: () => {
              const p = (st.pacemaker ?? (st.pacemaker = {})) as Obj;
              const ticking = (p.ticking ?? (p.ticking = {})) as Obj;
              ticking[conv] = true;
              if (p.holds && typeof p.holds === "object") delete (p.holds as Obj)[conv];
              persist();
              toast(`${title} now works on its own: every ${tickMin} min it looks for work, and each wake uses the model.`);
            },
          },
          60_000,
        );
        return "shown";
      },
    }),
    ...makeFolderTools({
      records: () => ws.state as unknown as FolderRecords,
      authority,
      sessions: () => ws.state.sessions,
      stateLabel: (id) => {
        const s = ws.state.sessions.find((x) => x.id === id);
        const term = terminalState(id);
        const code = s?.kind !== "agent" ? "shell" : term === "ended" ? "exited" : (agentView(id)?.state ?? "starting");
        return STATE_LABELS[code] ?? code;
      },
      save: () => {
        persist();
        requestRender();
      },
      askPerson: (tool, args, who, reason) => {
        const s = actionSummary(tool, args, { home: appInfo.home ?? "" });
        return approvals.ask({ who, title: s.title, detail: s.detail, reason });
      },
      tell: (text) => toast(text),
      uuid: () => crypto.randomUUID(),
      defaultHost: () => commands.defaultHost().catch(() => ""),
      moves: {
        moveEverything: (host) => moveEverythingFor(host),
      },
    }),
    ...sessionTools.tools,
    ...knowledgeTools({
      home: () => appInfo.home ?? "",
      sessionFolder: (name) => {
        const s = ws.state.sessions.find((x) => x.id === name || x.name === name);
        return s ? (typeof s.cwd === "string" ? s.cwd : null) : undefined;
      },
    }),
    ...docsTools({ home: () => appInfo.home ?? "" }),
    ...knowledgeTools(toolPlaces),
    ...intelTools(toolPlaces),
    cloud_set_role: makeSetRoleTool({
      target: (name) => {
        const found = /^queen$/i.test(name.trim()) ? null : findAgent(authority(), name, true);
        const rec = found ? ws.state.sessions.find((x) => x.id === found.id && x.queen !== true) : undefined;
        if (!rec) return null;
        const id = str(rec.id);
        const term = terminalState(id);
        const driven = rec.stream === true || rec.acp === true;
        const task = taskOf(rec);
        return {
          id,
          name: str(rec.name) || id,
          cwd: str(rec.cwd),
          ...(str(rec.host) ? { host: str(rec.host) } : {}),
          ...(str(rec.role) ? { role: str(rec.role) } : {}),
          agentSession: rec.kind === "agent",
          claudeTerminal: !driven && (str(rec.agent) || "claude") === "claude",
          ...(str(rec.agent) ? { agent: str(rec.agent) } : {}),
          running: driven ? agentView(id)?.state !== undefined && agentView(id)?.state !== "exited" : term === "running" || term === "starting",
          starting: term === "starting",
          ...(agentView(id)?.state ? { state: agentView(id)!.state } : {}),
          solo: !rec.spawnedBy && rec.ward !== true && task === null,
          ...(task !== null ? { task } : {}),
          ...(str(rec.spawnedBy) ? { spawnedBy: str(rec.spawnedBy) } : {}),
        };
      },
      workerCheck: (ctx, target) => checkWorker((id) => ws.state.sessions.some((x) => x.id === id), ctx, target),
      roles: loadRoles,
      agentProfile: async (agent) => {
        const p = (await commands.agentProfiles().catch(() => [])).find((x) => x.id === agent);
        return p ? { name: str(p.name) || agent, asks: p.caps?.approvals !== false } : null;
      },
      enforcesRights: async () => ((await commands.rolesLoad().catch(() => ({}))) as Obj).enforce_rights === true,
      sender: (ctx) => {
        if (ctx.fromQueen) return { kind: "queen", title: titleOf(conversationOf(ctx.caller) ?? MAIN) };
        const w = ctx.worker ? ws.state.sessions.find((x) => x.id === ctx.worker) : undefined;
        return w ? { kind: "worker", name: str(w.name), key: str(w.id), role: str(w.role) || "none" } : null;
      },
      agentSetRole: async (id, agent, role) => void (await commands.agentSetRole(id, agent, role)),
      setRole: (id, role) => {
        const rec = ws.state.sessions.find((x) => x.id === id);
        if (!rec) return;
        rec.role = role;
        delete rec.model;
        delete rec.effort;
        delete rec.permission;
        persist();
        requestRender();
      },
      restart: (id) => void sessionLifecycle.restart(id),
      brief: (role, t) =>
        commands.roleBrief({ id: role, cwd: t.cwd, ...(t.host ? { host: t.host } : {}), ...(t.task !== undefined ? { task: t.task } : {}), solo: t.solo }),
      send: (id, text) => pasteAndSubmit(id, text),
    }),
    cloud_roles: async () => {
      const reg = await commands.rolesLoad();
      const a = authority();
      const running = liveSessions()
        .filter((s) => s.alive && !s.queen && ws.state.sessions.some((x) => x.id === s.id && x.kind === "agent" && !x.shellOf))
        .map((s) => {
          const root = sessionProject(a, { id: s.id, name: s.name, cwd: s.cwd });
          return { project: (root && a.projects.find((p) => p.root === root)?.name) || s.cwd.replace(/\/+$/, "").split("/").pop() || s.cwd };
        });
      return rolesAnswer(reg.roles ?? [], running);
    },
    cloud_resume_session: makeResumeTool(
      {
        find: (text) => findClosedConversation(text),
        isSession: (id) => ws.state.sessions.some((s) => s.id === id),
        reserve: (conv) => gate.reserve(conv, titleOf(conv)),
        settle: (reservation, key) => gate.settle(reservation, key),
        release: (key) => gate.release(key),
        uuid: () => crypto.randomUUID(),
        resume: (record) => sessionLifecycle.resumeInBackground(record),
        file: fileInto,
      },
      conversationOf,
    ),
    cloud_conversation_start: async (args) => conversationStart(convPort, args),
    cloud_conversation_message: async (args) => conversationMessage(convPort, args),
    cloud_conversation_title: async (args, ctx) => {
      const conv = conversationOf(ctx.caller) ?? MAIN;
      const title = cleanTitle(args.title);
      if (!title) throw new Error("Give a short title.");
      const list = conversations();
      const c = list.find((x) => x.id === conv);
      if (!c || c.archived) throw new Error("This conversation is archived.");
      if (c.named === "person") return { kept: c.title, note: "The person named this conversation." };
      c.title = title;
      c.named = "queen";
      const s = sessionOfConversation(conv);
      if (s) s.name = `Orchestrator · ${title}`;
      saveConversations(list);
      return { titled: title, bus_name: `Orchestrator · ${title}`, note: `Set your bus name now: ctx_agent action status, status active, message "Orchestrator · ${title}".` };
    },
  };

  // Starts on tasks pass through the orchestrator log like session starts,
  // so a repeated call does not start twice.
  const startOnTaskUnfiled = tools.cloud_start_on_task!;
  startOnTask = budgetedTaskStart({
    // A new session on a task is filed by its plan tag, else into "Tasks".
    start: async (args, ctx) => {
      const answer = (await startOnTaskUnfiled(args, ctx)) as Obj;
      const key = answer && typeof answer.key === "string" ? answer.key : null;
      if (key && (!ctx.worker || str(args.folder).trim())) {
        const rec = ws.state.sessions.find((x) => x.id === key);
        filePlan(str(rec?.claudeSessionId) || key, str(rec?.cwd) || str(answer.project), str(answer.started), str(args.folder).trim() || null, true);
      }
      return answer;
    },
    gate,
    queue,
    conversationOf,
    title: titleOf,
    pump: () => {
      saveQueue();
      void pump();
    },
  });
  tools.cloud_start_on_task = async (args, ctx) => {
    await loaded;
    const lc = logContext(ctx, ctx.fromQueen ? (conversationOf(ctx.caller) ?? MAIN) : null);
    const role = str(args.role).trim().toLowerCase();
    if (role) lc.role = OLD_ROLE_IDS[role] ?? role;
    lc.agent = str(args.agent).trim().toLowerCase() || "claude";
    if (str(args.session).trim()) lc.session = str(args.session).trim();
    return log.submit("cloud_start_on_task", args, lc);
  };

  Object.assign(
    tools,
    installPlanTool({
      authority,
      roles: loadRoles,
      folderExists: (path) => commands.listDir(path).then(() => true, () => false),
      tools: sessionTools.tools,
      home: () => appInfo.home ?? "",
    }),
  );

  const executor = new QueenToolExecutor({
    reply: (id, result, error) => commands.queenReply(id, result, error),
    state: authority,
    askAgents: () => ws.state.askAgents === true,
    queenConversationOf: conversationOf,
    askApproval: (tool, args, who, reason) => {
      const s = actionSummary(tool, args, { home: appInfo.home ?? "" });
      return approvals.ask({ who, title: s.title, detail: s.detail, ...(reason ? { reason } : {}) });
    },
    logbook,
    tools,
    // Asked for first where the rules say so, then answered as not built.
    unbuilt: (tool) => () => Promise.reject(new Error(unbuiltToolAnswer({ id: 0, tool })!.error)),
    summary: { home: appInfo.home ?? "" },
    leadWindowMs: () => ws.state.queenBatchMin * 60000,
    isPipelineEvent: (text) => readLeadEvent(text) !== null,
    // Kept in orchestrator.json with the log (written whole through a
    // temporary file), so held messages outlive a reload and a restart.
    leadStore: { save: () => void leadLoaded.then(() => log.keepLead(executor.lead.snapshot())).catch(() => undefined) },
  });

  onEvent("queen-tool", (payload) => {
    const p = (payload ?? {}) as QueenToolCall;
    if (typeof p.id !== "number") return;
    if (typeof p.tool !== "string" || !p.tool) {
      const answer = unbuiltToolAnswer(payload);
      if (answer) void commands.queenReply(answer.id, null, answer.error).catch(() => undefined);
      return;
    }
    void executor.call({ ...p, args: p.args && typeof p.args === "object" ? p.args : {} });
  });
  onEvent("queen-permit", (payload) => {
    const p = (payload ?? {}) as { id?: unknown; tool?: unknown; args?: unknown; ws_session?: unknown };
    if (typeof p.id !== "number") return;
    void executor.permit({ id: p.id, tool: str(p.tool), args: p.args, ws_session: typeof p.ws_session === "string" ? p.ws_session : undefined });
  });

  // Signed in to an agent while watching: her conversation comes next.
  setAfterSignIn(() => openConversation(MAIN, false));
  setOrchestratorOpener((s) => openConversation(str(s.conv) || MAIN, false));
  // The "New session" button, its keys and its palette entry; Ctrl+G her
  // conversation used last.
  actions.newSession = () => void openConversation(MAIN, false);
  keyHooks.openOrchestrator = () => {
    const last = conversations().find((c) => c.id === ws.state.lastConv && !c.archived);
    openConversation(last?.id ?? MAIN, false);
    return true;
  };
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
      const row = target.closest<HTMLElement>("[data-queen-session]");
      if (row) {
        const s = queenSessions().find((x) => x.id === row.dataset.queenSession);
        if (s) openConversation(str(s.conv) || MAIN, false);
      }
    },
    true,
  );

  onRender(() => {
    drawQueenRows(
      conversations()
        .filter((c) => !c.archived)
        .map((c) => {
          const s = sessionOfConversation(c.id);
          const id = s ? str(s.id) : "";
          const state = s ? queenState(s) : null;
          const shownHere = s?.acp === true ? currentPane() === id : !currentPane() && currentTerminal() === id;
          return { id, title: c.title, sub: state === "running" ? "Orchestrator · running" : state === "starting" ? "Orchestrator · starting" : "Orchestrator", selected: !!id && shownHere };
        })
        .filter((r) => r.id),
    );
    // Her head over her terminal or chat: her name and usage.
    const shownId = nav.view === "session" ? (currentPane() ?? currentTerminal()) : null;
    const her = shownId ? queenSessions().find((x) => x.id === shownId) : undefined;
    drawQueenHead(her ? { name: str(her.name), usage: usageMarkup(str(her.id)) } : null);
  });

  // Her ACP agent's events stand in for her transcript's stamps.
  onEvent("agent-event", (payload) => {
    const p = (payload ?? {}) as { ws_session?: unknown; event?: { type?: unknown } & Obj };
    const s = typeof p.ws_session === "string" ? queenSessions().find((x) => x.id === p.ws_session && x.acp === true) : undefined;
    if (!s || !p.event || typeof p.event.type !== "string") return;
    acpMarks.event(str(s.conv) || MAIN, p.event as { type: string } & Obj, new Date().toISOString());
  });

  // Every minute her usage is read again; a large context asks her for the
  // hand-off (through her inbox), then compacts her conversation.
  async function steerContext(): Promise<void> {
    const places = queenUsagePlaces().filter((p) => p.agent === "claude" || p.acp);
    await queenUsage.refresh(places, Date.now()).catch(() => undefined);
    // Only conversations that run: asking an ended one would start it.
    const inputs = places.flatMap((p) => {
      const s = sessionOfConversation(p.conv);
      const id = str(s?.id);
      if (!s || queenState(s) !== "running") return [];
      const state = agentView(id)?.state;
      const idle = s.acp === true ? paneState(id)?.working === false && !paneState(id)?.ask : state === "idle" || state === "done";
      return [{ conv: p.conv, context: queenUsage.of(p.conv).context_tokens, stamps: stampsOf(s), idle }];
    });
    for (const a of steer.tick(inputs)) {
      if (a.kind === "ask") inbox.wake(a.conv, a.text, "message");
      else void compactConversation(a.conv).catch(() => undefined);
    }
    requestRender();
  }
  sessionHead.addHeadControl(usageMarkup);
  mountQueenAgentRow({ profiles: () => loadQueenProfiles().then(() => queenProfiles), redraw: requestRender });

  onBoot("sessions", async () => {
    if (!hasBridge()) return;
    // Hand-overs to new sessions that had not started before the reload.
    resumeHandovers(Date.now());
    setInterval(() => void steerContext(), 60_000);
    void steerContext();
    void loadQueenModel();
    void loadQueenProfiles();
    queue.load((ws.state as unknown as Obj).startQueue);
    loaded = commands
      .orchestratorLoad()
      .then((text) => log.load(text))
      .catch(() => log.load(""));
    await loaded;
    executor.lead.restore(log.state.lead);
    leadReady();
    void reminders.start();
    pacemaker.start();
    void commands.queenSweepConversationConfigs(queenSessions().map((s) => str(s.id))).catch(() => undefined);
    for (const s of queenSessions()) begunQueens.add(str(s.id));
    setInterval(() => {
      if (queue.entries.length) void pump();
    }, 10_000);
    if (queue.entries.length) void pump();
  });
}
