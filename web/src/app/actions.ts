// What the frame's buttons, keys and palette share with the features that
// carry them out: the frame calls these, the features fill them in.
import { withPriority } from "../core/workspace";
import { toast } from "../ui/toast";
import { nav, requestRender, selectSession, navigate } from "./frame";
import { waitingSessions, type WaitingSession } from "./registry";
import { persist, ws } from "./state";

export const actions = {
  // The sidebar's "New session" button, Ctrl+T and the palette's entry:
  // a new Orchestrator conversation.
  newSession: (): void => navigate("compose"),
  // Ctrl+G and "Ask the Orchestrator": her conversation used last.
  openOrchestrator: (): void => actions.newSession(),
};

// What an Orchestrator conversation's menu offers besides its move and its
// file: the feature that keeps her conversations adds its entries here.
export interface ConversationMenuItem {
  label: string;
  run: () => void;
}
const conversationItems: Array<(sessionId: string) => ConversationMenuItem[]> = [];

export function addOrchestratorMenuItems(fn: (sessionId: string) => ConversationMenuItem[]): void {
  conversationItems.push(fn);
}

export function orchestratorMenuItems(sessionId: string): ConversationMenuItem[] {
  return conversationItems.flatMap((fn) => fn(sessionId));
}

// Who opens a session of theirs (the Orchestrator's conversations); the
// frame selects any other.
const openers: Array<(id: string) => boolean> = [];

export function onOpenSession(open: (id: string) => boolean): void {
  openers.push(open);
}

export function openSession(id: string): void {
  if (!openers.some((open) => open(id))) selectSession(id);
}

// The session that needs the person after the selected one, round the
// list; the first when the selected one does not wait.
export function nextWaiting(): WaitingSession | null {
  const list = waitingSessions();
  if (!list.length) return null;
  const at = list.findIndex((w) => w.id === nav.selected);
  return list[(at + 1) % list.length]!;
}

const PRIORITY_WORDS = ["High", "Normal", "Low"];

// The selected session's priority, 1 (high) to 3 (low); false when no
// session other than an Orchestrator conversation is selected.
export function setPriority(n: number): boolean {
  const s = ws.state.sessions.find((x) => x.id === nav.selected);
  if (!s || s.queen === true || typeof s.id !== "string" || (n !== 1 && n !== 2 && n !== 3)) return false;
  ws.state.prio = withPriority(ws.state.prio, s, n);
  persist();
  requestRender();
  toast(`${String(s.name ?? s.id)}: P${n} · ${PRIORITY_WORDS[n - 1]}`);
  return true;
}
