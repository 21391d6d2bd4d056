import { describe, expect, it, vi } from "vitest";

const platform = { os: "linux" };
vi.mock("../../src/app/state", () => ({ platform, ws: { state: {} }, persist: () => {}, shortcuts: {} }));
vi.mock("../../src/app/settings", () => ({ drawSettings: () => {}, keepSettingsMarkup: () => {} }));
vi.mock("../../src/app/registry", () => ({ registerSettingsTab: () => {} }));

const { familyStack } = await import("../../src/app/appearance");

describe("the terminal's font family", () => {
  it.each([
    ["linux", "Hack", '"Hack", "DejaVu Sans Mono", "Liberation Mono", monospace'],
    ["linux", "Fira Code, Hack", '"Fira Code, Hack", "DejaVu Sans Mono", "Liberation Mono", monospace'],
    ["linux", "monospace", '"monospace", "DejaVu Sans Mono", "Liberation Mono", monospace'],
    ["linux", 'My "Odd" \\Mono', '"My \\"Odd\\" \\\\Mono", "DejaVu Sans Mono", "Liberation Mono", monospace'],
    ["linux", "DejaVu Sans Mono", '"DejaVu Sans Mono", "Liberation Mono", monospace'],
    ["macos", "SF Mono", 'ui-monospace, "SF Mono", Menlo, monospace'],
    ["windows", "Cascadia Mono", '"Cascadia Mono", Consolas, monospace'],
  ])("on %s, %j is written %s", (os, family, want) => {
    platform.os = os;
    expect(familyStack(family)).toBe(want);
  });
});
