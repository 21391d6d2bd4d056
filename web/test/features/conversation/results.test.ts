// The large results' list is asked for again only when the transcript's
// stamp changed, one ask at a time per session, and after a failure only
// once the wait (5 s, doubling up to 5 minutes) is over; the entries the
// live stream brought stay listed after the transcript's.
import { beforeEach, describe, expect, it, vi } from "vitest";

type Entry = { id: string; tool: string; arg: string; size: number; summary: string; ts: string; archive: string | null; error: boolean };
const asks: Array<{ resolve: (v: Entry[]) => void; reject: (e: Error) => void }> = [];
const read = vi.fn();
const transcript = vi.fn();
vi.mock("../../../src/features/conversation/commands", () => ({
  sessionToolResults: () => new Promise<Entry[]>((resolve, reject) => asks.push({ resolve, reject })),
  sessionToolResult: (...a: unknown[]) => read(...a),
  transcript: (...a: unknown[]) => transcript(...a),
}));
vi.mock("../../../src/app/state", () => ({ ws: { state: { sessions: [] } } }));
vi.mock("../../../src/features/terminals/view", () => ({ typeInto: async () => undefined }));

const results = await import("../../../src/features/conversation/results");

const entry = (id: string, size = 5000): Entry => ({
  id,
  tool: "Bash",
  arg: "make",
  size,
  summary: "",
  ts: "",
  archive: null,
  error: false,
});
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("asking for a session's large results", () => {
  let t = 0;
  const now = () => t;
  beforeEach(() => {
    asks.length = 0;
    t = 0;
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
  });

  it("asks on a new stamp only, one ask at a time, and waits longer after each failure", async () => {
    const p = { cwd: "/p", id: "conv-1" };
    await results.refreshResults(p, null, now);
    expect(asks).toHaveLength(0);

    const first = results.refreshResults(p, "s1", now);
    void results.refreshResults(p, "s2", now); // the first is still under way
    expect(asks).toHaveLength(1);
    asks[0]!.resolve([entry("a")]);
    await first;
    expect(results.resultsOf(p).map((e) => e.id)).toEqual(["a"]);
    await results.refreshResults(p, "s1", now);
    expect(asks).toHaveLength(1);

    // Failures: 5 s, then 10 s before the next ask.
    const failing = results.refreshResults(p, "s2", now);
    asks[1]!.reject(new Error("bridge gone"));
    await failing;
    t = 4999;
    await results.refreshResults(p, "s2", now);
    expect(asks).toHaveLength(2);
    t = 5000;
    const again = results.refreshResults(p, "s2", now);
    asks[2]!.reject(new Error("bridge gone"));
    await again;
    t = 5000 + 9999;
    await results.refreshResults(p, "s2", now);
    expect(asks).toHaveLength(3);
    t = 15000;
    const third = results.refreshResults(p, "s2", now);
    expect(asks).toHaveLength(4);
    asks[3]!.resolve([entry("a"), entry("b")]);
    await third;
    expect(results.resultsOf(p).map((e) => e.id)).toEqual(["a", "b"]);
    // Another session asks on its own.
    void results.refreshResults({ cwd: "/p", id: "conv-2" }, "s2", now);
    expect(asks).toHaveLength(5);
  });

  it("replaces the list only when its ids or sizes differ", async () => {
    const p = { cwd: "/q", id: "conv-3" };
    const seen: number[] = [];
    results.onResultsChange(() => seen.push(results.resultsOf(p).length));
    for (const [stamp, list] of [
      ["1", [entry("a")]],
      ["2", [{ ...entry("a"), summary: "other words" }]],
      ["3", [entry("a", 6000)]],
    ] as const) {
      const asked = results.refreshResults(p, stamp, now);
      asks.at(-1)!.resolve([...list]);
      await asked;
    }
    expect(seen).toEqual([1, 1]);
    expect(results.resultsOf(p)[0]).toMatchObject({ size: 6000, summary: "" });
  });

  it("opens a result from the live copy, else through the core, and says when it cannot", async () => {
    const p = { cwd: "/r", id: "conv-4" };
    results.noteAgentEvent({
      ws_session: "w",
      agent_session_id: "conv-4",
      event: { type: "tool_start", id: "t1", name: "Bash", input: { command: "ls" } },
    } as never);
    results.noteAgentEvent({
      ws_session: "w",
      agent_session_id: "conv-4",
      event: { type: "tool_end", id: "t1", output: "x".repeat(5000) },
    } as never);
    expect(results.resultsOf(p).map((e) => [e.id, e.tool, e.arg])).toEqual([["t1", "Bash", "ls"]]);

    const draws: Array<string | null> = [];
    const reader = new results.ResultReader(() => draws.push(reader.opened?.got?.source ?? reader.opened?.error ?? null));
    await reader.open(p, results.resultsOf(p)[0]!);
    expect(draws).toEqual(["memory"]);
    expect(read).not.toHaveBeenCalled();

    read.mockRejectedValueOnce(new Error("This result is no longer in the transcript."));
    await reader.open(p, entry("gone"));
    expect(draws.slice(1)).toEqual([null, "Could not read the result. This result is no longer in the transcript."]);
    expect(results.openedBody(reader.opened!, () => "")).toContain('role="alert"');

    let answer!: (v: unknown) => void;
    read.mockReturnValueOnce(new Promise((r) => (answer = r)));
    const opening = reader.open(p, entry("slow"));
    expect(results.openedBody(reader.opened!, () => "")).toContain("Loading the result…");
    answer({ text: "full text", truncated: true, source: "archive" });
    await opening;
    await settle();
    expect(results.openedBody(reader.opened!, () => "")).toContain("Ondrel archive · first 2M chars");
  });
  it("answers from memory only a copy the stream gave whole", async () => {
    const cut = 'ctx_expand(id="abcd1234") ' + "y".repeat(3974) + "…"; // 4000 bytes and the ellipsis
    const cases: Array<[string, string, string, boolean]> = [
      ["a protocol agent's long output", "acp", "x".repeat(5000), true],
      ["a stream output with a marker, whole", "claude-stream", 'ctx_expand(id="abcd1234") short', true],
      ["a stream output cut at 4000 bytes", "claude-stream", cut, false],
    ];
    for (const [what, driver, output, memory] of cases) {
      const conv = `conv-${driver}-${output.length}`;
      const p = { cwd: "/s", id: conv };
      read.mockReset();
      const env = { ws_session: "w", agent_session_id: conv, driver, event: { type: "tool_end", id: "t", output } } as never;
      results.keepStepResult(env, { id: "t", tool: "Bash", arg: "Bash", ok: true, output });
      expect(
        results.resultsOf(p).map((e) => e.id),
        what,
      ).toEqual(["t"]);
      read.mockResolvedValueOnce({ text: "from the transcript", truncated: false, source: "transcript" });
      const reader = new results.ResultReader(() => undefined);
      await reader.open(p, results.resultsOf(p)[0]!);
      expect(reader.opened?.got?.source, what).toBe(memory ? "memory" : "transcript");
      expect(read.mock.calls.length, what).toBe(memory ? 0 : 1);
    }
  });

  it("follows a transcript no pane reads and asks again when its stamp changed", async () => {
    const p = { cwd: "/t", id: "conv-5" };
    const answers: unknown[] = [{ stamp: "s1", items: [] }, { same: true }, { stamp: "s2", items: [] }, null];
    transcript.mockImplementation(async () => answers.shift());
    const following = results.followTranscript(p);
    await settle();
    expect(transcript.mock.calls[0]).toEqual([p, undefined]);
    asks.at(-1)!.resolve([entry("a")]);
    await following;
    expect(asks).toHaveLength(1);

    await results.followTranscript(p); // unchanged: nothing asked
    expect(transcript.mock.calls[1]).toEqual([p, "s1"]);
    expect(asks).toHaveLength(1);

    const changed = results.followTranscript(p);
    await settle();
    expect(asks).toHaveLength(2);
    asks.at(-1)!.resolve([entry("a"), entry("b")]);
    await changed;
    expect(results.resultsOf(p).map((e) => e.id)).toEqual(["a", "b"]);

    await results.followTranscript(p); // the transcript is gone: no ask, the list stays
    expect(asks).toHaveLength(2);
    expect(results.resultsOf(p)).toHaveLength(2);
  });

  it("keeps the conversation pane's large step results under its conversation until they are dropped", () => {
    const p = { cwd: "/s", id: "conv-5" };
    const env = (event: Record<string, unknown>) => ({ ws_session: "w5", agent_session_id: "conv-5", driver: "acp", event }) as never;
    const step = { id: "t1", tool: "edit", arg: "Write notes.md", ok: false, output: "x".repeat(5000) };
    expect(results.keepStepResult(env({}), step)).toBe("conv-5");
    expect(results.keepStepResult(env({}), { ...step, id: "t2", output: "short" })).toBeNull();
    // The pane hands its steps over; the stream's own copy is not taken twice.
    results.noteAgentEvent(env({ type: "tool_start", id: "t3", name: "edit", input: { path: "a" } }));
    results.noteAgentEvent(env({ type: "tool_end", id: "t3", output: "y".repeat(5000) }));
    expect(results.resultsOf(p).map((e) => [e.id, e.tool, e.arg, e.error])).toEqual([["t1", "edit", "Write notes.md", true]]);
    expect(results.keptResultOf("conv-5", "t1")?.got.text).toHaveLength(5000);
    results.dropKeptResults("conv-5");
    expect(results.resultsOf(p)).toEqual([]);
    expect(results.keptResultOf("conv-5", "t1")).toBeNull();
  });
});
