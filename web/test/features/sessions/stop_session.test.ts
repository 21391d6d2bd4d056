// Stopping a session before going back in its conversation: every kind of
// session is asked to stop its agent and to end its terminal, and a failure
// of either does not hold the other up.
import { describe, expect, it, vi } from "vitest";

const calls: string[] = [];
const records: Record<string, Record<string, unknown>> = {
  chat: { id: "chat", kind: "agent", stream: true },
  acp: { id: "acp", kind: "agent", acp: true, host: "box" },
  live: { id: "live", kind: "agent" },
  ended: { id: "ended", kind: "agent" },
};
const terminals: Record<string, string> = { live: "running", ended: "ended" };

vi.mock("../../../src/app/frame", () => ({ nav: {}, requestRender: () => undefined }));
vi.mock("../../../src/app/state", () => ({ ws: { state: { sessions: [] } }, persist: () => undefined, persistNow: () => undefined }));
vi.mock("../../../src/features/conversation/commands", () => ({}));
vi.mock("../../../src/features/agent_view/commands", () => ({
  agentStop: async (id: string) => {
    calls.push(`agent_stop ${id}`);
    throw new Error("no agent");
  },
}));
vi.mock("../../../src/features/agent_pane/view", () => ({ whenPaneEnded: async (id: string) => void calls.push(`pane ended ${id}`) }));
vi.mock("../../../src/features/agent_pane/logic", () => ({}));
vi.mock("../../../src/features/terminals/commands", () => ({
  killPty: async (id: string, host: string | null) => {
    calls.push(`kill_pty ${id} ${host}`);
    throw new Error("no terminal");
  },
}));
vi.mock("../../../src/features/terminals/view", () => ({
  terminalState: (id: string) => terminals[id] ?? null,
  // A live terminal's view ends it, asking for kill_pty itself.
  killTerminal: async (id: string) => void calls.push(`kill_pty ${id} null (terminal view)`),
}));
vi.mock("../../../src/features/sessions/closed", () => ({}));
vi.mock("../../../src/features/sessions/held_first", () => ({}));
vi.mock("../../../src/features/sessions/logic", () => ({
  isDriven: (r: { stream?: unknown; acp?: unknown }) => r.stream === true || r.acp === true,
}));
vi.mock("../../../src/features/sessions/records", () => ({ findRecord: (id: string) => records[id] ?? null }));
vi.mock("../../../src/features/sessions/runs", () => ({}));
vi.mock("../../../src/features/sessions/session_state", () => ({}));
vi.mock("../../../src/features/sessions/starts", () => ({}));

const { stopTerminalSession } = await import("../../../src/features/sessions/closing");

describe("stopping a session to go back", () => {
  it.each([
    ["a Claude Code chat", "chat", ["agent_stop chat", "kill_pty chat null", "pane ended chat"]],
    ["an agent over ACP", "acp", ["agent_stop acp", "kill_pty acp box", "pane ended acp"]],
    ["a session in a live terminal", "live", ["agent_stop live", "kill_pty live null (terminal view)"]],
    ["a session whose terminal ended", "ended", ["agent_stop ended", "kill_pty ended null"]],
  ])("%s: asks for both and waits", async (_case, id, expected) => {
    calls.length = 0;
    await expect(stopTerminalSession(id)).resolves.toBeUndefined();
    expect(calls).toEqual(expected);
  });
});
