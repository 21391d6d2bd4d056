// The going-back buttons in a chat's pane: only under the person's own
// messages, not under one relayed into the chat from someone else.
import { describe, expect, it, vi } from "vitest";

let paneFooter: (id: string, items: readonly unknown[], i: number) => string = () => "";
const sessions: Record<string, { chat: boolean; acp: boolean; claudeSessionId: string | null; cwd: string; host: null }> = {
  acp: { chat: true, acp: true, claudeSessionId: "conv-a", cwd: "/p", host: null },
  claude: { chat: true, acp: false, claudeSessionId: "conv-c", cwd: "/p", host: null },
};
const at = (s: number) => Date.UTC(2026, 0, 1, 0, 0, s);
const lines = [
  { kind: "user", text: "Message from an agent: look at x.md", ts: new Date(at(1)).toISOString() },
  { kind: "assistant", text: "Looked.", ts: new Date(at(2)).toISOString() },
  { kind: "user", text: "now fix it", ts: new Date(at(3)).toISOString() },
];

vi.mock("../../../src/app/registry", () => ({ extendConversation: () => undefined, focusSelectedTerminal: () => undefined }));
vi.mock("../../../src/app/frame", () => ({ selectSession: () => undefined }));
vi.mock("../../../src/features/conversation/view", () => ({
  conversationItems: () => lines,
  conversationWorking: () => false,
  readConversation: () => Promise.resolve(false),
  redrawConversation: () => undefined,
  writtenByOther: (_id: string, items: readonly { text: string }[], i: number) => items[i]!.text.startsWith("Message from"),
}));
vi.mock("../../../src/features/agent_pane/view", () => ({
  draftInPane: () => undefined,
  paneState: () => ({ working: false, items: [] }),
  redrawPane: () => undefined,
  setPaneFooter: (fn: typeof paneFooter) => (paneFooter = fn),
  setPaneSendText: () => undefined,
}));
vi.mock("../../../src/features/sessions/view", () => ({
  onSessionClosing: () => undefined,
  restartFailure: () => null,
  restartOnConversation: () => Promise.resolve(true),
  sessionForRewind: (id: string) => sessions[id] ?? null,
  stopTerminalSession: () => Promise.resolve(),
}));
vi.mock("../../../src/features/terminals/view", () => ({}));
vi.mock("../../../src/features/review", () => ({ onTurnsChanged: () => undefined }));
vi.mock("../../../src/features/rewind/view", () => ({
  forgetSession: () => undefined,
  installRewindView: () => undefined,
  messageFooter: (_id: string, items: readonly { text: string }[], i: number) => `buttons under "${items[i]!.text}"`,
  pointsMayHaveChanged: () => undefined,
  withPendingContext: (_id: string, text: string) => text,
}));

const { install } = await import("../../../src/features/rewind/index");
install();

const paneItems = [
  { k: "user", text: lines[0]!.text, at: at(1) },
  { k: "ai", text: "Looked.", at: at(2) },
  { k: "user", text: "now fix it", at: at(3) },
];

describe.each(["acp", "claude"])("a chat pane's footers (%s)", (id) => {
  it("asks for buttons under the person's own message only", () => {
    expect(paneFooter(id, paneItems, 0)).toBe("");
    expect(paneFooter(id, paneItems, 2)).toBe('buttons under "now fix it"');
  });
});
