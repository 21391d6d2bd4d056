import { describe, expect, it } from "vitest";

import {
  answerShown,
  askArgs,
  copyAfter,
  EMPTY_FAILURE,
  newSideId,
  offerRefusal,
  parseSideError,
  rejectionText,
  STOPPED,
} from "../../../src/features/side_chat/logic";

const SID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const COPY = "11111111-2222-4333-8444-555555555555";

describe("side conversations", () => {
  it("makes ids the core accepts", () => {
    const id = newSideId(1_700_000_000_000, 3);
    expect(id).toBe(`side-${(1_700_000_000_000).toString(36)}-3`);
    expect(id).toMatch(/^[A-Za-z0-9_-]{1,64}$/);
  });

  it("offers itself only for Claude Code conversations on this computer", () => {
    const cases: Array<[Parameters<typeof offerRefusal>[0], string | null]> = [
      [{ claude: false, host: "", hasConversation: true }, "Side conversations work with Claude Code sessions."],
      [{ claude: true, host: "box", hasConversation: true }, "Side conversations work with sessions on this computer."],
      [{ claude: true, host: "", hasConversation: false }, "This session has no conversation yet: send it a first message."],
      [{ claude: true, host: "local", hasConversation: true }, null],
      [{ claude: true, host: "", hasConversation: true }, null],
    ];
    for (const [facts, want] of cases) expect(offerRefusal(facts)).toBe(want);
  });

  it("forks the session first and continues its copy afterwards", () => {
    const first = askArgs({ sideId: "s", turn: 1, cwd: "/p", sessionSid: SID, copy: null, question: "q" });
    expect(first).toEqual({ sideId: "s", turn: 1, cwd: "/p", resumeSid: SID, fork: true, question: "q" });
    const copy = copyAfter({ text: "a", session_id: COPY, is_error: false }, SID, null);
    expect(copy).toBe(COPY);
    expect(askArgs({ sideId: "s", turn: 2, cwd: "/p", sessionSid: SID, copy, question: "q" })).toMatchObject({
      resumeSid: COPY,
      fork: false,
    });
    // The session's own id, in any case, or none, keeps what was known.
    expect(copyAfter({ text: "a", session_id: SID.toUpperCase(), is_error: false }, SID, COPY)).toBe(COPY);
    expect(copyAfter({ text: "a", session_id: null, is_error: false }, SID, null)).toBeNull();
  });

  it("reads answers and rejections", () => {
    expect(answerShown({ text: "", session_id: null, is_error: true })).toEqual({ text: EMPTY_FAILURE, error: true });
    expect(answerShown({ text: "no", session_id: null, is_error: true })).toEqual({ text: "no", error: true });
    expect(answerShown({ text: "yes", session_id: null, is_error: false })).toEqual({ text: "yes", error: false });
    const stopped = parseSideError(JSON.stringify({ kind: "stopped", message: "anything" }));
    expect(stopped.kind).toBe("stopped");
    expect(rejectionText(stopped)).toBe(STOPPED);
    const refused = parseSideError(JSON.stringify({ kind: "refused", message: "Write a question first." }));
    expect(rejectionText(refused)).toBe("Write a question first.");
    expect(parseSideError("Command side_ask not found")).toEqual({ kind: "failed", message: "Command side_ask not found" });
    expect(parseSideError(JSON.stringify({ kind: "odd", message: "x" })).kind).toBe("failed");
  });
});
