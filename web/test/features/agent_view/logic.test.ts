import { describe, expect, it } from "vitest";

import {
  answersText,
  applyEvent,
  errorCodeText,
  newSessionView,
  oneLine,
  CLOUD_TOOL_LABELS,
  toolDisplay,
  type AgentEnvelope,
} from "../../../src/features/agent_view/logic";

const ctx = { now: 1000, canChat: true, canApprove: true, agentName: "Claude" };
const env = (event: Record<string, unknown>): AgentEnvelope => ({
  ws_session: "s",
  agent_session_id: null,
  agent: "claude",
  driver: "claude-stream",
  event: event as AgentEnvelope["event"],
  raw: null,
});

describe("error texts and one-line texts", () => {
  it("maps codes and leaves sentences", () => {
    expect(errorCodeText("overloaded_error")).toBe("The model is overloaded");
    expect(errorCodeText("weird_failure_code")).toBe("Stopped with an error");
    expect(errorCodeText("The disk is full.")).toBe("The disk is full.");
    expect(oneLine("\n# **Title** here\nmore")).toBe("Title here");
    expect(oneLine("x".repeat(200)).length).toBe(160);
    expect(toolDisplay("mcp__github__create_issue")).toBe("github · create_issue");
  });
});

describe("the Orchestrator's tools while they run", () => {
  it.each([
    ["mcp__cloud__cloud_overview", "Looking over the sessions"],
    ["mcp__cloud__CLOUD_Memory", "Checking what it remembers"],
    ["cloud_start_on_task", "Starting a session on a task"],
    ["mcp__other__cloud_roles", "Reading the roles"],
    ["mcp__cloud__cloud_budget", "Using Ondrel"],
    ["mcp__cloud__cloud_request_secret", "Using Ondrel"],
    ["cloud_budget", "cloud_budget"],
    ["mcp__github__create_issue", "github · create_issue"],
  ])("%s shows %s", (name, label) => {
    expect(toolDisplay(name)).toBe(label);
  });

  it("has thirty labels, each with its German text", () => {
    expect(Object.keys(CLOUD_TOOL_LABELS)).toHaveLength(30);
    for (const [en, de] of Object.values(CLOUD_TOOL_LABELS)) expect(en && de && en !== de).toBeTruthy();
  });
});

describe("a session's state from its events", () => {
  it("follows a turn with a permission and a question", () => {
    const v = newSessionView();
    applyEvent(v, env({ type: "session_start", agent_session_id: null }), ctx);
    expect(v.state).toBe("idle");
    applyEvent(v, env({ type: "turn_start", prompt: "Fix it<cloud-brief>secret brief" }), ctx);
    expect([v.state, v.detail]).toEqual(["working", "Fix it"]);
    applyEvent(
      v,
      env({ type: "needs_permission", request_id: "r1", tool: "mcp__srv__run", detail: "ls -la", input: {}, options: [] }),
      ctx,
    );
    expect(v.q).toEqual({ kind: "perm", tool: "srv · run", detail: "ls -la", requestId: "r1" });
    expect(v.detail).toBe("srv · run  ls -la");
    applyEvent(v, env({ type: "tool_end", id: "t", name: "Bash", ok: true, output: null }), ctx);
    expect(v.q).toBeNull();
    applyEvent(v, env({ type: "question", request_id: "q1", text: "Colour?", options: ["Red"], questions: null }), ctx);
    expect(v.state).toBe("input");
    // A turn start and another tool's end keep a pending question.
    applyEvent(v, env({ type: "turn_start", prompt: "x" }), ctx);
    applyEvent(v, env({ type: "tool_end", id: "t", name: "Read", ok: true, output: null }), ctx);
    expect(v.q?.kind).toBe("ask");
    expect(v.state).toBe("input");
    applyEvent(v, env({ type: "tool_end", id: "t", name: "AskUserQuestion", ok: true, output: null }), ctx);
    expect(v.q).toBeNull();
    applyEvent(v, env({ type: "turn_end", summary: "All good\nDONE: fixed", stop_reason: "end_turn" }), ctx);
    expect([v.state, v.closing, v.said]).toEqual(["done", "DONE: fixed", "All good"]);
  });

  it("times its state and marks work left running in the background until the next start", () => {
    const v = newSessionView();
    const at = (now: number) => ({ ...ctx, now });
    applyEvent(v, env({ type: "session_start", agent_session_id: null }), at(10));
    applyEvent(v, env({ type: "turn_start", prompt: "go" }), at(20));
    applyEvent(v, env({ type: "tool_start", id: "t", name: "Read", input: {} }), at(30));
    expect([v.state, v.since, v.background]).toEqual(["working", 20, false]);
    for (const [name, input] of [
      ["Monitor", {}],
      ["Bash", { command: "npm run dev", run_in_background: true }],
    ] as const) {
      const w = newSessionView();
      applyEvent(w, env({ type: "tool_start", id: "t", name, input }), ctx);
      expect(w.background).toBe(true);
    }
    applyEvent(v, env({ type: "tool_start", id: "t", name: "ScheduleWakeup", input: {} }), at(40));
    applyEvent(v, env({ type: "notice", kind: "subagent_start" }), at(45));
    applyEvent(v, env({ type: "turn_end", summary: "ok", stop_reason: "end_turn" }), at(50));
    expect([v.state, v.since, v.background, v.subagents]).toEqual(["done", 50, true, 1]);
    applyEvent(v, env({ type: "session_start", agent_session_id: null }), at(60));
    expect([v.state, v.since, v.background, v.subagents]).toEqual(["idle", 60, false, 0]);
  });

  it("leaves a resumed session idle while its agent replays the saved conversation", () => {
    const v = newSessionView();
    applyEvent(v, env({ type: "session_start", agent_session_id: "s1" }), ctx);
    applyEvent(v, env({ type: "turn_start", prompt: "Earlier", replay: true }), ctx);
    applyEvent(v, env({ type: "message", text: "Old thought", thought: true, replay: true }), ctx);
    applyEvent(v, env({ type: "tool_start", id: "t", name: "edit", title: null, input: {}, replay: true }), ctx);
    applyEvent(v, env({ type: "tool_end", id: "t", name: "edit", ok: true, output: null, replay: true }), ctx);
    expect([v.state, v.detail, v.thought]).toEqual(["idle", "", ""]);
  });

  it("keeps a limited session as it is at a limit turn end, and words errors and exits", () => {
    const v = newSessionView();
    applyEvent(v, env({ type: "limit", provider: "anthropic", message: "limit" }), ctx);
    applyEvent(v, env({ type: "turn_end", summary: null, stop_reason: "limit" }), ctx);
    expect(v.state).toBe("limited");
    applyEvent(v, env({ type: "access", provider: "anthropic", reason: "billing", message: "" }), ctx);
    expect(v.detail).toBe("The model account needs billing");
    applyEvent(v, env({ type: "error", message: "overloaded_error" }), ctx);
    expect(v.detail).toBe("The model is overloaded");
    applyEvent(v, env({ type: "notice", kind: "subagent_stop", message: "" }), ctx);
    applyEvent(v, env({ type: "notice", kind: "subagent_stop", message: "" }), ctx);
    expect(v.subagents).toBe(0);
    applyEvent(v, env({ type: "exit", reason: "exit 1" }), ctx);
    expect(v.detail).toBe("Claude ended (exit 1)");
  });

  it("answers questions as a map of question to answer", () => {
    expect(
      answersText(
        [
          { question: "A?", options: [] },
          { question: "B?", options: [] },
        ],
        ["x", "y"],
      ),
    ).toBe('{"A?":"x","B?":"y"}');
  });
});
