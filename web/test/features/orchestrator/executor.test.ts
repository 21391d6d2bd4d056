import { describe, expect, it, vi } from "vitest";
import { ApprovalQueue } from "../../../src/features/orchestrator/approvals";
import type { AuthorityState } from "../../../src/features/orchestrator/authority";
import { type ExecutorDeps, type QueenToolCall, QueenToolExecutor } from "../../../src/features/orchestrator/executor";

function world(over: Partial<ExecutorDeps> = {}) {
  const replies: Array<{ id: number; result: unknown; error: string | null }> = [];
  const asked: string[] = [];
  const logged: Array<[string, Record<string, unknown>]> = [];
  const ran: Array<[string, Record<string, unknown>]> = [];
  const state: AuthorityState = {
    home: "/home/p",
    projects: [
      { name: "web", root: "/home/p/web", level: "execute" },
      { name: "ops", root: "/home/p/ops", level: "observe" },
    ],
    folders: [],
    assignments: {},
    sessions: [
      { id: "q1", name: "Orchestrator · General", cwd: "", queen: true, conversation: "cloud" },
      { id: "w1", name: "ops worker", cwd: "/home/p/ops" },
    ],
  };
  let allow = true;
  const deps: ExecutorDeps = {
    reply: async (id, result, error) => void replies.push({ id, result, error }),
    state: () => state,
    askAgents: () => false,
    queenConversationOf: (s) => (s === "q1" ? "cloud" : null),
    askApproval: async (_tool, _args, who, reason) => {
      asked.push(`${who}${reason ? ` (${reason})` : ""}`);
      return allow;
    },
    logbook: (kind, fields) => void logged.push([kind, fields]),
    tools: {
      cloud_start_session: async (args) => (ran.push(["start", args]), { started: args.name, key: "k9" }),
      cloud_rename_session: async (args) => (ran.push(["rename", args]), { renamed: args.name }),
      cloud_message_session: async (args) => (ran.push(["message", args]), { sent_to: args.session }),
    },
    summary: { home: "/home/p" },
    ...over,
  };
  return { ex: new QueenToolExecutor(deps), replies, asked, logged, ran, setAllow: (v: boolean) => (allow = v) };
}

const fromQueen = (tool: string, args: Record<string, unknown>, id = 1): QueenToolCall => ({
  id,
  tool,
  args,
  agent: false,
  ws_session: "q1",
});

describe("the tool executor", () => {
  it("runs the Orchestrator's start with the project resolved and logs it", async () => {
    const w = world();
    await w.ex.call(fromQueen("cloud_start_session", { name: "tests", cwd: "web", prompt: "Run them" }));
    expect(w.replies).toEqual([{ id: 1, result: { started: "tests", key: "k9" }, error: null }]);
    expect(w.ran[0]![1].cwd).toBe("/home/p/web");
    expect(w.asked).toEqual([]);
    expect(w.logged).toContainEqual([
      "queen.action",
      { tool: "cloud_start_session", summary: "Start “tests”", by: "Orchestrator", conv: "cloud", session: "tests" },
    ]);
  });

  it("logs a start that was only queued under a kind the logbook takes", async () => {
    const w = world({ tools: { cloud_start_session: async () => ({ queued: true, status: "queued (position 1)", id: "q-7" }) } });
    await w.ex.call(fromQueen("cloud_start_session", { name: "tests", cwd: "web", prompt: "Run them" }));
    const kinds = w.logged.map(([k]) => k);
    expect(kinds).toEqual(["queen.start_queued"]);
    // The logbook refuses any other character in a kind.
    for (const k of kinds) expect(k).toMatch(/^[a-z._]{1,32}$/);
  });

  it("waits for a table filled when first needed; a failed fill answers the call and the next one fills it", async () => {
    const tools: ExecutorDeps["tools"] = {};
    let fills = 0;
    const w = world({
      tools,
      ready: async () => {
        if (++fills === 1) throw new Error("The tools did not load.");
        tools.cloud_rename_session = async (args) => ({ renamed: args.name });
      },
    });
    await w.ex.call(fromQueen("cloud_rename_session", { session: "ops worker", name: "x" }, 1));
    await w.ex.call(fromQueen("cloud_rename_session", { session: "ops worker", name: "y" }, 2));
    expect(w.replies).toEqual([
      { id: 1, result: null, error: "The tools did not load." },
      { id: 2, result: { renamed: "y" }, error: null },
    ]);
  });

  it("asks the person before organising in an observe folder and returns the decline", async () => {
    const w = world();
    w.setAllow(false);
    await w.ex.call(fromQueen("cloud_rename_session", { session: "ops worker", name: "x" }));
    expect(w.asked).toEqual(["The Orchestrator (“ops” is set to Observe.)"]);
    expect(w.replies[0]).toEqual({ id: 1, result: null, error: "The person declined this action (“ops” is set to Observe.)." });
    expect(w.ran).toEqual([]);
  });

  it("asks for an agent's message when the person wants to approve, unless the folder is at execute", async () => {
    const w = world({ askAgents: () => true });
    await w.ex.call({ id: 2, tool: "cloud_message_session", args: { session: "ops worker", text: "hi" }, agent: true, caller: "w2" });
    expect(w.asked).toEqual(["An agent"]);
    expect(w.replies[0]!.error).toBeNull();
  });

  it("refuses an Orchestrator tool from a session that is no conversation of hers", async () => {
    const w = world();
    await w.ex.call({ id: 3, tool: "cloud_start_session", args: {}, agent: false, ws_session: "nope" });
    expect(w.replies[0]!.error).toBe(
      "cloud_start_session is a Rovur tool: this connection is no Rovur conversation of this app. This call was refused and logged.",
    );
    expect(w.logged[0]![0]).toBe("cloud.refused");
  });

  it("refuses a path with control characters before anything runs", async () => {
    const w = world();
    await w.ex.call(fromQueen("cloud_start_session", { name: "x", cwd: "/home/p/web\u0007", prompt: "p" }));
    expect(w.replies[0]!.error).toMatch(/control character/);
    expect(w.ran).toEqual([]);
  });

  it("lets the permit hook through only in an execute folder", async () => {
    const w = world();
    await w.ex.permit({ id: 5, tool: "cloud_start_session", args: { cwd: "/home/p/web", name: "a", prompt: "b" }, ws_session: "q1" });
    await w.ex.permit({ id: 6, tool: "cloud_start_session", args: { cwd: "/home/p/ops", name: "a", prompt: "b" }, ws_session: "q1" });
    await w.ex.permit({ id: 7, tool: "cloud_start_session", args: { cwd: "/home/p/web" }, ws_session: "stranger" });
    expect(w.replies.map((r) => r.result)).toEqual([{ allow: true, folder: "web" }, { allow: false }, { allow: false }]);
    expect(w.logged).toContainEqual([
      "queen.executed",
      { session: "The Orchestrator", tool: "cloud_start_session", summary: "Start “a”", folder: "web", by: "Execute" },
    ]);
  });
});

describe("approval cards", () => {
  it("shows one card at a time and counts the waiting ones", async () => {
    const q = new ApprovalQueue(() => undefined);
    const answers = ["A", "B", "C"].map((t) => q.ask({ who: "The Orchestrator", title: t, detail: "" }));
    expect(q.header()).toBe("The Orchestrator asks for approval · 1 of 3");
    expect(q.shown()!.title).toBe("A");
    q.answer(true);
    q.answer(false);
    expect(q.header()).toBe("The Orchestrator asks for approval");
    q.answer(true);
    expect(await Promise.all(answers)).toEqual([true, false, true]);
  });

  it("keeps a card until the person answers, past the core's ten minutes", async () => {
    vi.useFakeTimers();
    try {
      const q = new ApprovalQueue(() => undefined);
      const answer = q.ask({ who: "An agent", title: "A", detail: "" });
      vi.advanceTimersByTime(11 * 60_000);
      expect(q.shown()!.title).toBe("A");
      q.answer(true);
      expect(await answer).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});
