// "Ask the Orchestrator" from the task views: a draft typed into her input,
// not sent.
import { ws } from "../../app/state";
import { toast } from "../../ui/toast";
import { fillPaneInput } from "../agent_pane/view";
import { sessionLifecycle } from "../sessions/view";
import type { Project } from "./store";

type Session = Record<string, unknown>;

// Shows her conversation (her terminal or chat), starting or resuming her
// when she does not run (none: the conversation she had last), and answers
// her session once she takes typed input. The Orchestrator's feature gives
// the real opener when it installs.
let openHer: (session: Session | null) => Promise<Session | null> = async (s) => {
  if (s) sessionLifecycle.open(String(s.id));
  return s;
};

export function setOrchestratorOpener(open: (session: Session | null) => Promise<Session | null>): void {
  openHer = open;
}

// Types a text into the Orchestrator's input; `send` presses Enter after it,
// and `keepTyped` leaves an input that already holds words as it is.
// False when she is not running (the person is told) or the typing failed.
export async function typeToOrchestrator(text: string, send = false, keepTyped = false): Promise<boolean> {
  let queen = (ws.state.sessions as Session[]).find((s) => s.queen === true || s.role === "queen") ?? null;
  // A draft opens her, started when she does not run.
  if (!send) queen = await openHer(queen);
  if (!queen) {
    toast("The Orchestrator is not running. Start her with New session, then ask again.");
    return false;
  }
  const id = String(queen.id);
  if (queen.acp === true) {
    // On an ACP agent her input is the chat's message field.
    if (send) void openHer(queen);
    for (let frame = 0; frame < 30; frame++) {
      await new Promise((r) => requestAnimationFrame(r));
      if (fillPaneInput(id, text, send, keepTyped)) return true;
    }
    toast("The Orchestrator's chat did not open. Open her session, then ask again.", { error: true });
    return false;
  }
  // Her terminal's prompt cannot be read: words typed there since the last
  // Enter are taken to be still there, and kept.
  if (keepTyped && !send && sessionLifecycle.holdsTyped(id)) return true;
  try {
    await sessionLifecycle.type(id, `\x1b[200~${pasteText(text)}\x1b[201~`);
    if (send) {
      await new Promise((r) => setTimeout(r, 300));
      await sessionLifecycle.type(id, "\r");
    }
    return true;
  } catch (e) {
    toast(e instanceof Error ? e.message : String(e), { error: true });
    return false;
  }
}

// A text as it goes into a bracketed paste: its line feeds and tabs stay,
// any other control character (an ESC would end the paste) becomes a space.
function pasteText(text: string): string {
  // eslint-disable-next-line no-control-regex
  return text.replace(/\r\n?/g, "\n").replace(/[\x00-\x08\x0b-\x1f\x7f-\x9f]/g, " ");
}

// Types a draft into the Orchestrator's input without sending it.
export function askOrchestrator(draft: string, keepTyped = false): void {
  void typeToOrchestrator(draft, false, keepTyped);
}

export function projectDraft(p: Project): string {
  return `About the project ${p.name} (${p.root}): `;
}

// The project page's "Propose task": the Orchestrator proposes it, from
// this draft in her chat (a chat field with words in it keeps them).
export function proposeDraft(p: Project): string {
  return `Propose a task in the project ${p.name} (${p.root}): `;
}
