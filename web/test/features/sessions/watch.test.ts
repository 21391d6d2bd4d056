// Which agent program runs in a shell session is asked as its output flows,
// at most once every 3 s; output that comes while an ask runs is asked about
// once that ask is answered and its window is over. The question that
// program shows on the screen makes the session wait for permission.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const taps = new Set<(bytes: Uint8Array) => void>();
vi.mock("../../../src/features/terminals/view", () => ({
  tapOutput: (_id: string, fn: (bytes: Uint8Array) => void) => {
    taps.add(fn);
    return () => taps.delete(fn);
  },
  terminalState: () => "running",
  restartTerminal: async () => undefined,
  readScreen: async () => screen.rows,
}));
const screen: { rows: string[] | null } = { rows: [] };
const raised: Array<string | null> = [];
const events: { state: string } = { state: "" };
vi.mock("../../../src/features/agent_view/view", () => ({
  agentView: () => (events.state ? { state: events.state } : undefined),
  setScreenQuestion: (_id: string, text: string | null) => raised.push(text),
}));
const answers: Array<(agent: string | null) => void> = [];
vi.mock("../../../src/features/sessions/commands", () => ({
  termAgent: () => new Promise<string | null>((res) => answers.push(res)),
}));
vi.mock("../../../src/app/frame", () => ({ requestRender: () => undefined }));
vi.mock("../../../src/features/sessions/records", () => ({
  findRecord: () => undefined,
  agentDisplayName: (agent: string) => (agent === "claude" ? "Claude Code" : agent),
}));

const watch = await import("../../../src/features/sessions/watch");
const state = await import("../../../src/features/sessions/session_state");

const output = () => {
  for (const fn of taps) fn(new Uint8Array([0x61]));
};

describe("asking which agent runs in a shell", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    taps.clear();
    answers.length = 0;
  });
  afterEach(() => {
    state.disposeView("s");
    vi.useRealTimers();
  });

  it("asks at once, then once per window, and again after a slow answer when output came meanwhile", async () => {
    watch.watchShell("s");
    output();
    expect(answers.length).toBe(1);
    output();
    output();
    // The window ends while the first ask still runs: nothing is asked yet.
    await vi.advanceTimersByTimeAsync(5000);
    expect(answers.length).toBe(1);
    answers[0]!("claude");
    await vi.advanceTimersByTimeAsync(20);
    expect(answers.length).toBe(2);
    expect(state.viewOf("s").seenAgent).toBe("claude");
    // Without output since, the next window asks nothing.
    answers[1]!(null);
    await vi.advanceTimersByTimeAsync(5000);
    expect(answers.length).toBe(2);
  });
});

describe("the question an agent program in a shell shows on its screen", () => {
  const ASKS = ["", "Do you want to proceed?", "❯ 1. Yes", "  2. No (esc)"];
  const QUESTION = "Claude Code: Do you want to proceed?";
  beforeEach(() => {
    vi.useFakeTimers();
    taps.clear();
    answers.length = 0;
    raised.length = 0;
    events.state = "";
    screen.rows = [];
  });
  afterEach(() => {
    state.disposeView("s");
    vi.useRealTimers();
  });
  // Output, then the screen as read 150 ms after it.
  const shows = async (rows: string[] | null) => {
    screen.rows = rows;
    output();
    await vi.advanceTimersByTimeAsync(160);
  };

  it("is raised once, given back when it is gone, and not raised again within 1.5 s of its answer", async () => {
    watch.watchShell("s");
    screen.rows = ASKS;
    output();
    // Read before the program is known: no reader, nothing raised.
    await vi.advanceTimersByTimeAsync(160);
    expect(raised).toEqual([]);
    // Read again once the answer names it.
    answers[0]!("claude");
    await vi.advanceTimersByTimeAsync(0);
    expect(raised).toEqual([QUESTION]);
    await shows(ASKS);
    // Unreadable (packed since it last printed): nothing changes.
    await shows(null);
    expect(raised).toEqual([QUESTION]);
    // Answered: the session is what it was; the question back at once is
    // its redrawing, not a new one.
    await shows(["ran"]);
    await shows(ASKS);
    expect(raised).toEqual([QUESTION, null]);
    await vi.advanceTimersByTimeAsync(1500);
    await shows(ASKS);
    expect(raised).toEqual([QUESTION, null, QUESTION]);
  });

  it("leaves a wait its events told of alone, and follows its own without output", async () => {
    watch.watchShell("s");
    events.state = "permission";
    await shows(ASKS);
    answers[0]!("claude");
    await vi.advanceTimersByTimeAsync(0);
    expect(raised).toEqual([]);
    events.state = "";
    await shows(ASKS);
    expect(raised).toEqual([QUESTION]);
    // With its question showing, the program is asked about without output:
    // once it is gone, so is the question.
    await vi.advanceTimersByTimeAsync(3000);
    expect(answers.length).toBe(2);
    answers[1]!(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(raised).toEqual([QUESTION, null]);
  });
});
