import { describe, expect, it, vi } from "vitest";

// Her memory as the core answers it: once with one entry, then a call that
// fails.
const calls: Array<() => Promise<unknown>> = [
  () => Promise.resolve({ ok: true, total: 1, facts: [{ category: "decision", key: "go", text: "Releases only with my go" }] }),
  () => Promise.reject(new Error("The Ondrel service answered 500")),
];
vi.mock("../../../src/app/frame", () => ({ nav: { view: "" } }));
vi.mock("../../../src/app/state", () => ({ ws: { state: { sessions: [] } } }));
vi.mock("../../../src/ui/toast", () => ({ ask: () => {}, showToast: () => {}, toast: () => {} }));
vi.mock("../../../src/features/knowledge/commands", () => ({
  queenMemory: () => calls.shift()!(),
  queenMemoryForget: () => Promise.resolve(""),
}));

const view = await import("../../../src/features/knowledge/memory_view");

describe("the memory cache", () => {
  it("holds a failed read in place of the answer it had", async () => {
    expect((await view.cloudMemoryTool({})).known).toBe(true);
    expect(await view.cloudMemoryTool({})).toEqual({ known: false, why: "The Ondrel service answered 500" });
    // Stored with its time: a read within the half-minute asks nothing more.
    await view.refreshMemory(false);
    expect(calls).toHaveLength(0);
  });
});
