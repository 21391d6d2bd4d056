// Her conversations as the workspace stores them, and the session each one
// runs in.
import { requestRender } from "../../app/frame";
import { persist, ws } from "../../app/state";
import { type Conversation, MAIN, newConversationId } from "./conversations";

export type Obj = Record<string, unknown>;

export const str = (v: unknown) => (typeof v === "string" ? v : "");
export const hex = (n: number) => Array.from(crypto.getRandomValues(new Uint8Array(n)), (b) => b.toString(16).padStart(2, "0")).join("");

export function conversations(): Conversation[] {
  const list = (ws.state.queenConvs ?? []) as unknown as Conversation[];
  return list.filter((c) => c && typeof c.id === "string");
}

export function saveConversations(list: Conversation[]): void {
  ws.state.queenConvs = list as unknown as Obj[];
  persist();
  requestRender();
}

export function ensureMain(): Conversation {
  const list = conversations();
  let main = list.find((c) => c.id === MAIN);
  if (!main) {
    const now = Date.now();
    main = { id: MAIN, title: "General", named: "queen", created: now, used: now };
    saveConversations([main, ...list]);
  }
  return main;
}

export function queenSessions(): Obj[] {
  return ws.state.sessions.filter((s) => s.queen === true);
}

export function sessionOfConversation(conv: string): Obj | null {
  return queenSessions().find((s) => (str(s.conv) || MAIN) === conv) ?? null;
}

export function conversationOf(session: string | undefined): string | null {
  if (!session) return null;
  const s = queenSessions().find((x) => x.id === session);
  return s ? str(s.conv) || MAIN : null;
}

export function titleOf(conv: string): string {
  return conversations().find((c) => c.id === conv)?.title || conv;
}

// The conversation the person opened last is the one Ctrl+G opens.
export function markUsed(conv: string): void {
  if (ws.state.lastConv === conv) return;
  ws.state.lastConv = conv;
  persist();
}

// A new conversation for the person ("New session"): the first one is her
// main conversation; later ones are titled "New session" until she names
// them.
export function startConversation(): string {
  if (!sessionOfConversation(MAIN)) return MAIN;
  const now = Date.now();
  const id = newConversationId(hex(4));
  saveConversations([...conversations(), { id, title: "New session", named: "queen", created: now, used: now }]);
  return id;
}
