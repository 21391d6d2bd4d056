import { describe, expect, it, vi } from "vitest";

vi.mock("../../../src/ui/toast", () => ({ toast: vi.fn(), showToast: vi.fn(), ask: vi.fn() }));
vi.mock("../../../src/app/state", () => ({
  ws: { state: { sessions: [], projects: [], collapsed: {} } },
  persist: vi.fn(),
  live: {},
  scheduler: { every: vi.fn() },
}));
vi.mock("../../../src/app/frame", async (load) => ({ ...(await load<object>()), requestRender: vi.fn() }));

// The project's knowledge reads, answered when the test says.
const answers: Array<(v: unknown) => void> = [];
vi.mock("../../../src/features/knowledge/commands", () => ({
  projectKnowledge: vi.fn(() => new Promise((r) => answers.push(r))),
}));

import { observeStatus } from "../../../src/features/account_scope/scope";
import { knowledgeCache, loadKnowledge, markKnowledgeStale } from "../../../src/features/knowledge/view";

const signedIn = (u: string) => ({ ok: true, connected: true, account: `i=one;u=${u}` });

describe("knowledge across an account change", () => {
  it("forgets what it read and drops an answer read for the old account", async () => {
    observeStatus(signedIn("a"));
    const first = loadKnowledge("/p");
    answers.shift()!({ ok: true, facts: [{ text: "old" }] });
    await first;
    expect(knowledgeCache.get("/p")?.k?.facts).toHaveLength(1);

    const late = loadKnowledge("/q", true);
    expect(observeStatus(signedIn("b"))).toBe(true);
    expect(knowledgeCache.size).toBe(0);
    answers.shift()!({ ok: true, facts: [{ text: "old account" }] });
    await late;
    expect(knowledgeCache.has("/q")).toBe(false);
  });
});

describe("a change reported while a read runs", () => {
  it("leaves the entry stale, so the next read is forced", async () => {
    const read = loadKnowledge("/r");
    markKnowledgeStale("/r");
    answers.shift()!({ ok: true, facts: [] });
    await read;
    expect(knowledgeCache.get("/r")?.at).toBe(0);
    const again = loadKnowledge("/r");
    expect(answers).toHaveLength(1);
    answers.shift()!({ ok: true, facts: [{ text: "new" }] });
    await again;
    expect(knowledgeCache.get("/r")?.k?.facts).toHaveLength(1);
    expect(knowledgeCache.get("/r")?.at).toBeGreaterThan(0);
  });
});
