import { describe, expect, it, vi } from "vitest";

const answer = { next: (): Promise<unknown> => Promise.resolve(true) };
const profilesAnswer = { next: (): Promise<unknown> => Promise.resolve([]) };
vi.mock("../../../src/features/sessions/commands", () => ({
  transcriptExists: () => answer.next(),
  agentProfiles: () => profilesAnswer.next(),
}));
vi.mock("../../../src/core/ipc", () => ({ hasBridge: () => true }));
vi.mock("../../../src/app/state", () => ({ ws: { state: { sessions: [], projects: [] } } }));
vi.mock("../../../src/features/agent_pane/view", () => ({ currentPane: () => null }));
vi.mock("../../../src/features/terminals/view", () => ({ currentTerminal: () => null }));

const { agentCanResume, loadProfiles, transcriptFound } = await import("../../../src/features/sessions/records");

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

describe("agentCanResume", () => {
  const gemini = { id: "gemini", name: "Gemini CLI", driver: "acp", caps: { resume: false } };

  // Claude Code's built-in profile answers for no id and for an id the
  // table lacks, also while the table could not be read.
  it.each([
    ["a failed read, unknown agent", () => Promise.reject(new Error("down")), "codex", true],
    ["a failed read, no agent", () => Promise.reject(new Error("down")), undefined, true],
    ["an agent the table lacks", () => Promise.resolve([gemini]), "codex", true],
    ["an agent whose profile cannot resume", () => Promise.resolve([gemini]), "gemini", false],
  ])("%s", async (_name, next, agent, want) => {
    profilesAnswer.next = next;
    await loadProfiles();
    expect(agentCanResume(agent)).toBe(want);
  });
});
