import { beforeEach, describe, expect, it, vi } from "vitest";

const toasts: string[] = [];
vi.mock("../../../src/ui/toast", () => ({ toast: (text: string) => void toasts.push(text), ask: async () => null }));
vi.mock("../../../src/app/state", () => ({ platform: { fileManager: "Files" } }));
vi.mock("../../../src/features/desktop/commands", () => ({
  reveal: async () => {
    throw new Error("folder not found");
  },
  openLink: async () => {
    throw "No application is registered for it.";
  },
}));

const { openLink, reveal } = await import("../../../src/features/desktop/actions");

beforeEach(() => void toasts.splice(0));

describe("desktop actions that fail", () => {
  it.each([
    ["a folder", () => reveal("/p/src"), "Could not show the folder."],
    ["a project", () => reveal("/p", "project"), "Could not show it in Files."],
    ["a link", () => openLink("https://example.com/", {}), "Could not open it. No application is registered for it."],
    [
      "a file in its folder",
      () => openLink("/tmp/r.csv", {}, true),
      "Could not show it in the folder. No application is registered for it.",
    ],
    [
      "a card's link",
      () => openLink("https://example.com/", {}, false, "Could not open the link"),
      "Could not open the link. No application is registered for it.",
    ],
  ])("%s: a notice with the lead, then why", async (_what, run, text) => {
    await run();
    expect(toasts).toEqual([text]);
  });
});
