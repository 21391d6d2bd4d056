import { describe, expect, it, vi } from "vitest";
import { CommandError } from "../../src/core/errors";

vi.stubGlobal("navigator", { platform: "Linux x86_64" });
const { heldAsOffline } = await import("../../src/ui/toast");

describe("a toast is held for a host that is not reached", () => {
  it("by its refusal's code or its answer's code, never by the words", () => {
    const cases: Array<[string, unknown, string | undefined, boolean]> = [
      ["not reached", new CommandError("offline: box is reconnecting", "not_connected"), undefined, true],
      ["not reached, other words", new CommandError("box dropped the link", "not_connected"), undefined, true],
      ["the words with another code", new CommandError("offline: box/a.txt", "missing"), undefined, false],
      ["the words in a refusal without a code", new CommandError("offline: box is reconnecting"), undefined, false],
      ["the words in a plain error", new Error("offline: box is reconnecting"), undefined, false],
      // An answer's error field comes with the answer's code beside it.
      ["an answer not reached", undefined, "not_connected", true],
      ["an answer with another code", undefined, "failed", false],
      ["an answer without a code", undefined, undefined, false],
      ["the refusal's code wins over the answer's", new CommandError("gone", "missing"), "not_connected", false],
    ];
    for (const [name, cause, code, held] of cases) expect(heldAsOffline({ error: true, cause, code }), name).toBe(held);
  });
});
