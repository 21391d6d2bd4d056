// Steering an Orchestrator on an ACP agent: how her conversation is
// compacted, the stamps her agent's events stand in for, her usage from the
// context her agent reports, and which agents she may run on.
import { describe, expect, it } from "vitest";

import { AcpMarks, ContextSteer, HANDOFF_ASK_AT, compactStep, type CompactRoad } from "../../../src/features/orchestrator/context_steer";
import { queenAgentChoices, sessionForAgent, type QueenProfile } from "../../../src/features/orchestrator/queen_agent";
import { NO_USAGE, QueenUsage } from "../../../src/features/orchestrator/usage";

describe("compacting her conversation", () => {
  it.each<[string, CompactRoad, ReturnType<typeof compactStep>]>([
    ["Claude Code in a terminal: typed in", { terminal: true }, { kind: "type" }],
    [
      "an ACP agent that lists /compact: sent as a prompt",
      { terminal: false, name: "Gemini", commands: ["/init", "/compact"] },
      { kind: "prompt", text: "/compact" },
    ],
    [
      "listed without its slash, in capitals",
      { terminal: false, name: "Gemini", commands: ["COMPACT"] },
      { kind: "prompt", text: "/compact" },
    ],
    [
      "an agent whose commands lack it: not sent, the reason shown",
      { terminal: false, name: "Gemini", commands: ["/init", "/compactify"] },
      { kind: "cannot", why: "Not compacted: Gemini offers no /compact command." },
    ],
    [
      "an agent that listed none",
      { terminal: false, name: "Goose", commands: [] },
      { kind: "cannot", why: "Not compacted: Goose offers no /compact command." },
    ],
    [
      "an agent that has not listed its commands yet",
      { terminal: false, name: "Goose", commands: null },
      { kind: "cannot", why: "Not compacted: Goose has not listed the commands it takes." },
    ],
  ])("%s", (_case, road, step) => {
    expect(compactStep(road)).toEqual(step);
  });
});

describe("her ACP agent's events as stamps", () => {
  const at = (m: number) => new Date(Date.UTC(2026, 11, 19, 9, m)).toISOString();

  it("reads the commands, a saved hand-off and the end of a compaction", () => {
    const m = new AcpMarks();
    expect(m.commandsOf("c1")).toBeNull();
    m.event("c1", { type: "notice", kind: "commands", message: "/init /compact" }, at(0));
    expect(m.commandsOf("c1")).toEqual(["/init", "/compact"]);
    // A save her agent replays on a resume is an old one.
    m.event("c1", { type: "tool_start", id: "r0", input: { key: "handoff-c1" }, replay: true }, at(1));
    m.event("c1", { type: "tool_end", id: "r0", ok: true, replay: true }, at(1));
    expect(m.stamps("c1")).toMatchObject({ handoff_at: null, handoff_saved_at: null });
    // Another knowledge call, a failed hand-off save, then a saved one.
    m.event("c1", { type: "tool_start", id: "t0", input: { action: "remember", category: "decision", key: "x" } }, at(1));
    m.event("c1", { type: "tool_end", id: "t0", ok: true }, at(1));
    expect(m.stamps("c1")?.handoff_saved_at).toBeNull();
    m.event("c1", { type: "tool_start", id: "t1", input: { action: "remember", category: "handoff", key: "handoff-c1" } }, at(2));
    m.event("c1", { type: "tool_end", id: "t1", ok: false }, at(3));
    expect(m.stamps("c1")).toMatchObject({ handoff_at: at(2), handoff_saved_at: null });
    m.event("c1", { type: "tool_start", id: "t2", input: { key: "handoff-c1" } }, at(4));
    m.event("c1", { type: "tool_end", id: "t2", ok: true }, at(5));
    expect(m.stamps("c1")).toMatchObject({ handoff_at: at(4), handoff_saved_at: at(5), compacted_at: null });
    // A turn's end counts as the compaction only after "/compact" was sent.
    m.event("c1", { type: "turn_end" }, at(6));
    expect(m.stamps("c1")?.compacted_at).toBeNull();
    m.compacting("c1");
    m.event("c1", { type: "turn_end" }, at(7));
    expect(m.stamps("c1")?.compacted_at).toBe(at(7));
    expect(m.stamps("c2")).toBeNull();
  });

  it("lets the steering compact once her hand-off is saved, and finish when the compaction ends", () => {
    let now = Date.UTC(2026, 11, 19, 9, 0);
    const steer = new ContextSteer(() => now);
    const m = new AcpMarks();
    const tick = (context: number) => steer.tick([{ conv: "c1", context, stamps: m.stamps("c1"), idle: true }]);
    expect(tick(HANDOFF_ASK_AT)[0]?.kind).toBe("ask");
    now += 60_000;
    m.event("c1", { type: "tool_start", id: "t", input: { category: "handoff" } }, new Date(now).toISOString());
    m.event("c1", { type: "tool_end", id: "t", ok: true }, new Date(now).toISOString());
    expect(tick(HANDOFF_ASK_AT + 5000)).toEqual([{ kind: "compact", conv: "c1" }]);
    m.compacting("c1");
    now += 60_000;
    m.event("c1", { type: "turn_end" }, new Date(now).toISOString());
    expect(tick(40_000)).toEqual([]);
    expect(steer.compacting("c1")).toBe(false);
  });
});

describe("her usage on an ACP agent", () => {
  it("asks by her session id and keeps only the context her agent reports", async () => {
    const asked: string[] = [];
    const u = new QueenUsage(
      async (a) => {
        asked.push(a.id);
        return { context_tokens: 152_000, tokens_today: 0, fresh_today: 0 };
      },
      async () => "/d/queen",
    );
    await u.refresh([{ conv: "c1", agent: "gemini", acp: true, cwd: "", present: "ws-1", earlier: ["old"] }], Date.now());
    expect(asked).toEqual(["ws-1"]);
    expect(u.of("c1")).toEqual({ ...NO_USAGE, context_tokens: 152_000 });
  });
});

describe("the agents she may run on", () => {
  const profiles: QueenProfile[] = [
    { id: "claude", name: "Claude Code", driver: "claude-pty", queen: true, resume: true },
    { id: "gemini", name: "Gemini CLI", driver: "acp", queen: true, resume: true },
    { id: "codex", name: "Codex", driver: "acp", queen: false, resume: false },
    { id: "goose", name: "Goose", driver: "acp", queen: true, resume: false },
  ];

  it("offers Claude Code and the installed ACP agents that can run her; a stored choice no longer offered stays, disabled", () => {
    expect(queenAgentChoices(profiles, new Set(["gemini", "codex"]), "claude").map((c) => c.value)).toEqual(["claude", "gemini"]);
    const gone = queenAgentChoices(profiles, new Set(["gemini"]), "goose");
    expect(gone.at(-1)).toEqual({ value: "goose", label: "Goose (not offered now)", disabled: true });
  });

  it("brings a stored session to the chosen agent", () => {
    const claude = { id: "s", agent: "claude", queen: true, claudeSessionId: "c-1", host: "box", rcwd: "~/ondrel-orchestrator" };
    const onGemini = sessionForAgent(claude, "gemini", () => "new");
    expect(onGemini).toMatchObject({ agent: "gemini", acp: true });
    // Claude's conversation id is nothing Gemini can resume, and the host
    // her Claude Code conversation moved to is not where an ACP agent runs.
    expect([onGemini.claudeSessionId, onGemini.host, onGemini.rcwd]).toEqual([undefined, undefined, undefined]);
    expect(sessionForAgent({ ...onGemini, claudeSessionId: "g-1" }, "gemini", () => "new").claudeSessionId).toBe("g-1");
    expect(sessionForAgent({ ...onGemini, claudeSessionId: "g-1" }, "goose", () => "new").claudeSessionId).toBeUndefined();
    const back = sessionForAgent({ id: "s", agent: "gemini", acp: true, claudeSessionId: "g-1" }, "claude", () => "fresh");
    expect(back).toEqual({ id: "s", agent: "claude", claudeSessionId: "fresh" });
    expect(sessionForAgent(claude, "claude", () => "fresh").claudeSessionId).toBe("c-1");
  });
});
