import { describe, expect, it, vi } from "vitest";

vi.mock("../../../src/ui/toast", () => ({ toast: () => {} }));

import { CommandError } from "../../../src/core/errors";
import { failureLine, formHtml, proposal, refusedLine, signedResult, successText } from "../../../src/features/tasks/propose";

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

describe("the status line of a failed proposal", () => {
  it.each([
    ["the core's words", "folder not found", "Not proposed."],
    ["the tool's own output", "error: title already taken", "Not proposed."],
    ["a technical text", "keyring: org.freedesktop.Secret.Error.IsLocked", "Not proposed."],
    ["a sentence", "The project folder is gone.", "Not proposed. The project folder is gone."],
    ["a refused connection", "connection refused (os error 111)", "Not proposed. Ondrel is not running or refused the connection."],
    ["nothing said", "", "Not proposed."],
  ])("%s", (_, text, line) => expect(failureLine(new CommandError(text))).toBe(line));

  // The refusal of a signed proposal is shown as it was written, even past
  // the length or outside the forms the general wording allows.
  it.each([
    [
      "the clock sentence",
      {
        ok: false,
        code: "signing_refused",
        error:
          "Ondrel set this task up with a time that is not now on this computer's clock, so nothing was signed and the task was not proposed. Check the computer's date and time, then propose it again.",
      },
    ],
    ["no sentence", { ok: false, code: "refused", error: "" }],
  ])("a signed refusal: %s", (_, answer) => {
    const error = signedResult(answer).error!;
    expect(error).toBe(answer.error || "Ondrel did not propose the task. Propose it again.");
    expect(refusedLine(error)).toBe(`Not proposed. ${error}`);
  });
});

describe("the project selector over all projects", () => {
  const a = { root: "/home/me/a", name: "a", host: null };
  const b = { root: "/home/me/b", name: "b", host: null };
  const draft = (project: string) => ({ project, title: "", goal: "", acceptance: "", errors: {}, status: "", busy: false });
  it.each([
    ["kept when it is offered", a.root, [a, b], a.root],
    ["moved to the first shown when it no longer is", a.root, [b], b.root],
  ])("a draft's project is %s", (_, kept, offered, shown) => {
    proposal.draft = draft(kept);
    const html = formHtml(offered, null);
    expect(proposal.draft.project).toBe(shown);
    expect(html).toContain(`<option value="${shown}" selected>`);
    proposal.draft = null;
  });
});
