// Going back in an agent session's conversation: the buttons under the
// person's messages in the conversation beside a terminal, and in a chat's
// pane.
import { extendConversation, focusSelectedTerminal } from "../../app/registry";
import { conversationItems, conversationWorking, readConversation, redrawConversation, writtenByOther } from "../conversation/view";
import { shownUserText, transcriptIndexes, type Item as PaneItem } from "../agent_pane/logic";
import { selectSession } from "../../app/frame";
import { draftInPane, paneState, redrawPane, setPaneFooter, setPaneSendText } from "../agent_pane/view";
import { onSessionClosing, restartFailure, restartOnConversation, sessionForRewind, stopTerminalSession } from "../sessions/view";
import { currentTerminal, tapOutput, typeInto } from "../terminals/view";
import type { ChatItem } from "./logic";
import { onTurnsChanged } from "../review";
import { forgetSession, installRewindView, messageFooter, pointsMayHaveChanged, withPendingContext } from "./view";

// The Claude Code transcript a session's conversation is read from; none
// for an agent over ACP, or before Claude Code's conversation is known.
function placeOf(id: string): { cwd: string; id: string; host?: string } | null {
  const s = sessionForRewind(id);
  if (!s?.claudeSessionId || s.acp) return null;
  return s.host ? { cwd: s.cwd, id: s.claudeSessionId, host: s.host } : { cwd: s.cwd, id: s.claudeSessionId };
}

// The caret goes to the message box that took the text, unless the person
// has gone on to type elsewhere meanwhile.
function focusBox(id: string): void {
  if (currentTerminal() !== id) return;
  const at = document.activeElement;
  const typing = at instanceof HTMLInputElement || at instanceof HTMLTextAreaElement || (at as HTMLElement | null)?.isContentEditable;
  if (!typing || at?.closest(".xterm")) focusSelectedTerminal();
}

// The message each terminal session still waits to put into its box.
const waitingDrafts = new Map<string, () => void>();

// Puts the text into Claude Code's message box once it listens (it turns
// bracketed paste on then), pasted so that its lines do not send it. A
// draft still waiting when another comes is dropped.
function draftWhenListening(id: string, text: string): void {
  waitingDrafts.get(id)?.();
  const paste = () =>
    void typeInto(id, `\x1b[200~${withPendingContext(id, text)}\x1b[201~`).then(
      () => focusBox(id),
      () => undefined,
    );
  const decoder = new TextDecoder();
  let tail = "";
  let done = false;
  const drop = () => {
    if (done) return false;
    done = true;
    untap();
    clearTimeout(timer);
    if (waitingDrafts.get(id) === drop) waitingDrafts.delete(id);
    return true;
  };
  const finish = () => {
    if (drop()) paste();
  };
  waitingDrafts.set(id, drop);
  const untap = tapOutput(id, (bytes) => {
    tail = (tail + decoder.decode(bytes, { stream: true })).slice(-32);
    if (tail.includes("\x1b[?2004h")) setTimeout(finish, 300);
  });
  const timer = setTimeout(finish, 60_000);
}

// A chat's transcript is read again when its pane gained a message or a
// turn ended: the going-back buttons need the transcript's own items.
const chatReads = new Map<string, string>();
const chatReading = new Set<string>();
function readChatTranscript(id: string, place: { cwd: string; id: string }, items: readonly PaneItem[]): void {
  const p = paneState(id);
  const key = `${place.id} ${items.filter((x) => x.k === "user").length} ${p?.working ? 1 : 0}`;
  if (chatReads.get(id) === key || chatReading.has(id)) return;
  chatReads.set(id, key);
  chatReading.add(id);
  void readConversation(place)
    .then((changed) => {
      if (changed) redrawPane();
    })
    .finally(() => chatReading.delete(id));
}

// The pane's messages matched to the transcript's, kept while neither changed.
let matched: { items: readonly PaneItem[]; n: number; lines: readonly unknown[]; map: Map<number, number> } | null = null;

// A chat with no transcript to read (an agent over ACP, or Claude Code
// before its conversation is known): its pane's own messages, one item for
// each of the pane's so that the indexes are the pane's, each with the time
// it began and as the pane shows it.
let paneRead: { items: readonly PaneItem[]; n: number; out: ChatItem[] } | null = null;
function paneMessages(items: readonly PaneItem[]): ChatItem[] {
  if (paneRead?.items === items && paneRead.n === items.length) return paneRead.out;
  const out = items.map((it): ChatItem => {
    const ts = (it.k === "user" || it.k === "ai") && it.at !== undefined ? new Date(it.at).toISOString() : "";
    if (it.k === "user") return { kind: "user", text: shownUserText(it.text) ?? "", ts };
    if (it.k === "ai") return { kind: "assistant", text: it.text, ts };
    return { kind: it.k, text: "", ts };
  });
  paneRead = { items, n: items.length, out };
  return out;
}

function chatFooter(id: string, items: readonly PaneItem[], i: number): string {
  const s = sessionForRewind(id);
  const place = placeOf(id);
  if (!s?.chat) return "";
  // A message relayed from someone else, or the Orchestrator's opening
  // one, is not the person's to go back to.
  if (!place) {
    const mine = paneMessages(items);
    return writtenByOther(id, mine, i) ? "" : messageFooter(id, mine, i);
  }
  readChatTranscript(id, place, items);
  const lines = conversationItems(place);
  if (!lines) return "";
  if (!matched || matched.items !== items || matched.n !== items.length || matched.lines !== lines)
    matched = { items, n: items.length, lines, map: transcriptIndexes(items, lines) };
  const j = matched.map.get(i);
  return j === undefined || writtenByOther(id, lines, j) ? "" : messageFooter(id, lines, j);
}

export function install(): void {
  installRewindView({
    session(id) {
      const s = sessionForRewind(id);
      if (!s) return null;
      const place = placeOf(id);
      if (s.chat) {
        const p = paneState(id);
        return { ...s, working: !!p && (p.working || !!p.ask) };
      }
      return { ...s, working: place ? conversationWorking(place) : false };
    },
    items(id) {
      const place = placeOf(id);
      if (place) return conversationItems(place);
      const p = sessionForRewind(id)?.chat ? paneState(id) : undefined;
      return p ? paneMessages(p.items) : null;
    },
    stop: (id) => stopTerminalSession(id),
    restart: (id, claudeSid) => restartOnConversation(id, claudeSid),
    // The session's chat opens, and the message goes into its box.
    draft: (id, text) => {
      selectSession(id);
      if (!sessionForRewind(id)?.chat) return draftWhenListening(id, text);
      draftInPane(id, text);
    },
    whyNotStarted: (id) => restartFailure(id),
    rerenderChat: () => {
      redrawConversation();
      redrawPane();
    },
  });
  extendConversation("messageFooter", (place, items, i) => (place.session ? messageFooter(place.session, items, i) : ""));
  setPaneFooter(chatFooter);
  // A chat's message carries the context once, when it is sent.
  setPaneSendText((id, text) => (sessionForRewind(id)?.chat ? withPendingContext(id, text) : text));
  onSessionClosing((rec) => {
    if (typeof rec.id === "string") forgetSession(rec.id);
  });
  // A turn's point is saved by the mark that opens it.
  onTurnsChanged(pointsMayHaveChanged);
}
