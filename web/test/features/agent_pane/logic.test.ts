import { describe, expect, it } from "vitest";

import type { AgentEnvelope } from "../../../src/features/agent_view/logic";
import { LiveResults } from "../../../src/features/conversation/logic";
import {
  answeredText,
  answeredTogether,
  pickOption,
  questionAnswers,
  questionReply,
  type Ask,
  applyPaneEvent,
  enterAction,
  itemsFromTranscript,
  keptResult,
  newPane,
  permButtons,
  permissionShows,
  shownUserText,
  takeStep,
  CHANGE_LINES,
  transcriptIndexes,
  viaOndrel,
  workHeading,
  type Item,
} from "../../../src/features/agent_pane/logic";

const env = (event: Record<string, unknown>, driver = "claude-stream", raw: unknown = null): AgentEnvelope => ({
  ws_session: "s",
  agent_session_id: "c-1",
  agent: "claude",
  driver,
  event: event as AgentEnvelope["event"],
  raw,
});

describe("the conversation pane", () => {
  it("joins answers, groups tool steps and matches their ends", () => {
    const p = newPane("claude", "claude-stream");
    applyPaneEvent(p, env({ type: "turn_start", prompt: "Go" }), 0);
    applyPaneEvent(p, env({ type: "message", text: "Hel", thought: false }), 0);
    applyPaneEvent(p, env({ type: "message", text: "lo", thought: false }), 0);
    applyPaneEvent(p, env({ type: "tool_start", id: "t1", name: "Bash", title: null, input: { command: "ctx_read x" } }), 1000);
    applyPaneEvent(p, env({ type: "tool_start", id: "t2", name: "Read", title: "Read a.txt", input: {} }), 1000);
    const { finished } = applyPaneEvent(p, env({ type: "tool_end", id: "t1", name: "Bash", ok: false, output: "no" }), 3500);
    expect(finished?.result).toEqual({ id: "t1", tool: "Bash", arg: "Bash", ok: false, output: "no" });
    expect(p.items.map((i) => i.k)).toEqual(["user", "ai", "work"]);
    expect(p.items[1]).toEqual({ k: "ai", text: "Hello", at: 0 });
    const work = p.items[2] as Extract<(typeof p.items)[number], { k: "work" }>;
    expect(workHeading(work, false)).toBe("Worked · 2 steps · 3s · 1 via Ondrel");
    expect(viaOndrel(work)).toEqual({ text: "1 via Ondrel", tip: "1 of 2 steps went through Ondrel" });
    expect(p.sid).toBe("c-1");
    applyPaneEvent(p, env({ type: "message", text: "next", thought: false }), 0);
    applyPaneEvent(p, env({ type: "tool_start", id: "t3", name: "Edit", input: {} }), 0);
    expect(p.items.map((i) => i.k)).toEqual(["user", "ai", "work", "ai", "work"]);
  });

  it.each([
    ["an app and an id", "t1", { uri: "ui://w/a", html: "<p>" }, true],
    ["an app without an id", null, { uri: "ui://w/a" }, false],
    ["no app", "t1", undefined, false],
    ["a null app", "t1", null, false],
  ])("hands a finished step with %s to the tool views as needed", (_, id, app, handed) => {
    const p = newPane("gemini", "acp");
    applyPaneEvent(p, env({ type: "tool_start", id, name: "fetch", title: "mcp__w__show", input: { q: 1 } }, "acp"), 0);
    const result = { content: [], isError: true };
    const { offered } = applyPaneEvent(p, env({ type: "tool_end", id, name: "fetch", ok: false, output: null, app, result }, "acp"), 1);
    const step = (p.items[0] as Extract<Item, { k: "work" }>).steps[0]!;
    expect(offered ?? null).toEqual(handed ? { step, view: { id, title: "mcp__w__show", input: { q: 1 }, app, result } } : null);
  });

  it.each([
    ["a short output", "ok", true, null],
    ["one just under the size kept", "x".repeat(4095), true, null],
    ["one of 4,096 characters", "x".repeat(4096), true, "4.1k chars"],
    ["a failed long one", "x".repeat(5000), false, "5.0k chars · error"],
    ["a short one naming an archive entry", "cut: ctx_expand id=ab12cd", true, "25 chars"],
    ["one longer than 2M characters", "y".repeat(2_097_153), true, "2.1M chars · first 2M chars"],
  ])("keeps %s out of the chat as needed, under its step's title", (_, output, ok, note) => {
    const p = newPane("gemini", "acp");
    applyPaneEvent(p, env({ type: "tool_start", id: "t", name: "bash", title: "Run tests", input: {} }, "acp"), 0);
    const { finished } = applyPaneEvent(p, env({ type: "tool_end", id: "t", name: "bash", ok, output }, "acp"), 1);
    const r = finished!.result;
    const live = new LiveResults();
    live.add("c", { id: r.id, tool: r.tool, arg: r.arg, text: r.output!, error: !r.ok, ts: "" });
    const entry = live.entries("c")[0];
    const kept = entry ? keptResult(entry, live.text("c", "t")!) : null;
    expect(kept && [kept.title, kept.note]).toEqual(note && ["Run tests", note]);
    if (kept) expect(kept.text.length).toBe(Math.min(output.length, 2_097_152));
  });

  it("shows the change an edit asks about and the command a terminal request runs, wherever the call has them", () => {
    const call = (toolCall: Record<string, unknown>) => ({ sessionId: "x", options: [], toolCall });
    const cases: Array<[string, unknown, unknown, ReturnType<typeof permissionShows>]> = [
      [
        "a diff in the call's content",
        {},
        call({
          kind: "edit",
          content: [{ type: "diff", path: "/p/a.txt", oldText: "1\n2\n3\n4\n5\n6\n", newText: "1\n2\n3\nfour\n5\n6\n" }],
        }),
        { changes: [{ path: "/p/a.txt", kind: "diff", lines: ["  2", "  3", "- 4", "+ four", "  5", "  6"] }] },
      ],
      [
        "a new file's diff (no old text)",
        {},
        call({ kind: "edit", content: [{ type: "diff", path: "/p/n.md", oldText: null, newText: "one\ntwo\n" }] }),
        { changes: [{ path: "/p/n.md", kind: "new", lines: ["one", "two"] }] },
      ],
      [
        "an edit's old and new strings in its input",
        { file_path: "/p/e.ts", old_string: "let a = 1;", new_string: "let a = 2;" },
        call({ kind: "edit" }),
        { changes: [{ path: "/p/e.ts", kind: "diff", lines: ["- let a = 1;", "+ let a = 2;"] }] },
      ],
      [
        "a write's content in its input",
        { file_path: "/p/w.md", content: "hello\n" },
        call({ kind: "edit", locations: [{ path: "/p/w.md" }] }),
        { changes: [{ path: "/p/w.md", kind: "new", lines: ["hello"] }] },
      ],
      ["a command as a list of words", { command: ["bash", "-lc", "ls -la"] }, call({ kind: "execute" }), { command: "bash -lc ls -la" }],
      [
        "a command only in the call's text content",
        {},
        call({ kind: "execute", title: "Shell", content: [{ type: "content", content: { type: "text", text: "rm -rf build" } }] }),
        { command: "rm -rf build" },
      ],
      ["a read asks about nothing more", { path: "/p/r" }, call({ kind: "read" }), {}],
    ];
    for (const [name, input, raw, want] of cases) expect(permissionShows(input, raw), name).toEqual(want);

    const long = Array.from({ length: CHANGE_LINES + 5 }, (_, i) => `l${i}`).join("\n");
    const shown = permissionShows({}, call({ content: [{ type: "diff", path: "b", oldText: "", newText: long }] })).changes![0]!;
    expect(shown.lines).toHaveLength(CHANGE_LINES + 1);
    expect(shown.lines.at(-1)).toBe("… 5 more lines");

    // The pane's ask carries them.
    const p = newPane("gemini", "acp");
    applyPaneEvent(
      p,
      env(
        { type: "needs_permission", request_id: "r", tool: "Edit", detail: "/p/e.ts", input: cases[2]![1], options: [] },
        "acp",
        cases[2]![2],
      ),
      0,
    );
    expect(p.ask).toMatchObject({ kind: "perm", changes: cases[2]![3].changes });
  });

  it("shows what waits for the person and clears it at the turn's end", () => {
    const p = newPane("claude", "claude-stream");
    applyPaneEvent(p, env({ type: "needs_permission", request_id: null, tool: "Bash", detail: "", input: {}, options: [] }), 0);
    expect(p.ask).toBeNull();
    const options = [
      { id: "allow", label: "Allow", kind: "allow_once" },
      { id: "always", label: "Always allow", kind: "allow_always" },
      { id: "deny", label: "Deny", kind: "reject_once" },
    ];
    applyPaneEvent(p, env({ type: "needs_permission", request_id: "r1", tool: "Bash", detail: "ls", input: {}, options }), 0);
    // Claude Code's stream is allowed or denied once, in its own words.
    expect(p.ask?.kind === "perm" && p.ask.options.map((o) => o.id)).toEqual(["allow", "deny"]);
    expect([answeredText(p.ask!, "allow", "", true), answeredText(p.ask!, "deny", "", true)]).toEqual(["Allowed Bash", "Denied Bash"]);
    // A server's tool is named as the session list shows it.
    const mcp = { ...p.ask!, tool: "mcp__github__create_issue" } as Ask;
    expect(answeredText(mcp, "allow", "", true)).toBe("Allowed github · create_issue");
    expect(permButtons([{ id: "x", label: "X", kind: "other" }], "claude-stream")).toEqual([
      { id: "x", label: "X", kind: "other" },
      { id: "", label: "Denied", kind: "reject_once" },
    ]);
    expect(answeredText(p.ask!, "allow")).toBe("Allow · Bash");
    // Deny with no reject option sends the empty answer, also when an allow option has no id.
    const idless = { ...p.ask!, options: [{ id: "", label: "Allow", kind: "allow_once" }] } as Ask;
    expect(answeredText(idless, "")).toBe("Denied · Bash");
    applyPaneEvent(p, env({ type: "turn_end", summary: null, stop_reason: "cancelled" }), 0);
    expect(p.ask).toBeNull();
    expect(p.items).toEqual([{ k: "note", text: "Stopped." }]);
    // Other stop reasons add nothing, names of an object's own members too.
    for (const stop_reason of ["end_turn", "constructor", "toString", "__proto__"])
      applyPaneEvent(p, env({ type: "turn_end", summary: null, stop_reason }), 0);
    expect(p.items).toHaveLength(1);
    // A protocol agent's plain question takes the answer itself; none declines.
    const acp = newPane("gemini", "acp");
    applyPaneEvent(acp, env({ type: "question", request_id: "q1", text: "Colour?", options: ["Red", "Blue"], questions: null }, "acp"), 0);
    expect(answeredText(acp.ask!, "Blue")).toBe("Answered: Blue");
    expect(answeredText(acp.ask!, "")).toBe("Declined");
    expect(questionReply(acp.ask as Extract<Ask, { kind: "ask" }>, ["Blue"])).toEqual({ optionId: "Blue", said: "Blue" });
  });

  it("takes Claude Code's questions one step each, then answers with one object mapping each to its answer", () => {
    const p = newPane("claude", "claude-stream");
    const questions = [
      { question: "Colour?", options: [{ label: "Red" }, { label: "Blue" }] },
      { question: "Size?", options: [{ label: "S" }, { label: "L" }] },
    ];
    applyPaneEvent(p, env({ type: "question", request_id: "q2", text: "Colour?", options: ["Red", "Blue"], questions }), 0);
    const ask = p.ask as Extract<Ask, { kind: "ask" }>;
    expect(ask.questions).toEqual([
      { text: "Colour?", options: ["Red", "Blue"], multi: false },
      { text: "Size?", options: ["S", "L"], multi: false },
    ]);
    // A blank answer takes no step.
    expect([takeStep(ask, " "), takeStep(ask, "Blue"), ask.step, takeStep(ask, ""), ask.step]).toEqual(["blank", "next", 1, "blank", 1]);
    const reply = takeStep(ask, "roughly medium");
    if (typeof reply === "string") throw new Error(reply);
    expect(JSON.parse(reply.optionId)).toEqual({ "Colour?": "Blue", "Size?": "roughly medium" });
    expect(answeredText(ask, reply.optionId, reply.said, true)).toBe("Answered: Blue · roughly medium");
    // A question asked by its text alone is keyed by that text too.
    applyPaneEvent(p, env({ type: "question", request_id: "q3", text: "Go on?", options: ["Yes"], questions: null }), 0);
    const plain = p.ask as Extract<Ask, { kind: "ask" }>;
    const one = takeStep(plain, "Yes");
    expect(typeof one !== "string" && JSON.parse(one.optionId)).toEqual({ "Go on?": "Yes" });
  });

  // Picks are clicks on the options of one question, typed the text beside them.
  it.each([
    ["one pick", false, ["B"], "", "B"],
    ["a later pick replaces the one before", false, ["A", "C"], "", "C"],
    ["a pick and typed text", false, ["A"], " also D ", "A, also D"],
    ["several picks, in the order listed", true, ["C", "A"], "", "A, C"],
    ["a second click takes a pick back", true, ["A", "B", "A"], "", "B"],
    ["several picks and typed text", true, ["B", "A"], "also D", "A, B, also D"],
    ["typed text alone", true, [], "also D", "also D"],
  ])("answers a question with %s", (_, multiSelect, clicks, typed, answer) => {
    const p = newPane("claude", "claude-stream");
    const options = [{ label: "A" }, { label: "B" }, { label: "C" }];
    const questions = [{ question: "Which?", options, multiSelect }];
    applyPaneEvent(p, env({ type: "question", request_id: "q3", text: "Which?", options: ["A", "B", "C"], questions }), 0);
    const ask = p.ask as Extract<Ask, { kind: "ask" }>;
    expect(answeredTogether(ask)).toBe(multiSelect);
    for (const label of clicks) pickOption(ask, 0, label);
    const answers = questionAnswers(ask, [typed]);
    expect(answers).toEqual([answer]);
    expect(JSON.parse(questionReply(ask, answers).optionId)).toEqual({ "Which?": answer });
  });

  it("takes modes from a protocol session's start and ignores what is not its own", () => {
    const p = newPane("gemini", "acp");
    // Entries that are not modes with an id are left out.
    const availableModes = [null, { id: "a", name: "Ask" }, "c", { name: "No id" }, { id: "b" }];
    const raw = { session: { modes: { availableModes, currentModeId: "b" } } };
    applyPaneEvent(p, env({ type: "session_start", agent_session_id: "x" }, "acp", raw), 0);
    expect(p.modes).toEqual([
      { id: "a", name: "Ask" },
      { id: "b", name: "b" },
    ]);
    expect(p.mode).toBe("b");
    const v = p.v;
    for (const ev of [
      { type: "notice", kind: "subagent_start", message: "" },
      { type: "limit", provider: "x", message: "" },
      { type: "status", state: null, msg: null, progress: null },
    ])
      expect(applyPaneEvent(p, env(ev, "acp"), 0).changed).toBe(false);
    expect(p.v).toBe(v);
    applyPaneEvent(p, env({ type: "plan", entries: [{ content: "step", status: "in_progress", priority: "high" }] }, "acp"), 0);
    expect(p.plan).toEqual([{ content: "step", status: "in_progress" }]);
    applyPaneEvent(p, env({ type: "exit", reason: null }, "acp"), 0);
    expect(p.ended).toBe(true);
  });
});

describe("what ACP agents send that the pane must follow", () => {
  it.each([
    [
      "the first allow and the first reject of all four kinds",
      [
        { id: "once", label: "Allow once", kind: "allow_once" },
        { id: "always", label: "Always allow", kind: "allow_always" },
        { id: "no", label: "Reject", kind: "reject_once" },
        { id: "never", label: "Never", kind: "reject_always" },
      ],
      [
        { id: "once", label: "Allow once", kind: "allow_once" },
        { id: "no", label: "Reject", kind: "reject_once" },
      ],
    ],
    [
      // Gemini CLI and Qwen Code put the standing approval first: it is the
      // allow button; a deny is the first reject option, whichever it is.
      "the standing approval when it comes first",
      [
        { id: "proceed_always", label: "Always Allow", kind: "allow_always" },
        { id: "proceed_once", label: "Allow", kind: "allow_once" },
        { id: "never", label: "Never", kind: "reject_always" },
        { id: "cancel", label: "Reject", kind: "reject_once" },
      ],
      [
        { id: "proceed_always", label: "Always Allow", kind: "allow_always" },
        { id: "never", label: "Never", kind: "reject_always" },
      ],
    ],
    [
      "only a deny without an allow option",
      [{ id: "no", label: "No", kind: "reject_always" }],
      [{ id: "no", label: "No", kind: "reject_always" }],
    ],
    [
      "a refusal without an option when none rejects; a button carries its option's name",
      [{ id: "a", label: "", kind: "allow_once" }],
      [
        { id: "a", label: "", kind: "allow_once" },
        { id: "", label: "Denied", kind: "reject_once" },
      ],
    ],
    ["only the refusal when there are no options", [], [{ id: "", label: "Denied", kind: "reject_once" }]],
  ])("offers one allow and one deny button: %s", (_name, options, buttons) => {
    expect(permButtons(options, "acp")).toEqual(buttons);
  });

  it("ends only the step of the same id: an end without an id is not the end of an empty one", () => {
    const p = newPane("qwen", "acp");
    applyPaneEvent(p, env({ type: "tool_start", id: "", name: "edit", title: "Empty id", input: {} }, "acp"), 0);
    applyPaneEvent(p, env({ type: "tool_end", name: "edit", ok: true, output: null }, "acp"), 1);
    const work = p.items[0] as Extract<(typeof p.items)[number], { k: "work" }>;
    expect(work.steps[0]!.ok).toBeUndefined();
    applyPaneEvent(p, env({ type: "tool_end", id: "", name: "edit", ok: true, output: null }, "acp"), 2);
    expect(work.steps[0]!.ok).toBe(true);
  });

  it("adds a step for every start, also of an id whose step is open; the call's locations are not its step", () => {
    const p = newPane("qwen", "acp");
    applyPaneEvent(p, env({ type: "tool_start", id: "c1", name: "edit", title: "WriteFile", input: {} }, "acp", { locations: [] }), 0);
    applyPaneEvent(
      p,
      env({ type: "tool_start", id: "c1", name: "edit", title: "Again", input: {} }, "acp", { locations: [{ path: "/p/notes.md" }] }),
      0,
    );
    const work = p.items[0] as Extract<(typeof p.items)[number], { k: "work" }>;
    expect(work.steps).toEqual([
      { id: "c1", title: "WriteFile", input: {}, qv: false },
      { id: "c1", title: "Again", input: {}, qv: false },
    ]);
  });

  it("runs a replayed conversation only until the agent has opened its session", () => {
    const p = newPane("claude", "acp");
    applyPaneEvent(p, env({ type: "turn_start", prompt: "Earlier question", replay: true }, "acp"), 0);
    applyPaneEvent(p, env({ type: "message", text: "Earlier answer", thought: false, replay: true }, "acp"), 0);
    expect(p.items).toEqual([
      { k: "user", text: "Earlier question" },
      { k: "ai", text: "Earlier answer" },
    ]);
    expect(p.working).toBe(true);
    applyPaneEvent(p, env({ type: "session_start" }, "acp"), 0);
    expect(p.working).toBe(false);
    // Replayed after the session started, it starts no turn.
    applyPaneEvent(p, env({ type: "turn_start", prompt: "Late", replay: true }, "acp"), 0);
    expect(p.working).toBe(false);
    applyPaneEvent(p, env({ type: "turn_start", prompt: "Now" }, "acp"), 0);
    expect(p.working).toBe(true);
    // After the agent ends, the next start replays again.
    applyPaneEvent(p, env({ type: "exit" }, "acp"), 0);
    applyPaneEvent(p, env({ type: "turn_start", prompt: "Earlier", replay: true }, "acp"), 0);
    expect(p.working).toBe(true);
  });
});

describe("the message field's Enter", () => {
  const key = (o: Partial<{ shiftKey: boolean; altKey: boolean; ctrlKey: boolean; isComposing: boolean }> = {}, k = "Enter") => ({
    key: k,
    shiftKey: false,
    altKey: false,
    ...o,
  });
  it.each([
    ["Enter sends", key(), "send"],
    ["Ctrl+Enter sends too", key({ ctrlKey: true }), "send"],
    ["Shift+Enter adds a line", key({ shiftKey: true }), null],
    ["Alt+Enter is left alone", key({ altKey: true }), null],
    ["an input method's Enter is its own", key({ isComposing: true }), null],
    ["another key does nothing here", key({}, "a"), null],
  ] as const)("%s", (_name, k, want) => {
    expect(enterAction(k)).toBe(want);
  });
});

describe("a message of the person in the pane", () => {
  it.each([
    ["  indented\n\nand a blank line after\n\n", "  indented\n\nand a blank line after\n\n"],
    ["<cloud-brief>\nnote\n</cloud-brief>\n\n  fix it\n", "\n\n  fix it\n"],
    ["<cloud-brief>only</cloud-brief>\n \n", null],
    [" \n", null],
  ])("%j", (text, shown) => {
    expect(shownUserText(text)).toBe(shown);
  });
});

describe("a chat's messages in its transcript", () => {
  const at = (s: number) => Date.UTC(2026, 0, 1, 12, 0, s);
  const iso = (s: number) => new Date(at(s)).toISOString();
  const user = (text: string, s?: number): Item => (s === undefined ? { k: "user", text } : { k: "user", text, at: at(s) });
  const line = (kind: string, text: string, s: number) => ({ kind, text, ts: iso(s) });

  it("pairs each message with its own line and leaves one not written yet without", () => {
    const items: Item[] = [user("yes", 0), { k: "ai", text: "ok", at: at(1) }, user("yes", 10), user("yes", 20)];
    const lines = [line("user", "yes", 0), line("assistant", "ok", 1), line("user", "yes", 11)];
    // The newest "yes" is not in the transcript yet: it must not take the
    // older one's line, whose point lies before another message.
    expect([...transcriptIndexes(items, lines)]).toEqual([
      [0, 0],
      [2, 2],
    ]);
    // A line far from the message's time is another message with the same words.
    expect([...transcriptIndexes([user("yes", 0)], [line("user", "yes", -40)])]).toEqual([]);
  });

  it("matches by words when the pane has no time, and skips what differs", () => {
    const items: Item[] = [user("first"), user("  second "), user("third")];
    const lines = [line("user", "first", 0), line("work", "", 1), line("user", "second", 2), line("user", "other", 3)];
    expect([...transcriptIndexes(items, lines)]).toEqual([
      [0, 0],
      [1, 2],
    ]);
  });

  it("reads a transcript back into messages with their times and finished steps", () => {
    const items = itemsFromTranscript([
      { kind: "user", text: "Do it", ts: iso(0), tools: [] },
      {
        kind: "work",
        text: "",
        ts: iso(1),
        tools: [
          ["Bash", "ls"],
          ["Read", ""],
        ],
      },
      { kind: "assistant", text: "Done", ts: iso(2), tools: [] },
      { kind: "assistant", text: " ", ts: iso(3), tools: [] },
      { kind: "incoming", text: "from elsewhere", ts: iso(4), tools: [] },
    ]);
    expect(items).toEqual([
      { k: "user", text: "Do it", at: at(0) },
      {
        k: "work",
        steps: [
          { id: null, title: "Bash", input: null, where: "ls", qv: false, ok: true },
          { id: null, title: "Read", input: null, where: undefined, qv: false, ok: true },
        ],
        start: at(1),
        end: at(1),
      },
      { k: "ai", text: "Done", at: at(2) },
    ]);
    // Read back, every message finds its own line again.
    const lines = [line("user", "Do it", 0), line("work", "", 1), line("assistant", "Done", 2)];
    expect(transcriptIndexes(items, lines).get(0)).toBe(0);
  });
});
