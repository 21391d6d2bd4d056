import { describe, expect, it } from "vitest";

import {
  applyEvent,
  errorCodeText,
  newSessionView,
  oneLine,
  refusalOf,
  CLOUD_TOOL_LABELS,
  toolActivity,
  toolDisplay,
  toolStepText,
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
    // Names an object has of its own kind are no codes.
    expect(["constructor", "__proto__", "toString"].map(errorCodeText)).toEqual(["constructor", "__proto__", "toString"]);
    expect(oneLine("\n# **Title** here\nmore")).toBe("Title here");
    // The first line that is not blank is the one shown, marks alone or not.
    expect(["#\nFix it", "---\nHello", " \r\n> **\nmore", "\r\n  \n- next"].map((t) => oneLine(t))).toEqual(["", "", "", "next"]);
    expect(oneLine("x".repeat(200)).length).toBe(160);
    expect(toolDisplay("mcp__github__create_issue")).toBe("github · create_issue");
  });
});

describe("the doing line of a tool call", () => {
  it.each([
    ["Read", { file_path: "/w/src/main.cpp" }, "Reading main.cpp", "Read: /w/src/main.cpp"],
    ["MultiEdit", { file_path: "/w/a.ts", edits: [] }, "Editing a.ts", "MultiEdit: /w/a.ts"],
    ["mcp__ondrel__ctx_read", { path: "/w/b.py", mode: "map" }, "Reading b.py", "ondrel · ctx_read: /w/b.py"],
    ["Bash", { command: "cd build && ctest -R keeper", description: "Run" }, "Running tests", "Bash: cd build && ctest -R keeper"],
    ["Bash", { command: "FOO=1 npx vitest run" }, "Running tests", "Bash: FOO=1 npx vitest run"],
    ["Bash", { command: "ninja -C build" }, "Building", "Bash: ninja -C build"],
    ["Bash", { command: "git status --short" }, "Using git", "Bash: git status --short"],
    ["Bash", { command: "sudo /usr/bin/ls -la" }, "Running ls", "Bash: sudo /usr/bin/ls -la"],
    ["Grep", { pattern: "TODO", path: "/w" }, "Searching the code", "Grep: TODO"],
    ["WebFetch", { url: "https://example.org/a", prompt: "sum" }, "Reading a web page", "WebFetch: https://example.org/a"],
    ["mcp__github__create_issue", { title: "x" }, "Using github", "github · create_issue"],
    ["mcp__cloud__cloud_roles", {}, "Reading the roles", "cloud · cloud_roles"],
    ["Task", { description: "Look around" }, "Running a sub-agent", "Task: Look around"],
  ])("%s %j", (name, input, label, tip) => {
    expect(toolActivity(name, input)).toEqual({ label, tip });
  });

  it.each([
    ["Bash", "npm test", "Running tests"],
    ["Grep", "TODO", "Searching the code"],
    ["Glob", "**/*.ts", "Searching the code"],
    ["Read", "/w/src/main.cpp", "Reading main.cpp"],
    ["Write", "/w/notes.md", "Editing notes.md"],
    ["Task", "Look around", "Running a sub-agent"],
    ["mcp__cloud__cloud_roles", "", "Reading the roles"],
    ["WebSearch", "vitest docs", "Searching the web"],
  ])("a transcript step %s %j reads %j", (name, arg, text) => {
    expect(toolStepText(name, arg)).toBe(text);
  });

  it("cuts a long command in the tooltip and clears the tooltip when the turn ends", () => {
    expect(toolActivity("Bash", { command: "echo " + "x".repeat(600) }).tip.length).toBeLessThanOrEqual(6 + 400);
    const v = newSessionView();
    applyEvent(v, env({ type: "tool_start", id: "t", name: "Read", input: { file_path: "/a/b.md" } }), ctx);
    expect([v.doing, v.doingTip]).toEqual(["Reading b.md", "Read: /a/b.md"]);
    applyEvent(v, env({ type: "turn_end", summary: "ok" }), ctx);
    expect([v.doing, v.doingTip]).toEqual(["", ""]);
  });

  it("names a server's tool plainly when it asks", () => {
    const v = newSessionView();
    applyEvent(v, env({ type: "needs_permission", tool: "mcp__cloud__cloud_docs", detail: "x", input: {} }), ctx);
    expect(v.q?.kind === "perm" && v.q.tool).toBe("cloud · cloud_docs");
  });
});

describe("a turn's prompt without the briefs put in front of it", () => {
  it.each([
    ["<cloud-brief>\nnote\n</cloud-brief>\n\nfix the build", "fix the build"],
    ["<cloud-brief>a</cloud-brief> one <cloud-brief>b</cloud-brief>\ttwo", "one \ttwo"],
    ["keep this <cloud-brief>never closed\nand the rest", "keep this"],
    ["<cloud-brief>only</cloud-brief>\n", ""],
    ["no brief </cloud-brief> here", "no brief </cloud-brief> here"],
    // The line end after a brief stays, so the lines around it stay apart.
    ["a<cloud-brief>x</cloud-brief>\nb", "a"],
  ])("%j", (prompt, shown) => {
    const v = newSessionView();
    applyEvent(v, env({ type: "turn_start", prompt }), ctx);
    expect(v.detail).toBe(shown);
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
    // An option's description is kept with its question (auto-take reads it).
    const questions = [{ question: "Merge?", options: [{ label: "Merge", description: "deletes the branch" }] }];
    applyEvent(v, env({ type: "question", request_id: "q2", text: "", options: [], questions }), ctx);
    expect(v.q?.kind === "ask" && v.q.questions[0]!.options).toEqual(questions[0]!.options);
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
    // A compaction or a cleared conversation is no new start of the agent.
    for (const source of ["compact", "clear"]) {
      applyEvent(
        v,
        { ...env({ type: "session_start", agent_session_id: null }), raw: { hook_event_name: "SessionStart", source } },
        at(60),
      );
      expect([v.background, v.subagents]).toEqual([true, 1]);
    }
    applyEvent(v, env({ type: "session_start", agent_session_id: null }), at(60));
    expect([v.state, v.since, v.background, v.subagents]).toEqual(["idle", 60, false, 0]);
  });

  it("keeps when the present turn began through approvals and questions", () => {
    const v = newSessionView();
    const at = (now: number) => ({ ...ctx, now });
    applyEvent(v, env({ type: "turn_start", prompt: "go" }), at(100));
    applyEvent(v, env({ type: "needs_permission", tool: "Bash", input: { command: "ls" } }), at(200));
    applyEvent(v, env({ type: "tool_end", id: "t", name: "Bash", ok: true, output: null }), at(800));
    expect([v.state, v.since, v.turnStart]).toEqual(["working", 800, 100]);
    applyEvent(v, env({ type: "turn_end", summary: "ok", stop_reason: "end_turn" }), at(900));
    // Work that comes after the turn ended, with no prompt of its own.
    applyEvent(v, env({ type: "tool_start", id: "u", name: "Read", input: {} }), at(950));
    expect([v.state, v.turnStart]).toEqual(["working", 950]);
    applyEvent(v, env({ type: "turn_start", prompt: "next" }), at(990));
    expect(v.turnStart).toBe(990);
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
});

describe("the closing line of a turn and the detail of an ask", () => {
  it.each([
    ["All good\nDONE: fixed", "DONE: fixed"],
    ["**BLOCKED:** no `key`\n\n", "BLOCKED: no key"],
    ["DONE: fixed it\n```", ""],
    ["DONE:", ""],
  ])("turn end %j closes with %j", (summary, closing) => {
    const v = newSessionView();
    applyEvent(v, env({ type: "turn_end", summary, stop_reason: "end_turn" }), ctx);
    expect(v.closing).toBe(closing);
  });

  it.each([
    ["ls -la", { command: "rm" }, "Bash  ls -la"],
    ["---", { command: "ls" }, "Bash  ls"],
    ["", { command: "  ", cmd: "make" }, "Bash"],
    [null, { file_path: "/a/b" }, "Bash  /a/b"],
    // A command is shown whole, its comment line too; a long one is cut.
    [null, { command: "# install deps\nnpm ci" }, "Bash  # install deps\nnpm ci"],
    [null, { command: "x".repeat(450) }, `Bash  ${"x".repeat(399)}…`],
    [null, { n: "y".repeat(450) }, `Bash  ${`{"n":"${"y".repeat(450)}"}`.slice(0, 399)}…`],
  ])("detail %j with input %j shows %j", (detail, input, shown) => {
    const v = newSessionView();
    applyEvent(v, env({ type: "needs_permission", tool: "Bash", detail, input }), ctx);
    expect(v.detail).toBe(shown);
  });
});

describe("a terminal program's status", () => {
  const status = (s: Record<string, unknown>) => env({ type: "status", state: null, msg: null, progress: null, ...s });
  const after = (events: AgentEnvelope[], richAgent = false) => {
    const v = newSessionView();
    for (const e of events) applyEvent(v, e, { ...ctx, richAgent });
    return { state: v.state, detail: v.detail, doing: v.doing, said: v.said };
  };
  const started = env({ type: "session_start" });
  it.each([
    [
      "working sets the doing line with its progress",
      [status({ state: "working", msg: "Building\tthe  app", progress: 40 })],
      false,
      { state: "working", detail: "", doing: "Building the app · 40%", said: "" },
    ],
    [
      "a next-line character separates words; a byte-order mark and U+2065 show nothing",
      [status({ state: "working", msg: "a\u0085b\ufeffc\u2065d" })],
      false,
      { state: "working", detail: "", doing: "a bcd", said: "" },
    ],
    [
      "a progress beyond 100 shows no figure",
      [status({ state: "working", msg: "Copying", progress: 150 })],
      false,
      { state: "working", detail: "", doing: "Copying", said: "" },
    ],
    [
      "waiting without a text asks in the program's words",
      [status({ state: "waiting" })],
      false,
      { state: "input", detail: "The program needs you", doing: "", said: "" },
    ],
    [
      "an error without a text",
      [status({ state: "working", msg: "x" }), status({ state: "error" })],
      false,
      { state: "error", detail: "The program reported an error", doing: "", said: "" },
    ],
    [
      "done keeps the text as its last words",
      [status({ state: "working", msg: "x" }), status({ state: "done", msg: "All\u200b green" })],
      false,
      { state: "done", detail: "", doing: "", said: "All green" },
    ],
    [
      "a text alone updates a working session's line",
      [status({ state: "working", msg: "a" }), status({ msg: "b" })],
      false,
      { state: "working", detail: "", doing: "b", said: "" },
    ],
    [
      "an unknown state changes nothing",
      [status({ state: "working", msg: "a" }), status({ state: "sleeping", msg: "b" })],
      false,
      { state: "working", detail: "", doing: "a", said: "" },
    ],
    [
      "a waiting status does not overrule an approval",
      [env({ type: "needs_permission", tool: "Bash", detail: "ls" }), status({ state: "waiting" })],
      false,
      { state: "permission", detail: "Bash  ls", doing: "", said: "" },
    ],
    [
      "a question asked otherwise stays",
      [env({ type: "notice", kind: "agent_needs_input", message: "Pick one" }), status({ state: "done" })],
      false,
      { state: "input", detail: "Pick one", doing: "", said: "" },
    ],
    [
      "an agent with hooks takes only the doing line",
      [started, env({ type: "turn_start", prompt: "go" }), status({ state: "done", msg: "Step 2" })],
      true,
      { state: "working", detail: "go", doing: "Step 2", said: "" },
    ],
    [
      "a report without a text keeps the doing line of an agent with hooks",
      [started, env({ type: "turn_start", prompt: "go" }), status({ state: "working", msg: "Building" }), status({ state: "working" })],
      true,
      { state: "working", detail: "go", doing: "Building", said: "" },
    ],
    [
      "a text alone that cleans to nothing keeps the line",
      [status({ state: "working", msg: "a" }), status({ msg: "\u200b " })],
      false,
      { state: "working", detail: "", doing: "a", said: "" },
    ],
    [
      "a session that had other events takes only the doing line",
      [started, status({ state: "error", msg: "bad" })],
      false,
      { state: "idle", detail: "", doing: "", said: "" },
    ],
  ] as const)("%s", (_, events, rich, want) => expect(after([...events], rich)).toEqual(want));
});

describe("a permission prompt notice and refused tool calls", () => {
  it.each([
    [
      "names the tool of its message",
      "Claude needs your permission to use Bash.",
      { name: "Bash", input: { command: "ls" } },
      { tool: "Bash", detail: "ls" },
    ],
    [
      "another tool than the last one gets no detail",
      "Claude needs your permission to use Write",
      { name: "Bash", input: { command: "ls" } },
      { tool: "Write", detail: "" },
    ],
    [
      "falls back to the last tool",
      "Claude needs your permission",
      { name: "mcp__gh__issue", input: { title: "x" } },
      { tool: "gh · issue", detail: '{"title":"x"}' },
    ],
  ])("%s", (_, message, last, want) => {
    const v = newSessionView();
    applyEvent(v, env({ type: "tool_start", name: last.name, input: last.input }), ctx);
    applyEvent(v, env({ type: "notice", kind: "permission_prompt", message }), ctx);
    expect(v.q).toEqual({ kind: "perm", ...want });
    expect([v.state, v.detail]).toEqual(["permission", message]);
  });

  it("asks nothing more while a question is pending or just after an answer", () => {
    const v = newSessionView();
    applyEvent(v, env({ type: "needs_permission", tool: "Bash", detail: "ls", request_id: "r1" }), ctx);
    applyEvent(v, env({ type: "notice", kind: "permission_prompt", message: "… to use Write" }), ctx);
    expect([v.q?.kind === "perm" && v.q.tool, v.detail]).toEqual(["Bash", "Bash  ls"]);
  });

  const end = (raw: unknown, ok = false, output: unknown = null): AgentEnvelope => ({
    ...env({ type: "tool_end", id: "t", name: "Bash", ok, output }),
    raw,
  });
  it.each([
    [
      "the permission hook's denial",
      end({
        hook_event_name: "PermissionDenied",
        tool_name: "mcp__fs__rm",
        tool_input: { path: "/tmp/x" },
        reason: "Not  in\nthis folder",
      }),
      { tool: "fs · rm", detail: "/tmp/x", reason: "Not in this folder" },
    ],
    [
      "a denial in the error",
      end({ error: "Permission to use Bash has been denied.", tool_input: { command: "rm -rf /" } }),
      { tool: "Bash", detail: "rm -rf /", reason: "Permission to use Bash has been denied." },
    ],
    [
      "a request not granted, in the output",
      end({}, false, "Claude requested permissions to use Write, but you haven't granted it yet."),
      { tool: "Bash", detail: "", reason: "Claude requested permissions to use Write, but you haven't granted it yet." },
    ],
    [
      "an action denied",
      end({ error: "Permission for this action was denied" }),
      { tool: "Bash", detail: "", reason: "Permission for this action was denied" },
    ],
    [
      "auto mode blocked it",
      end({ error: "Auto mode has blocked this call" }),
      { tool: "Bash", detail: "", reason: "Auto mode has blocked this call" },
    ],
    [
      "refused by auto mode",
      end({ error: "Rejected by the auto mode" }),
      { tool: "Bash", detail: "", reason: "Rejected by the auto mode" },
    ],
    ["another failure is no refusal", end({ error: "No such file" }), null],
    ["a call that went through is no refusal", end({ error: "Permission to use Bash was denied" }, true), null],
  ])("%s", (_, e, want) => {
    const v = newSessionView();
    applyEvent(v, e, ctx);
    expect(v.refusal).toEqual(want);
    expect(refusalOf(e)).toEqual(want);
    if (want) {
      applyEvent(v, env({ type: "turn_start", prompt: "again" }), ctx);
      expect(v.refusal).toBeNull();
    }
  });

  it("cuts long details and reasons, and keeps no refusal of the Orchestrator", () => {
    const e = end({ hook_event_name: "PermissionDenied", tool_input: { command: "x".repeat(100) }, reason: "y".repeat(300) });
    const r = refusalOf(e)!;
    expect([[...r.detail].length, r.detail.endsWith("…"), [...r.reason].length]).toEqual([80, true, 200]);
    const v = newSessionView();
    applyEvent(v, e, { ...ctx, queen: true });
    expect(v.refusal).toBeNull();
  });
});
