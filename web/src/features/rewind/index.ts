// Going back in a Claude Code terminal session's conversation: the buttons
// under the person's messages in the conversation beside the terminal.
import { conversationItems, conversationWorking, redrawConversation, setMessageFooter } from "../conversation/view";
import { onSessionClosing, restartOnConversation, sessionForRewind, stopTerminalSession } from "../sessions/view";
import { tapOutput, typeInto } from "../terminals/view";
import { forgetSession, installRewindView, messageFooter, withPendingContext } from "./view";

function placeOf(id: string) {
  const s = sessionForRewind(id);
  return s?.claudeSessionId ? { cwd: s.cwd, id: s.claudeSessionId } : null;
}

// Puts the text into Claude Code's message box once it listens (it turns
// bracketed paste on then), pasted so that its lines do not send it.
function draftWhenListening(id: string, text: string): void {
  const paste = () => void typeInto(id, `\x1b[200~${withPendingContext(id, text)}\x1b[201~`).catch(() => undefined);
  const decoder = new TextDecoder();
  let tail = "";
  let done = false;
  const finish = () => {
    if (done) return;
    done = true;
    untap();
    clearTimeout(timer);
    paste();
  };
  const untap = tapOutput(id, (bytes) => {
    tail = (tail + decoder.decode(bytes, { stream: true })).slice(-32);
    if (tail.includes("\x1b[?2004h")) setTimeout(finish, 300);
  });
  const timer = setTimeout(finish, 60_000);
}

export function install(): void {
  installRewindView({
    session(id) {
      const s = sessionForRewind(id);
      if (!s) return null;
      const place = placeOf(id);
      return { ...s, host: null, working: place ? conversationWorking(place) : false };
    },
    items(id) {
      const place = placeOf(id);
      return place ? conversationItems(place) : null;
    },
    stop: (id) => stopTerminalSession(id),
    restart: (id, claudeSid) => restartOnConversation(id, claudeSid),
    draft: draftWhenListening,
    rerenderChat: redrawConversation,
  });
  setMessageFooter((place, items, i) => (place.session ? messageFooter(place.session, items, i) : ""));
  onSessionClosing((rec) => {
    if (typeof rec.id === "string") forgetSession(rec.id);
  });
}
