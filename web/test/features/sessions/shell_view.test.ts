// A run waits for the session's Shell view to come alive, up to 60 waits
// of 150 ms, and looks once more after the last one.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

let aliveAt = Infinity;
vi.mock("../../../src/app/frame", () => ({ navigate: () => undefined, requestRender: () => undefined }));
vi.mock("../../../src/core/commands", () => ({ spawnSession: async () => undefined }));
vi.mock("../../../src/ui/toast", () => ({ toast: () => undefined }));
vi.mock("../../../src/ui/menu", () => ({ openActionMenu: () => undefined }));
vi.mock("../../../src/features/sessions/commands", () => ({}));
vi.mock("../../../src/features/sessions/hosts", () => ({ hostLabelOf: (h: string) => h }));
vi.mock("../../../src/features/sessions/records", () => ({ findRecord: () => null }));
vi.mock("../../../src/features/terminals/view", () => ({
  openTerminal: () => undefined,
  showTerminal: () => undefined,
  restartTerminal: async () => undefined,
  terminalState: () => (Date.now() >= aliveAt ? "running" : "starting"),
}));

const { shellViewOf } = await import("../../../src/features/sessions/runs");

describe("the Shell view a run waits for", () => {
  beforeEach(() => void vi.useFakeTimers({ now: 0 }));
  afterEach(() => void vi.useRealTimers());

  it.each([
    ["alive at once", 0, true],
    ["alive as the last wait ends", 60 * 150, true],
    ["alive only after the last wait", 60 * 150 + 1, false],
  ])("%s", async (name, at, found) => {
    aliveAt = at;
    const shell = shellViewOf({ id: name, name, kind: "agent", cwd: "/p" });
    await vi.advanceTimersByTimeAsync(20_000);
    expect((await shell) !== null).toBe(found);
  });
});
