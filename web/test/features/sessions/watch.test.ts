// Which agent program runs in a shell session is asked as its output flows,
// at most once every 3 s; output that comes while an ask runs is asked about
// once that ask is answered and its window is over.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const taps = new Set<(bytes: Uint8Array) => void>();
vi.mock("../../../src/features/terminals/view", () => ({
  tapOutput: (_id: string, fn: (bytes: Uint8Array) => void) => {
    taps.add(fn);
    return () => taps.delete(fn);
  },
  terminalState: () => "running",
  restartTerminal: async () => undefined,
}));
const answers: Array<(agent: string | null) => void> = [];
vi.mock("../../../src/features/sessions/commands", () => ({
  termAgent: () => new Promise<string | null>((res) => answers.push(res)),
}));
vi.mock("../../../src/app/frame", () => ({ requestRender: () => undefined }));
vi.mock("../../../src/features/sessions/records", () => ({ findRecord: () => undefined }));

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
