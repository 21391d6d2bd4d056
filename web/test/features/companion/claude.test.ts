import { describe, expect, it, vi } from "vitest";

vi.mock("../../../src/app/frame", () => ({ nav: { view: "compose" } }));
vi.mock("../../../src/app/registry", () => ({ onBoot: () => undefined, onEnterView: () => undefined }));
vi.mock("../../../src/features/companion/view", () => ({ probeVersion: async () => undefined }));
const { claudeLine } = await import("../../../src/features/companion/claude");

describe("the Claude Code line of Get started", () => {
  it.each([
    ["2.0.14 (Claude Code)", "Claude Code 2.0.14 is on this computer."],
    ["Claude Code 1.2", "Claude Code 1.2 is on this computer."],
    [null, "Claude Code was not found on your login PATH. Install it, or start another agent below."],
  ])("%s", (v, text) => expect(claudeLine(v)).toBe(text));
});
