// After a start the session list follows the conversation's turn from its
// transcript; a read that fails (a host not reached for a moment) keeps the
// turn read before it.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const answers: Array<unknown> = [];
vi.mock("../../../src/features/conversation/commands", () => ({
  transcript: async () => {
    const next = answers.shift();
    if (next instanceof Error) throw next;
    return next;
  },
}));
vi.mock("../../../src/app/frame", () => ({ nav: { view: "session" }, requestRender: () => undefined }));
vi.mock("../../../src/app/state", () => ({ ws: { state: { sessions: [] } }, scheduler: { every: () => undefined } }));
vi.mock("../../../src/features/terminals/view", () => ({ tapOutput: () => () => undefined, typeInto: async () => undefined }));
vi.mock("../../../src/features/desktop/actions", () => ({ openLink: async () => undefined }));
vi.mock("../../../src/ui/toast", () => ({ toast: () => undefined }));

const registry = await import("../../../src/app/registry");
const view = await import("../../../src/features/conversation/view");

const working = { stamp: "1", items: [], turn_open: true, pending_ask: null, artifacts: [], truncated: false };

describe("watching a conversation after a start", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    registry.extendConversation("running", () => true);
  });
  afterEach(() => vi.useRealTimers());

  it("keeps the turn it read when a later read fails, and learns the next one", async () => {
    const place = { cwd: "/p", id: "c1", session: "s1", host: "box" };
    answers.push(working, new Error("box cannot be reached"), { ...working, stamp: "2", turn_open: false });
    view.watchConversation(place, 0);
    await vi.advanceTimersByTimeAsync(0);
    expect(view.conversationTurn(place)).toBe("working");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(view.conversationTurn(place)).toBe("working");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(view.conversationTurn(place)).toBe("idle");
  });
});
