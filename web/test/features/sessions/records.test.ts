import { describe, expect, it, vi } from "vitest";

const answer = { next: (): Promise<unknown> => Promise.resolve(true) };
vi.mock("../../../src/features/sessions/commands", () => ({ transcriptExists: () => answer.next() }));
vi.mock("../../../src/app/state", () => ({ ws: { state: { sessions: [], projects: [] } } }));
vi.mock("../../../src/features/agent_pane/view", () => ({ currentPane: () => null }));
vi.mock("../../../src/features/terminals/view", () => ({ currentTerminal: () => null }));

const { transcriptFound } = await import("../../../src/features/sessions/records");

describe("transcriptFound", () => {
  const rec = { id: "s1", name: "s1", kind: "agent" as const, cwd: "/p", claudeSessionId: "abc-1" };

  it.each([
    ["found", () => Promise.resolve(true), true],
    ["not found", () => Promise.resolve(false), false],
    ["a check that is refused", () => Promise.reject(new Error("The command transcript_exists failed")), false],
  ])("%s", async (_name, next, want) => {
    answer.next = next;
    expect(await transcriptFound(rec)).toBe(want);
  });

  it("is false without a conversation id, without asking", async () => {
    answer.next = () => Promise.reject(new Error("asked"));
    expect(await transcriptFound({ ...rec, claudeSessionId: undefined })).toBe(false);
  });
});
