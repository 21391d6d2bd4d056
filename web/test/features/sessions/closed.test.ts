import { describe, expect, it, vi } from "vitest";

vi.stubGlobal("navigator", { platform: "Linux x86_64" });
const answers: Array<Promise<unknown>> = [];
vi.mock("../../../src/features/sessions/commands", () => ({
  recentSessions: () => answers.shift() ?? Promise.resolve([]),
  findConversations: () => Promise.resolve([]),
}));
vi.mock("../../../src/core/ipc", () => ({ hasBridge: () => true }));
vi.mock("../../../src/app/frame", () => ({ requestRender: () => undefined, selectSession: () => undefined }));
vi.mock("../../../src/app/state", () => ({
  ws: { state: { sessions: [], queenConvs: [], closedRemote: [], hidden: [], names: {}, recentCwds: [] } },
  persist: () => undefined,
}));

vi.mock("../../../src/features/agent_pane/view", () => ({ showAgentPane: () => undefined }));
vi.mock("../../../src/features/sessions/starts", () => ({ ensureTerminal: () => undefined, markBegun: () => undefined }));

vi.mock("../../../src/features/sessions/records", () => ({ stored: (r: unknown) => r }));

const { closedMarkup, loadClosed } = await import("../../../src/features/sessions/closed");

const entry = { session_id: "aaaa1111-0000", cwd: "/p", title: "Fix the build", updated: 10 };

// A read whose answer the test gives later.
function pending(): (answer: unknown) => Promise<void> {
  let settle!: (v: unknown) => void;
  answers.push(new Promise((resolve, reject) => (settle = (v) => (v instanceof Error ? reject(v) : resolve(v)))));
  const reading = loadClosed();
  return async (answer) => {
    settle(answer);
    await reading;
  };
}

describe("the Sessions view's recent conversations", () => {
  it("says it loads on every read and shows a failed one with a retry, over the list held so far", async () => {
    await pending()([entry]);
    expect(closedMarkup()).toContain("Fix the build");
    const again = pending();
    expect(closedMarkup()).toContain("Loading sessions…");
    expect(closedMarkup()).toContain("Fix the build");
    await again([entry]);
    expect(closedMarkup()).not.toContain("Loading sessions…");
    await pending()(new Error("no core"));
    const shown = closedMarkup();
    expect(shown).toContain("Sessions could not be loaded. no core");
    expect(shown).toContain('id="overview-closed-retry"');
    expect(shown).toContain("Fix the build");
  });
});
