import { describe, expect, it } from "vitest";
import type { AuthorityState } from "../../../src/features/orchestrator/authority";
import { type QueenToolCall, QueenToolExecutor } from "../../../src/features/orchestrator/executor";
import { LEAD_MARKER } from "../../../src/features/orchestrator/framing";
import { batchedText, leadRefusal } from "../../../src/features/orchestrator/lead";

const MIN = 60000;

function world(o: { askAgents?: boolean; allow?: boolean; failSend?: boolean; level?: string; now?: number } = {}) {
  let now = o.now ?? Date.UTC(2026, 0, 5, 9, 0, 0);
  const timers: Array<{ at: number; fn: () => void }> = [];
  const ran: Array<[string, Record<string, unknown>]> = [];
  const logged: Array<[string, Record<string, unknown>]> = [];
  const asked: string[] = [];
  const replies: Array<{ result: unknown; error: string | null }> = [];
  const state: AuthorityState = {
    home: "/home/p",
    projects: [{ name: "web", root: "/home/p/web", level: o.level ?? "execute" }],
    folders: [],
    assignments: {},
    sessions: [{ id: "w1", name: "Docs", cwd: "/home/p/web" }],
  };
  const tool = (name: string) => async (args: Record<string, unknown>, ctx: { lead?: boolean }) => {
    if (!ctx.lead) throw new Error("not run as the Lead");
    ran.push([name, args]);
    if (o.failSend && name === "cloud_message_session" && String(args.text).includes("batched")) throw new Error("Docs has ended.");
    return name === "cloud_notify" ? { shown: true } : { ok: name };
  };
  const ex = new QueenToolExecutor({
    reply: async (_id, result, error) => void replies.push({ result, error }),
    state: () => state,
    askAgents: () => o.askAgents === true,
    queenConversationOf: () => null,
    askApproval: async (_t, _a, who) => (asked.push(who), o.allow !== false),
    logbook: (kind, fields) => void logged.push([kind, fields]),
    tools: Object.fromEntries(
      ["cloud_overview", "cloud_message_session", "cloud_conversation_message", "cloud_notify", "cloud_remind", "cloud_start_session"].map(
        (n) => [n, tool(n)],
      ),
    ),
    summary: { home: "/home/p" },
    leadWindowMs: () => 5 * MIN,
    clock: () => now,
    after: (ms, fn) => void timers.push({ at: now + ms, fn }),
    isPipelineEvent: (t) => t.startsWith("[pipeline-event]"),
  });
  const call = async (t: string, args: Record<string, unknown>) => {
    const p: QueenToolCall = { id: 1, tool: t, args, agent: true, verified: { kind: "lead", pid: 77 } as QueenToolCall["verified"] };
    await ex.call(p);
    return replies[replies.length - 1]!;
  };
  const advance = async (ms: number) => {
    now += ms;
    for (const t of timers.splice(0).sort((a, b) => a.at - b.at))
      if (t.at <= now) t.fn();
      else timers.push(t);
    await Promise.resolve();
    await Promise.resolve();
  };
  return { ex, call, advance, ran, logged, asked };
}

describe("the Lead's calls", () => {
  it.each([
    ["cloud_close_session", {}, "cloud_close_session is not open to the Lead: the Lead token covers messages"],
    ["cloud_task_decide", {}, "cloud_task_decide is not open to the Lead"],
    [
      "cloud_message_session",
      { session: "Docs", text: "x", answers: ["yes"] },
      "The Lead does not answer a session's approval or question card",
    ],
    ["cloud_message_session", { session: "Docs", text: "x", answers: "a" }, "The Lead does not answer"],
  ])("refuses %s %j and logs the refusal", async (tool, args, sentence) => {
    const w = world();
    const r = await w.call(tool, args);
    expect(r.error).toContain(sentence);
    expect(w.ran).toEqual([]);
    expect(w.logged[0]![0]).toBe("cloud.refused");
    expect(w.logged[0]![1]).toMatchObject({ tool, by: "Lead", pid: 77 });
  });

  it("lets empty answers through and runs reading tools at once, unlogged and never asked", async () => {
    const w = world({ askAgents: true });
    expect(leadRefusal("cloud_message_session", { answers: [] })).toBeNull();
    expect(leadRefusal("cloud_message_session", { answers: null })).toBeNull();
    expect((await w.call("cloud_overview", {})).result).toEqual({ ok: "cloud_overview" });
    expect(w.logged).toEqual([]);
    expect(w.asked).toEqual([]);
  });

  it("sends the first message at once, holds the next ones of the window and sends them as one batch", async () => {
    const w = world();
    expect((await w.call("cloud_message_session", { session: "Docs", text: "one" })).result).toEqual({ ok: "cloud_message_session" });
    const second = (await w.call("cloud_message_session", { session: "docs", text: "two\nlines" })).result as Record<string, unknown>;
    expect(second).toMatchObject({ batched: true, waiting: 1, sends_at: "2026-01-05T09:05:00.000Z" });
    expect(
      ((await w.call("cloud_message_session", { session: "Docs", text: "two\nlines" })).result as Record<string, unknown>).duplicate,
    ).toBe(true);
    await w.call("cloud_message_session", { session: "Docs", text: "three" });
    expect(w.logged.map((l) => l[1].summary)).toEqual([
      "Lead cloud_message_session",
      "Lead cloud_message_session: held for the batch",
      "Lead cloud_message_session: held for the batch",
      "Lead cloud_message_session: held for the batch",
    ]);
    expect(w.ran).toHaveLength(1);
    await w.advance(5 * MIN);
    expect(w.ran[1]![1].text).toBe("2 messages from the Lead, batched:\n\n- two\n  lines\n- three");
    expect(w.logged[w.logged.length - 1]).toEqual([
      "lead.action",
      { tool: "cloud_message_session", by: "Lead", summary: "Batched Lead cloud_message_session: 2 messages", session: "Docs" },
    ]);
    // The next window holds nothing: its flush removes the batch and the
    // following message goes out at once.
    await w.advance(5 * MIN);
    expect(w.ex.lead.pending()).toBe(0);
    await w.call("cloud_message_session", { session: "Docs", text: "four" });
    expect(w.ran[2]![1].text).toBe("four");
  });

  it("logs a failed flush", async () => {
    const w = world({ failSend: true });
    await w.call("cloud_message_session", { session: "Docs", text: "one" });
    await w.call("cloud_message_session", { session: "Docs", text: "two" });
    await w.call("cloud_message_session", { session: "Docs", text: "three" });
    await w.advance(5 * MIN);
    expect(w.logged[w.logged.length - 1]![0]).toBe("lead.failed");
    expect(w.logged[w.logged.length - 1]![1].summary).toBe("Batched Lead cloud_message_session (2) failed: Docs has ended.");
  });

  it("marks its conversation messages and notifications, one notification per window", async () => {
    const w = world();
    await w.call("cloud_conversation_message", { conversation: "", text: " hi " });
    expect(w.ran[0]![1].text).toBe(`${LEAD_MARKER}\n\nhi`);
    await w.call("cloud_conversation_message", { conversation: "cloud", text: "a" });
    await w.call("cloud_conversation_message", { conversation: "Cloud", text: "b" });
    await w.advance(5 * MIN);
    expect(w.ran[1]![1].text).toBe(`${LEAD_MARKER}\n\n2 messages from the Lead, batched:\n\n- a\n- b`);
    await w.call("cloud_notify", { title: "Build", urgent: true });
    expect(w.ran[2]![1]).toMatchObject({ title: "Lead: Build", urgent: false });
    const again = (await w.call("cloud_notify", { title: "Again" })).result as Record<string, unknown>;
    expect(again).toEqual({
      shown: false,
      why: "The Lead notified the person less than 5 min ago; one notification per window (until 2026-01-05T09:10:00.000Z).",
    });
    expect(w.logged[w.logged.length - 1]![1].summary).toBe("Lead cloud_notify: held for the batch");
  });

  it("refuses the 13th acting call of a window; refused notifications and duplicates do not count", async () => {
    const w = world();
    await w.call("cloud_notify", { title: "a" });
    await w.call("cloud_notify", { title: "b" });
    for (let i = 0; i < 11; i++) await w.call("cloud_remind", { text: `r${i}` });
    await w.call("cloud_message_session", { session: "Docs", text: "x" });
    const r = await w.call("cloud_start_session", { name: "more", cwd: "web" });
    expect(r.error).toBe(
      "The Lead made 12 acting calls in the last 5 min; this one is refused until older ones are out of the window. Batch what you have to say.",
    );
    await w.advance(5 * MIN);
    expect((await w.call("cloud_start_session", { name: "more", cwd: "web" })).error).toBeNull();
  });

  it("asks the person when she wants to be asked, and sends a pipeline event unbatched", async () => {
    const denied = world({ askAgents: true, allow: false, level: "observe" });
    expect((await denied.call("cloud_remind", { text: "x" })).error).toBeNull();
    expect((await denied.call("cloud_message_session", { session: "Docs", text: "x" })).error).toContain("The person declined this action");
    expect(denied.asked).toEqual(["The Lead"]);
    expect((await world({ askAgents: true }).call("cloud_message_session", { session: "Docs", text: "x" })).error).toBeNull();
    const w = world();
    await w.call("cloud_message_session", { session: "Docs", text: "one" });
    const ev = '[pipeline-event]{"pipeline":"1","status":"passed","mr":"!7","project":"web"}';
    expect((await w.call("cloud_message_session", { session: "Docs", text: ev })).result).toEqual({ ok: "cloud_message_session" });
    expect(w.logged[w.logged.length - 1]![1].summary).toBe("Lead pipeline event");
  });

  it("a single held text goes out as it is", () => {
    expect(batchedText("cloud_message_session", ["only\none"])).toBe("only\none");
  });
});
