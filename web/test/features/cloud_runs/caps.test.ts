// Whether cloud runs are offered is asked with the task capabilities; a
// forced read of those while the last question is still open asks again.
import { describe, expect, it, vi } from "vitest";

let runCaps = 0;
const pending: Array<(a: unknown) => void> = [];
vi.mock("../../../src/features/cloud_runs/commands", () => ({
  cloudRunCaps: () => {
    runCaps++;
    return new Promise((resolve) => pending.push(resolve));
  },
}));
vi.mock("../../../src/features/tasks/commands", () => ({
  taskCaps: async () => ({ ok: true, cloud: [], local: null }),
}));
vi.mock("../../../src/features/remote_setup/index", () => ({
  addHostsPart: () => undefined,
  cloudComputersAnswer: () => null,
  loadComputers: async () => undefined,
}));
vi.mock("../../../src/features/tasks/cards", () => ({ addTaskActions: () => undefined, bump: () => undefined }));
vi.mock("../../../src/ui/toast", () => ({ ask: () => Promise.resolve(null), toast: () => undefined }));
vi.stubGlobal("document", { addEventListener: () => undefined });
vi.mock("../../../src/features/companion/settings-tab", () => ({ ondrelTabParts: [] }));

const { install } = await import("../../../src/features/cloud_runs/index");
const { loadCaps } = await import("../../../src/features/tasks/store");
install();

describe("the cloud-run capability", () => {
  it("is asked once more after a forced read that came while it was being asked", async () => {
    await loadCaps(false);
    expect(runCaps).toBe(1);
    await loadCaps(true);
    expect(runCaps).toBe(1);
    pending.shift()!({ ok: true, run: false });
    await vi.waitFor(() => expect(runCaps).toBe(2));
    pending.shift()!({ ok: true, run: false });
    await new Promise((r) => setTimeout(r, 0));
    expect(runCaps).toBe(2);
  });
});
