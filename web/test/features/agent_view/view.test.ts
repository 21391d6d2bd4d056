// The session-side listener reads an agent's name and caps from the agent
// table: an agent that cannot take answers or does not ask before its tools
// run shows no pending ask, and its end is told under the table's name.
import { beforeEach, describe, expect, it, vi } from "vitest";

const ws = { state: { sessions: [] as Array<Record<string, unknown>> } };
vi.mock("../../../src/app/state", () => ({ ws, persist: () => undefined }));
vi.mock("../../../src/app/frame", () => ({ requestRender: () => undefined }));
vi.mock("../../../src/core/events", () => ({ onEvent: () => undefined }));
vi.mock("../../../src/core/ipc", () => ({ command: async () => null, hasBridge: () => false }));
vi.mock("../../../src/features/agent_pane/view", () => ({ currentPane: () => null }));
vi.mock("../../../src/features/terminals/view", () => ({ currentTerminal: () => null }));

const view = await import("../../../src/features/agent_view/view");
const { agentTraits, profiles } = await import("../../../src/features/sessions/records");

function send(id: string, agent: string, event: Record<string, unknown>): void {
  view.handleAgentEvent({ driver: "acp", ws_session: id, agent, event } as never);
}

describe("agent table traits in the session view", () => {
  beforeEach(() => {
    profiles.splice(1, profiles.length);
    profiles.push(
      { ...profiles[0]!, id: "aider", name: "Aider", driver: "acp", caps: { ...profiles[0]!.caps, chat: false, approvals: false } },
      { ...profiles[0]!, id: "qwen", name: "Qwen Code", driver: "acp", caps: { ...profiles[0]!.caps, approvals: false } },
    );
    view.setAgentTraits(agentTraits);
    ws.state.sessions = ["claude", "aider", "qwen", "mystery"].map((agent) => ({
      id: `s-${agent}`,
      kind: "agent",
      agent,
      acp: agent !== "claude",
    }));
  });

  it.each([
    // agent, asks for permission, asks questions, end detail
    ["claude", true, true, "Claude ended"],
    ["aider", false, false, "Aider ended"],
    ["qwen", false, true, "Qwen Code ended"],
    // An agent the table does not know is looked up as Claude Code.
    ["mystery", true, true, "Claude Code ended"],
  ])("%s", (agent, perm, ask, ended) => {
    const id = `s-${agent}`;
    send(id, agent, { type: "needs_permission", tool: "Bash", detail: "ls" });
    expect(view.agentView(id)?.q?.kind === "perm").toBe(perm);
    send(id, agent, { type: "tool_end", name: "Bash", ok: true });
    send(id, agent, { type: "question", text: "Which one?", options: [{ label: "A" }] });
    expect(view.agentView(id)?.q?.kind === "ask").toBe(ask);
    send(id, agent, { type: "exit" });
    expect(view.agentView(id)?.detail).toBe(ended);
  });
});
