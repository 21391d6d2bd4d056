import { describe, expect, it, vi } from "vitest";
import { CommandError } from "../../src/core/errors";

vi.stubGlobal("navigator", { platform: "Linux x86_64" });
const { heldAsOffline } = await import("../../src/ui/toast");

describe("a toast is held for a host that is not reached", () => {
  it("by its refusal's code when it has one, never by the words", () => {
    const text = "Could not open it: offline: box is reconnecting";
    const cases: Array<[string, string, unknown, boolean]> = [
      ["not reached", text, new CommandError("offline: box is reconnecting", "not_connected"), true],
      ["not reached, other words", "Could not open it.", new CommandError("box dropped the link", "not_connected"), true],
      ["the words with another code", text, new CommandError("offline: box/a.txt", "missing"), false],
      ["the words in a refusal without a code", text, new CommandError("offline: box is reconnecting"), false],
      ["the words in a plain error", text, new Error("offline: box is reconnecting"), false],
      // An answer's error field comes without its refusal.
      ["an answer's words alone", "offline: box is reconnecting", undefined, true],
      ["an answer's other words", "The session did not start.", undefined, false],
    ];
    for (const [name, shown, cause, held] of cases) expect(heldAsOffline(shown, { error: true, cause }), name).toBe(held);
  });
});
