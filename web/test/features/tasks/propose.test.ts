import { describe, expect, it, vi } from "vitest";

vi.mock("../../../src/ui/toast", () => ({ toast: () => {} }));

import { signedResult, successText } from "../../../src/features/tasks/propose";

describe("the proposal's texts", () => {
  it.each([
    ["created, open", "Created task #4, open now.", "Proposed task #4: Fix it. Your team and your other computers see it now."],
    [
      "created, proposed",
      "Created task #4 (proposed)",
      "Proposed task #4: Fix it. Your team sees it now; agents can take it once an owner approves it.",
    ],
    // The words are matched with their case; the number must stand as a word.
    [
      "Open with a capital",
      "Created task #12, Open now.",
      "Proposed task #12: Fix it. Your team sees it now; agents can take it once an owner approves it.",
    ],
    ["lower-case created", "created task #12, open now", "Proposed: Fix it."],
    ["number not a word", "Created task #12abc", "Proposed: Fix it."],
    ["zero", "Created task #0 (proposed)", "Proposed: Fix it."],
    ["queued", "Task proposal QUEUED.", "Proposed: Fix it. It stays on this computer until it reaches your team."],
    ["empty", "", "Proposed: Fix it."],
  ])("%s", (_, answer, text) => expect(successText({ local: false, title: "Fix it", answer, signed: null, fellBack: false })).toBe(text));

  it("words a signed answer as the tool would", () => {
    expect(signedResult({ ok: true, doc: { change: { number: 3, state: "open" } } }).answer).toBe("Created task #3, open now.");
    expect(signedResult({ ok: true, doc: { change: { number: 3, state: "proposed" } } }).answer).toBe("Created task #3 (proposed).");
    expect(signedResult({ ok: true, doc: { queued: true } }).answer).toBe("Task proposal queued.");
    expect(signedResult({ ok: true, doc: {} }).answer).toBe("");
    expect(signedResult({ ok: false, code: "not_offered" })).toEqual({ answer: null });
    expect(signedResult({ ok: false }).error).toBe("Ondrel did not propose the task. Propose it again.");
  });
});
