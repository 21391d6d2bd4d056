import { describe, expect, it, vi } from "vitest";

vi.mock("../../../src/ui/toast", () => ({ toast: () => {} }));

import { signedResult, successText } from "../../../src/features/tasks/propose";

const made = (number: number | null, open = false, queued = false) => ({ text: "any words", number, open, queued });

describe("the proposal's texts", () => {
  it.each([
    ["created, open", made(4, true), "Proposed task #4: Fix it. Your team and your other computers see it now."],
    ["created, proposed", made(4), "Proposed task #4: Fix it. Your team sees it now; agents can take it once an owner approves it."],
    ["queued", made(null, false, true), "Proposed: Fix it. It stays on this computer until it reaches your team."],
    ["neither", made(null), "Proposed: Fix it."],
    // The fields decide, not the words beside them.
    ["words only", { text: "Created task #9, open now; queued", number: null, open: false, queued: false }, "Proposed: Fix it."],
  ])("%s", (_, answer, text) => expect(successText({ local: false, title: "Fix it", answer, signed: null, fellBack: false })).toBe(text));

  it("reads a signed answer into the same fields", () => {
    expect(signedResult({ ok: true, doc: { change: { number: 3, state: "open" } } }).answer).toEqual({
      text: "Created task #3, open now.",
      number: 3,
      open: true,
      queued: false,
    });
    expect(signedResult({ ok: true, doc: { change: { number: 3, state: "proposed" } } }).answer?.text).toBe("Created task #3 (proposed).");
    expect(signedResult({ ok: true, doc: { queued: true } }).answer).toMatchObject({
      text: "Task proposal queued.",
      queued: true,
      number: null,
    });
    expect(signedResult({ ok: false, code: "not_offered" })).toEqual({ answer: null });
    expect(signedResult({ ok: false }).error).toBe("Ondrel did not propose the task. Propose it again.");
  });
});
