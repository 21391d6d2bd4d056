// Ending and closing sessions, and starting one again on another
// conversation: a closed session's view state goes with it.
import { nav, requestRender } from "../../app/frame";
import { persist, persistNow, ws } from "../../app/state";
import { transcript as readTranscript } from "../conversation/commands";
import { agentStop } from "../agent_view/commands";
import { paneState, resetPane, whenPaneEnded } from "../agent_pane/view";
import { itemsFromTranscript, type Item as PaneItem } from "../agent_pane/logic";
import { killPty } from "../terminals/commands";
import { closeTerminal, killTerminal, restartTerminal, startFailure, terminalState } from "../terminals/view";
import { loadClosed, unhideConversation } from "./closed";
import { dropHeld } from "./held_first";
import { isClaude, isDriven, withClosedRemote } from "./logic";
import { findRecord } from "./records";
import { dropWaitingRun } from "./runs";
import { disposeView, peekView } from "./session_state";
import { markBegun, spawnExtras, startDriven, startStream } from "./starts";

// Told of every session the person, the Orchestrator or the app closes,
// before its terminal and agent are stopped.
const closingHooks = new Set<(rec: Record<string, unknown>) => void>();
export function onSessionClosing(fn: (rec: Record<string, unknown>) => void): void {
  closingHooks.add(fn);
}

// Sessions whose close is under way and whose hooks ran already.
const announced = new Set<string>();

// Runs the closing hooks of a session that is about to close, once per
// close; a close that stops the program itself calls it before the stop.
export function announceClosing(id: string): void {
  if (announced.has(id)) return;
  const closing = ws.state.sessions.find((s) => s.id === id);
  if (!closing) return;
  announced.add(id);
  for (const fn of closingHooks) fn(closing);
}

// What going back in a conversation needs of an agent session: its place
// (the folder on its host for a session there), its conversation id (an
// agent over ACP keeps the one its agent named), whether it runs Claude
// Code, and whether its conversation shows in a chat pane (Claude Code's
// stream, or an agent over ACP) rather than beside a terminal.
export function sessionForRewind(id: string): {
  id: string;
  cwd: string;
  host: string | null;
  claudeSessionId: string | null;
  claude: boolean;
  chat: boolean;
  acp: boolean;
} | null {
  const r = findRecord(id);
  if (!r || r.kind !== "agent") return null;
  return {
    id: r.id,
    cwd: r.host ? (r.rcwd ?? r.cwd) : r.cwd,
    host: r.host ?? null,
    claudeSessionId: r.claudeSessionId ?? null,
    claude: !r.acp && isClaude(r),
    chat: isDriven(r),
    acp: r.acp === true,
  };
}

// How long a chat's Claude Code is given to end once asked.
const CHAT_END_MS = 15_000;

// Ends the session's program and waits for it: its agent is asked to stop
// and its terminal to end, whatever kind of session it is, and either may
// fail. A live terminal is ended through its view, which notes the end; a
// chat's pane is then given time to end.
export async function stopTerminalSession(id: string): Promise<void> {
  const r = findRecord(id);
  const driven = !!r && isDriven(r);
  const live = !driven && terminalState(id) !== null && terminalState(id) !== "ended";
  await Promise.all([agentStop(id).catch(() => undefined), live ? killTerminal(id) : killPty(id, r?.host ?? null).catch(() => undefined)]);
  if (driven) await whenPaneEnded(id, CHAT_END_MS);
}

// What an ACP session's pane showed under each conversation it left for
// another one, by session and conversation id: going back to one shows it
// again.
const acpShown = new Map<string, PaneItem[]>();
const acpKey = (id: string, conv: string) => `${id}\n${conv}`;

// An agent over ACP started again on another of its conversations (none: a
// fresh one). Its pane shows what it showed under that conversation.
async function restartAcpOn(id: string, conv: string | null): Promise<boolean> {
  const rec = ws.state.sessions.find((s) => s.id === id);
  const r = findRecord(id);
  if (!rec || !r) return false;
  await stopTerminalSession(id);
  const was = r.claudeSessionId;
  const p = paneState(id);
  // Going on in the conversation it has keeps what it shows.
  const shows = conv && conv === was ? (p?.items.slice() ?? []) : conv ? (acpShown.get(acpKey(id, conv)) ?? []) : [];
  if (was && p) acpShown.set(acpKey(id, was), p.items.slice());
  if (conv) rec.claudeSessionId = conv;
  else delete rec.claudeSessionId;
  persistNow();
  markBegun(id);
  resetPane(id, r.agent ?? "", "acp", shows);
  const again = findRecord(id);
  if (!again) return false;
  await startDriven(again, conv !== null);
  return paneState(id)?.ended === false;
}

// Starts an agent session again on another conversation: `claudeSid`
// continues that one, none begins a fresh one. A Claude Code chat shows
// what it continues, read back from that conversation's transcript.
export async function restartOnConversation(id: string, claudeSid: string | null): Promise<boolean> {
  const rec = ws.state.sessions.find((s) => s.id === id);
  const r = findRecord(id);
  if (!rec || !r) return false;
  if (r.acp) return restartAcpOn(id, claudeSid);
  rec.claudeSessionId = claudeSid ?? crypto.randomUUID();
  if (claudeSid) unhideConversation(claudeSid);
  persistNow();
  markBegun(id);
  if (r.stream) {
    await stopTerminalSession(id);
    const view = claudeSid ? await readTranscript({ cwd: r.cwd, id: claudeSid }).catch(() => null) : null;
    const before = view && !("same" in view) ? itemsFromTranscript(view.items) : [];
    await startStream({ ...r, claudeSessionId: rec.claudeSessionId as string }, claudeSid !== null, before);
    return paneState(id)?.ended === false;
  }
  await killTerminal(id, false, true);
  requestRender();
  return restartTerminal(id);
}

// Why the last start of a session did not bring its agent up: a chat's
// start error or the error its pane shows last, else its terminal's.
export function restartFailure(id: string): string | null {
  const r = findRecord(id);
  if (!r || !isDriven(r)) return startFailure(id);
  const said = peekView(id)?.startError;
  if (said !== undefined) return said;
  const notes = paneState(id)?.items.filter((x) => x.k === "note" && x.error) ?? [];
  const last = notes[notes.length - 1];
  return last && "text" in last ? String(last.text) : null;
}

// A session whose first start was refused: it never ran, so it leaves the
// list without the closing steps of one that did.
export function dropRefused(id: string): void {
  ws.state.sessions = ws.state.sessions.filter((s) => s.id !== id);
  spawnExtras.delete(id);
  disposeView(id);
  if (nav.selected === id) nav.selected = null;
  if (ws.state.focused === id) ws.state.focused = null;
  persist();
  closeTerminal(id);
  requestRender();
}

export function closeSession(id: string): void {
  announceClosing(id);
  announced.delete(id);
  const closing = ws.state.sessions.find((s) => s.id === id);
  // A host session's conversation is not among this computer's transcripts:
  // it is kept here to be listed with the closed ones.
  if (closing?.host) ws.state.closedRemote = withClosedRemote(ws.state.closedRemote ?? [], closing, Date.now());
  // Its conversation keeps the name it bore in the lists of past ones.
  if (closing && typeof closing.claudeSessionId === "string" && closing.claudeSessionId && typeof closing.name === "string")
    ws.state.names[closing.claudeSessionId] = closing.name;
  ws.state.sessions = ws.state.sessions.filter((s) => s.id !== id);
  dropHeld(id);
  const shell = peekView(id)?.shellView;
  if (shell) {
    dropWaitingRun(shell);
    closeTerminal(shell);
  }
  const agentTerminal = peekView(id)?.commandView;
  if (agentTerminal) closeTerminal(agentTerminal);
  disposeView(id);
  for (const key of acpShown.keys()) if (key.startsWith(`${id}\n`)) acpShown.delete(key);
  if (nav.selected === id) nav.selected = null;
  if (ws.state.focused === id) ws.state.focused = null;
  persist();
  requestRender();
  void loadClosed();
}
