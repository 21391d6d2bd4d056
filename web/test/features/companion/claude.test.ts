import { describe, expect, it, vi } from "vitest";

const nav = { view: "compose", onboarded: false };
vi.mock("../../../src/app/frame", () => ({ nav }));
vi.mock("../../../src/app/registry", () => ({ onBoot: () => undefined, onEnterView: () => undefined }));
// The companion answered "not found" before; its next answer is held.
let answer: () => void = () => undefined;
let asked = 0;
const companion = { version: { ok: false, error: "ondrel: not found" }, installing: false, start: { phase: "idle" } };
vi.mock("../../../src/features/companion/view", () => ({
  companion,
  onCompanionChange: () => undefined,
  probeVersion: () => {
    asked++;
    return new Promise<void>((done) => (answer = done));
  },
}));
vi.mock("../../../src/features/companion/commands", () => ({ claudeVersion: () => Promise.resolve("2.0.14 (Claude Code)") }));
const slot = { innerHTML: "", dataset: {} as Record<string, string>, hidden: true, querySelector: () => null };
vi.stubGlobal("document", { getElementById: (id: string) => (id === "compose-tools" ? slot : null) });
const { checkStartPrograms, claudeLine } = await import("../../../src/features/companion/claude");

const ondrelBadge = () => /data-tool="Ondrel">.*?class="[^"]*badge[^"]*"[^>]*>([^<]*)</s.exec(slot.innerHTML)?.[1];

describe("the Claude Code line of Get started", () => {
  it.each([
    ["2.0.14 (Claude Code)", "Claude Code 2.0.14 is on this computer."],
    ["Claude Code 1.2", "Claude Code 1.2 is on this computer."],
    [null, "Claude Code was not found on your login PATH. Install it, or start another agent below."],
  ])("%s", (v, text) => expect(claudeLine(v)).toBe(text));
});

describe("Check your tools", () => {
  it("shows the companion as being checked again until its new answer, and asks it only until the first session", async () => {
    const run = checkStartPrograms();
    expect(asked).toBe(1);
    expect(ondrelBadge()).toBe("Checking…");
    companion.version = { ok: false, error: "ondrel: not found" };
    answer();
    await run;
    expect(ondrelBadge()).toBe("Not found");
    nav.onboarded = true;
    await checkStartPrograms();
    expect(asked).toBe(1);
  });
});
