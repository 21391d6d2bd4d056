// Her sessions: one per conversation, in Claude Code's terminal or on an
// agent driven over the Agent Client Protocol, made, started and opened
// here, and the texts delivered to them. What her view learns of a session
// (whether its conversation began, a start in flight) lives in one
// QueenView per session, dropped when another agent takes her over.
import { requestRender, selectSession } from "../../app/frame";
import { type SpawnArgs, spawnSession } from "../../core/commands";
import { persist, persistNow, ws } from "../../app/state";
import { errorCode, errorSentence, errorText, rawErrorText } from "../../core/errors";
import { toast } from "../../ui/toast";
import { clearSignInFailure, orchestratorSignedOut, showSignInFailure } from "../access/signin-failure";
import { startFailureOf } from "../access/signin-logic";
import { queenStartRefusal } from "../access/models-view";
import { agentDisplayName, agentsAnswer, loadAgents } from "../access/agents-view";
import { dropPane, paneFailed, paneState, showAgentPane } from "../agent_pane/view";
import { agentPrompt, agentStop, agentCancel } from "../agent_view/commands";
import { agentFailed, agentView, terminalStarting } from "../agent_view/view";
import { isMoving } from "../remote_move";
import { type MoveSession, orchestratorFolderOn } from "../remote_move/logic";
import { hostLabelOf, probes } from "../sessions/hosts";
import { CLAUDE_PROFILE } from "../sessions/records";
import { acpStartRefusal } from "../sessions/logic";
import { forgetAttachPlan } from "../attach";
import { checkBeforeStart } from "../companion/view";
import { nameSession } from "../sessions/commands";
import { agentStartRefusal } from "../stop_gate/gate";
import { sessionLifecycle } from "../sessions/view";
import { appendToLogbook } from "../log";
import {
  closeTerminal,
  currentTerminal,
  killTerminal,
  openTerminal,
  setTerminalWhere,
  showTerminal,
  startTerminal,
  parkTerminal,
  StartNote,
  terminalState,
  type TerminalEnd,
} from "../terminals/view";
import * as commands from "./commands";
import { AcpMarks } from "./context_steer";
import { type LetGo, letGoList, letGoNotice, MAIN, reopenList } from "./conversations";
import { CLAUDE, chosenAgent, profilesOf, sessionForAgent, type QueenProfile } from "./queen_agent";
import { queenLaunchModel } from "./queen_model";
import { queenFolder } from "./usage";
import { fromOndrel } from "../access/models-logic";
import { transcriptExists } from "../sessions/commands";
import { conversations, ensureMain, markUsed, type Obj, queenSessions, saveConversations, sessionOfConversation, str } from "./queen_store";

// What her view knows of one of her sessions while the page lives.
class QueenView {
  // Her conversation began: a later start continues it.
  begun = false;
  // A start on an ACP agent in flight, and whether her session was let go
  // of meanwhile (the start then stops her agent again).
  starting = false;
  letGo = false;
}

const queenViews = new Map<string, QueenView>();

export function queenView(id: string): QueenView {
  let v = queenViews.get(id);
  if (!v) {
    v = new QueenView();
    queenViews.set(id, v);
  }
  return v;
}

// Another agent takes her session over: it begins a conversation of its own.
function dropQueenView(id: string): void {
  queenViews.delete(id);
}

// What her ACP agent's events tell in place of transcript stamps.
export const acpMarks = new AcpMarks();

// The agent profiles, read once: names, resume and who can run her. Until
// they are read, and when they cannot be, the list is Claude Code's
// built-in profile, which also stands for an agent the list lacks.
const BUILT_IN: QueenProfile = profilesOf([CLAUDE_PROFILE])[0];
export let queenProfiles: QueenProfile[] = [BUILT_IN];
let profilesRead: Promise<void> | null = null;
export function loadQueenProfiles(): Promise<void> {
  profilesRead ??= commands.agentProfiles().then(
    (list) => {
      const read = profilesOf(list);
      if (read.length) queenProfiles = read;
    },
    () => void (profilesRead = null),
  );
  return profilesRead;
}
export function profileName(agent: string): string {
  const id = agent || CLAUDE;
  return (queenProfiles.find((p) => p.id === id) ?? BUILT_IN).name;
}

// Her conversation's stored session, made when missing; one that does not
// run takes the agent chosen for her now.
export function queenRecord(conv: string): Obj {
  const c = conv === MAIN ? ensureMain() : conversations().find((x) => x.id === conv);
  const title = c?.title ?? "General";
  let s = sessionOfConversation(conv);
  if (!s) {
    s = {
      id: crypto.randomUUID(),
      name: `Orchestrator · ${title}`,
      kind: "agent",
      agent: CLAUDE,
      cwd: "",
      queen: true,
      conv,
      claudeSessionId: crypto.randomUUID(),
    };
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
  if (was === CLAUDE && queenView(id).begun && str(s.claudeSessionId) && held) {
    const earlier = Array.isArray(held.episodes) ? (held.episodes as unknown[]) : [];
    if (!earlier.includes(s.claudeSessionId)) held.episodes = [...earlier, str(s.claudeSessionId)];
  }
  const next = sessionForAgent(was === agent ? s : { ...s, claudeSessionId: "" }, agent, () => crypto.randomUUID());
  dropQueenView(id);
  acpMarks.forget(conv);
  ws.state.sessions[ws.state.sessions.indexOf(s)] = next;
  persist();
  return next;
}

export function queenState(s: Obj): "starting" | "running" | "ended" | null {
  const id = str(s.id);
  if (s.acp !== true) return terminalState(id);
  if (queenViews.get(id)?.starting) return "starting";
  const p = paneState(id);
  return p ? (p.ended ? "ended" : "running") : null;
}

// Her turn while she runs, as her row says it: at work on it, waiting on
// the person, or idle once it is over (her chat's agent, or her terminal's
// events).
function queenTurn(s: Obj): "working" | "waits for you" | "idle" {
  const id = str(s.id);
  const pane = s.acp === true ? paneState(id) : undefined;
  const state = s.acp === true ? (pane?.working ? "working" : pane?.ask ? "input" : "idle") : agentView(id)?.state;
  return state === "working" ? "working" : state === "permission" || state === "input" ? "waits for you" : "idle";
}

// Her state in words, as her row and the window title's tooltip say it.
export function queenStateText(s: Obj): string {
  const failed = s.acp === true ? agentView(str(s.id)) : undefined;
  if (failed?.state === "error") return `Orchestrator · stopped with an error: ${failed.detail}`;
  const state = queenState(s);
  return state === "running" ? `Orchestrator · ${queenTurn(s)}` : state === "starting" ? "Orchestrator · starting" : "Orchestrator";
}

function queenRuns(s: Obj): boolean {
  const state = queenState(s);
  return state === "running" || state === "starting";
}

// Stops her agent on an ACP agent; a start of it still in flight stops it
// again once it is over.
function stopQueenAgent(id: string): Promise<unknown> {
  const v = queenViews.get(id);
  if (v?.starting) v.letGo = true;
  return agentStop(id).catch(() => undefined);
}

// Her start on an ACP agent, with a first message when one waits; her
// conversation shows in the chat.
async function startAcpQueen(s: Obj, prompt: string | null, byPerson = false): Promise<void> {
  const id = str(s.id);
  const agent = str(s.agent);
  const v = queenView(id);
  if (v.starting) return;
  v.starting = true;
  v.letGo = false;
  terminalStarting(id);
  // Started again, she goes on under the conversation her chat shows.
  requestRender();
  await loadQueenProfiles();
  const name = profileName(agent);
  // Ended, started afresh or moved while she started.
  const gone = () => v.letGo || queenViews.get(id) !== v;
  // A team stop's reason, which her chat shows as it stands.
  let stopReason: string | null = null;
  try {
    const stopped = await agentStartRefusal();
    if (stopped) {
      stopReason = stopped;
      stopToast(str(s.name) || "Orchestrator", stopped);
      throw new Error(stopped);
    }
    clearSignInFailure(id);
    if ((await orchestratorSignedOut(agent)) === "signed_out") {
      showSignInFailure(id, { kind: "signin", agent, name: agentDisplayName(agent), queen: true });
      throw new Error("Sign-in to the model failed");
    }
    await loadAgents();
    const notReady = acpStartRefusal(
      name,
      agentsAnswer()?.agents.find((a) => a.id === agent),
    );
    if (notReady) throw new Error(notReady);
    const withoutOndrel = byPerson && !v.begun && !str(s.host) ? await checkBeforeStart() : null;
    if (withoutOndrel) throw new Error(withoutOndrel);
    forgetAttachPlan(id);
    await nameSession(id, str(s.name)).catch(() => undefined);
    // Her conversation continues where her agent keeps one.
    const started = await commands.queenAgentStart({
      id,
      agent,
      resumeId: str(s.claudeSessionId) || null,
      prompt,
      queenAsk: ws.state.askAgents === true,
    });
    if (gone()) return void agentStop(id).catch(() => undefined);
    v.begun = true;
    const rec = ws.state.sessions.find((x) => x.id === id);
    if (rec && typeof started?.agent_session_id === "string" && started.agent_session_id !== rec.claudeSessionId) {
      rec.claudeSessionId = started.agent_session_id;
      persistNow();
    }
  } catch (e) {
    // A start overtaken by a stop, or of a session let go of, says nothing.
    const text = rawErrorText(e);
    if (!gone() && !text.includes("start cancelled")) {
      paneFailed(id, text === stopReason ? text : `Could not start ${name}: ${text}`);
      agentFailed(id, text);
      const signIn = startFailureOf(text, agent, name, true);
      if (signIn) showSignInFailure(id, signIn);
    }
    throw e;
  } finally {
    v.starting = false;
    requestRender();
  }
}

// Her conversation's session, made and started when it does not run; in
// the background it opens behind the shown terminal or chat.
export function openConversation(conv: string, background: boolean): string {
  if (!background) {
    markUsed(conv);
    for (const fn of personOpens) fn(conv);
  }
  const s = queenRecord(conv);
  const id = str(s.id);
  if (s.acp === true) {
    if (!queenRuns(s)) void startAcpQueen(s, null, !background).catch(() => undefined);
    if (!background) {
      showAgentPane(id);
      selectSession(id);
    }
    requestRender();
    return id;
  }
  const claudeSessionId = str(s.claudeSessionId);
  const shown = currentTerminal();
  const state = terminalState(id);
  if (!background) openedByPerson.add(id);
  if (!state)
    openTerminal({ id, name: str(s.name), folder: "", start: true, starter: claudeStarter(id, claudeSessionId), orchestrator: true });
  else {
    // Her terminal stays when she ends; it starts her again, unless a
    // move to a host holds her until it starts her there.
    if (state === "ended" && !isMoving(id)) startTerminal(id);
    if (!background) showTerminal(id);
  }
  if (background && shown && shown !== id) showTerminal(shown);
  if (!background) {
    showAgentPane(null);
    selectSession(id);
  }
  requestRender();
  return id;
}

// A conversation moved to a host runs there from its next start on, in
// her folder there.
export function placeConversation(conv: string, host: string, rcwd: string): void {
  const s = queenRecord(conv);
  s.host = host;
  if (rcwd) s.rcwd = rcwd;
  else delete s.rcwd;
  persist();
  requestRender();
}

// What a move to a host needs of her: her sessions that run now, as the
// move sees sessions, and stopping and starting one of them.
export const queenMoves = {
  sessions(): MoveSession[] {
    const out: MoveSession[] = [];
    for (const s of queenSessions()) {
      const state = queenState(s);
      if (state !== "running" && state !== "starting") continue;
      const id = str(s.id);
      const acp = s.acp === true;
      const turn = acp ? (paneState(id)?.working ? "working" : "idle") : String(agentView(id)?.state ?? "");
      out.push({
        id,
        name: str(s.name) || "Orchestrator",
        kind: "agent",
        agent: str(s.agent) || CLAUDE,
        cwd: "",
        ...(str(s.host) ? { host: str(s.host), rcwd: str(s.rcwd) } : {}),
        ...(!acp && str(s.claudeSessionId) ? { claudeSessionId: str(s.claudeSessionId) } : {}),
        queen: true,
        conversation: conversations().find((c) => c.id === (str(s.conv) || MAIN))?.title ?? "General",
        state: state === "starting" ? "starting" : ["working", "permission", "input", "error"].includes(turn) ? turn : "idle",
        ptyAlive: true,
        parked: false,
      });
    }
    return out;
  },
  stop(id: string): void {
    const s = queenSessions().find((x) => x.id === id);
    if (s?.acp === true) void stopQueenAgent(id);
    else void killTerminal(id, !!(s && str(s.host)));
  },
  // Ends her agent and terminal where they run, on a host too.
  end(id: string): void {
    const s = queenSessions().find((x) => x.id === id);
    if (s?.acp === true) void stopQueenAgent(id);
    else void killTerminal(id, false);
  },
  // Starts her session where its record says; answers once its start is
  // under way (or after 5 s).
  async start(id: string): Promise<void> {
    const s = queenSessions().find((x) => x.id === id);
    if (!s) return;
    openConversation(str(s.conv) || MAIN, true);
    for (let i = 0; i < 50 && !queenRuns(s); i++) await new Promise((done) => setTimeout(done, 100));
  },
};

// Claude Code takes typed input once its prompt is drawn; a text for a
// conversation that has just started waits for a few seconds of quiet.
const PROMPT_QUIET_MS = 8000;
export async function deliverToConversation(conv: string, text: string): Promise<void> {
  if (queenRecord(conv).acp === true) return deliverToAgent(conv, text);
  const id = openConversation(conv, true);
  if (terminalState(id) !== "running") await new Promise((done) => setTimeout(done, PROMPT_QUIET_MS));
  await pasteAndSubmit(id, text);
}

// Her conversation shown for the person to type in, started or resumed
// when she does not run; answers her session once she takes typed input
// (her chat at once, a Claude Code that has just started after the quiet).
export async function openForTyping(conv: string): Promise<Obj> {
  const ran = queenRunning(conv);
  openConversation(conv, false);
  const s = queenRecord(conv);
  if (!ran && s.acp !== true) await new Promise((done) => setTimeout(done, PROMPT_QUIET_MS));
  return sessionOfConversation(conv) ?? s;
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
        if (errorCode(e) !== "busy" || Date.now() > until) throw e;
      }
    } else if (Date.now() > until) throw new Error("her agent stayed busy");
    await new Promise((done) => setTimeout(done, 1000));
  }
}

export async function pasteAndSubmit(id: string, text: string): Promise<void> {
  if (onHost(id)) return submitOnHost(id, text);
  await sessionLifecycle.type(id, `\x1b[200~${text}\x1b[201~`);
  await new Promise((done) => setTimeout(done, 120));
  await sessionLifecycle.type(id, "\r");
}

// A command of the app's own ("/compact") typed into her Claude Code.
export async function queenCommand(id: string, command: string): Promise<void> {
  if (onHost(id)) return submitOnHost(id, command);
  await sessionLifecycle.type(id, command);
  await new Promise((done) => setTimeout(done, 120));
  await sessionLifecycle.type(id, "\r");
}

// Her Claude Code on a host takes what the app sends through tmux there,
// pasted and submitted as a person would.
function onHost(id: string): boolean {
  const s = queenSessions().find((x) => x.id === id);
  return !!s && s.acp !== true && !!str(s.host);
}

async function submitOnHost(id: string, text: string): Promise<void> {
  try {
    await sessionLifecycle.submit(id, text);
  } catch (e) {
    toast(errorSentence("The command was not sent", e), { error: true });
    throw e;
  }
}

// A team stop holds her running sessions: Claude Code in her terminal gets
// Escape, an ACP agent a cancel; then each is parked (on a host only let go
// of) and her agent stopped. Failures are passed over.
export async function holdQueens(): Promise<number> {
  let n = 0;
  for (const s of queenSessions()) {
    const id = str(s.id);
    if (!queenRuns(s)) continue;
    if (s.acp === true) {
      await agentCancel(id).catch(() => undefined);
      await stopQueenAgent(id);
    } else {
      const onHost = !!str(s.host);
      await commands.writePty(id, "\x1b").catch(() => undefined);
      // One still starting is ended once its start is over.
      if (terminalState(id) === "running") await parkTerminal(id, onHost);
      else await killTerminal(id, onHost);
      await agentStop(id).catch(() => undefined);
    }
    n++;
  }
  return n;
}

// A start a team stop refused, said at every try.
function stopToast(name: string, why: string): void {
  toast(`${name} did not start: ${why}`, { error: true });
}

// Her terminal starts the person opened (and not a start in the
// background, which asks nobody).
const openedByPerson = new Set<string>();

// A refused start said as "<session>: <why>", once a minute for the same
// session and words however often the terminal is started again.
const refusalsShown = new Map<string, number>();
function refusalToast(id: string, name: string, why: string): void {
  const key = `${id}\u0000${why}`;
  const now = Date.now();
  const last = refusalsShown.get(key);
  if (last !== undefined && now - last < 60_000) return;
  refusalsShown.set(key, now);
  toast(`${name}: ${why}`, { error: true });
}

// Whether her conversation's transcript is in her folder, here or there.
async function transcriptThere(there: Pick<SpawnArgs, "cwd" | "host">, claudeSessionId: string): Promise<boolean> {
  const folder = there.host ? there.cwd : await queenFolder();
  return transcriptExists(folder, claudeSessionId, there.host ?? undefined).then(
    (found) => found === true,
    () => false,
  );
}

// Her Claude Code start in her terminal: signed in, on a model she may
// use, continuing her conversation once it has begun.
function claudeStarter(id: string, claudeSessionId: string) {
  return async (size: { cols: number; rows: number }) => {
    const byPerson = openedByPerson.delete(id);
    // A team stop holds her back like every other agent.
    const stopped = await agentStartRefusal();
    const rec = ws.state.sessions.find((x) => x.id === id);
    if (stopped) {
      stopToast(str(rec?.name) || "Orchestrator", stopped);
      throw new StartNote(`\x1b[31m${stopped}\x1b[0m\r\n`, stopped);
    }
    clearSignInFailure(id);
    // Moved to a host, she starts there, in her folder there (the one its
    // last probe names when her record keeps none).
    const host = rec ? str(rec.host) : "";
    const there: Pick<SpawnArgs, "cwd" | "host"> = host
      ? { host, cwd: str(rec?.rcwd) || orchestratorFolderOn(probes.get(host)) }
      : { cwd: "" };
    // A failed start names where it was made.
    setTerminalWhere(id, host ? hostLabelOf(host) : null);
    // This computer's sign-in counts only for a start on this computer.
    if (!("host" in there) && (await orchestratorSignedOut("claude")) === "signed_out") {
      showSignInFailure(id, { kind: "signin", agent: "claude", name: agentDisplayName("claude"), queen: true });
      throw new Error("Sign-in to the model failed");
    }
    const onModel = queenStartRefusal("host" in there);
    if (onModel) {
      refusalToast(id, str(rec?.name) || "Orchestrator", onModel);
      throw new StartNote(`\x1b[31m${onModel}\x1b[0m\r\n`, onModel);
    }
    const withoutOndrel = byPerson && !queenView(id).begun && !("host" in there) ? await checkBeforeStart() : null;
    if (withoutOndrel) throw new Error(withoutOndrel);
    // Her conversation goes on only where its transcript still is.
    const resume = queenView(id).begun && (await transcriptThere(there, claudeSessionId));
    forgetAttachPlan(id);
    await nameSession(id, str(rec?.name)).catch(() => undefined);
    await spawnSession({
      kind: "claude",
      ...there,
      queen: true,
      id,
      claudeSessionId,
      resume,
      queenAsk: ws.state.askAgents === true,
      model: queenLaunchModel(ws.state.queenModel),
      // A model she was given from Ondrel runs on the person's balance.
      ...(fromOndrel(ws.state.queenModel ?? "") ? { modelSource: "ondrel", balance: true } : {}),
      cols: size.cols,
      rows: size.rows,
    });
    queenView(id).begun = true;
  };
}

// Ends her session of a conversation: its terminal or chat closes and the
// core forgets its MCP file and registrations. With `fresh` the next start
// begins a new agent conversation (the one that ran is kept among her
// earlier ones).
export function endQueenSession(conv: string, fresh: boolean): void {
  const s = sessionOfConversation(conv);
  if (!s) return;
  const id = str(s.id);
  if (s.acp === true) {
    void stopQueenAgent(id);
    dropPane(id);
  } else closeTerminal(id);
  acpMarks.forget(conv);
  if (fresh) beginAfresh(conv);
  persist();
  void commands.queenForgetConversation(id).catch(() => undefined);
}

// The next start of her conversation's session begins a new agent
// conversation; the one that ran is kept among her earlier ones.
export function beginAfresh(conv: string): void {
  const s = sessionOfConversation(conv);
  if (!s) return;
  const id = str(s.id);
  const held = conversations().find((x) => x.id === conv) as unknown as Obj | undefined;
  const claudeId = str(s.claudeSessionId);
  if (held && claudeId && queenView(id).begun) {
    const earlier = Array.isArray(held.episodes) ? (held.episodes as unknown[]) : [];
    if (!earlier.includes(claudeId)) held.episodes = [...earlier, claudeId];
  }
  if (s.acp !== true) s.claudeSessionId = crypto.randomUUID();
  else delete s.claudeSessionId;
  dropQueenView(id);
  persist();
}

// Her session runs, or starts; and whether she waits for input.
export function queenRunning(conv: string): boolean {
  const s = sessionOfConversation(conv);
  return !!s && queenRuns(s);
}

export function queenIdle(conv: string): boolean {
  const s = sessionOfConversation(conv);
  if (!s || queenState(s) !== "running") return false;
  const id = str(s.id);
  if (s.acp === true) return paneState(id)?.working === false && !paneState(id)?.ask;
  const state = agentView(id)?.state;
  return state === "idle" || state === "done";
}

// Told when the person opens one of her conversations.
const personOpens: Array<(conv: string) => void> = [];
export function onPersonOpens(fn: (conv: string) => void): void {
  personOpens.push(fn);
}

// The person lets a conversation go: started fresh, ended (kept under
// Ended) or removed from the list.
export function letGoConversation(conv: string, kind: LetGo): void {
  const c = conversations().find((x) => x.id === conv);
  const title = c?.title ?? (conv === MAIN ? "General" : conv);
  let next;
  try {
    next = letGoList(conversations(), conv, kind);
  } catch (e) {
    toast(errorText(e), { error: true });
    return;
  }
  const s = sessionOfConversation(conv);
  endQueenSession(conv, kind === "fresh");
  if (kind === "remove" && s) ws.state.sessions.splice(ws.state.sessions.indexOf(s), 1);
  if (kind !== "fresh" && ws.state.lastConv === conv) ws.state.lastConv = MAIN;
  saveConversations(next);
  toast(letGoNotice(kind, title));
}

// An ended conversation opened again, continuing where it stood.
export function reopenConversation(conv: string): void {
  saveConversations(reopenList(conversations(), conv, Date.now()));
  openConversation(conv, false);
}

// A model chosen for her reaches her Claude Code conversations that run on
// a host at once, typed there as "/model <model>", one after another 300 ms
// apart; the others take it at their next start.
export async function sendModelToHosts(model: string): Promise<void> {
  const running = queenSessions().filter((s) => s.acp !== true && !!str(s.host) && queenRuns(s));
  for (const [i, s] of running.entries()) {
    if (i) await new Promise((done) => setTimeout(done, 300));
    try {
      await sessionLifecycle.submit(str(s.id), `/model ${model}`);
    } catch (e) {
      toast(errorSentence("The Orchestrator kept its model", e), { error: true });
    }
  }
}

// Her conversations that run now start again, so that a changed setting
// their start carries (asking first, her level) reaches them.
export async function restartRunningConversations(): Promise<void> {
  for (const s of queenSessions()) {
    if (!queenRuns(s)) continue;
    const id = str(s.id);
    if (s.acp === true) {
      await stopQueenAgent(id);
      for (let i = 0; i < 50 && queenRuns(s); i++) await new Promise((done) => setTimeout(done, 100));
    } else await killTerminal(id);
    openConversation(str(s.conv) || MAIN, true);
  }
}

// Her terminal's start failed: the logbook keeps it, as it keeps the
// failures of the sessions she runs.
export function noteQueenStartFailure(end: TerminalEnd): void {
  const s = queenSessions().find((x) => x.id === end.id);
  if (!s || !end.reason) return;
  const project = str(s.host) ? str(s.rcwd) : str(s.cwd);
  void appendToLogbook({
    kind: "session.failed",
    session: str(s.name) || "The Orchestrator",
    key: end.id,
    ...(project ? { project } : {}),
    state: "Error",
    summary: `Could not start on ${end.where}: ${end.reason}`,
  });
}
