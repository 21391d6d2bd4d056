import { describe, expect, it, vi } from "vitest";

vi.stubGlobal("navigator", { platform: "Linux x86_64" });
const { heldAsOffline } = await import("../../src/ui/toast");

describe("a toast is held for a host that is not reached", () => {
  it("by the words that say so, wherever they stand", () => {
    const cases: Array<[string, boolean]> = [
      ["offline: box is reconnecting", true],
      ["Git did not answer: offline: box dropped the link", true],
      ["box dropped the link", false],
      ["Offline: box", false],
      ["You are offline", false],
      ["", false],
    ];
    for (const [text, held] of cases) expect(heldAsOffline(text), text).toBe(held);
  });
});
