import { describe, expect, it, vi } from "vitest";

// Each `models_catalog` call waits until the test answers it.
const calls: Array<(answer: unknown) => void> = [];
vi.mock("../../../src/features/access/commands", () => ({
  modelsCatalog: () => new Promise((r) => calls.push(r)),
  gatewayState: async () => ({ ok: false }),
}));
vi.mock("../../../src/features/access/account-view", () => ({
  cloudConnected: () => true,
  onBillingReturn: () => undefined,
  usageAnswer: () => null,
}));
const nav = { view: "sessions" };
vi.mock("../../../src/app/frame", () => ({ nav }));
const draws: string[] = [];
vi.mock("../../../src/app/settings", () => ({ requestSettingsDraw: () => draws.push(nav.view) }));
vi.mock("../../../src/app/state", () => ({ persist: () => undefined, ws: { state: { sessions: [] } } }));
vi.mock("../../../src/ui/toast", () => ({ toast: () => undefined }));

const { observeStatus } = await import("../../../src/features/account_scope/scope");
const { catalog, catalogSettled } = await import("../../../src/features/access/models-view");

const flush = () => new Promise((res) => setTimeout(res, 0));
const offered = {
  ok: true,
  offered: true,
  verified: true,
  subscription: true,
  gateway: true,
  paths: { claude: true },
  document: {
    schema: "ondrel.cloud.model-catalog/v1",
    models: [{ id: "kimi-k2", display_name: "Kimi K2", status: "available", hosts: [{ provider: "P", host_country: "US" }] }],
  },
};

describe("the catalog store", () => {
  it("keeps one call in flight across an account change, and redraws an open settings page on news", async () => {
    observeStatus({ ok: true, connected: true, account: "u=a" });
    catalog();
    catalog();
    expect(calls).toHaveLength(1);

    // The account changes while the first call runs: a read makes a new call.
    observeStatus({ ok: true, connected: true, account: "u=b" });
    catalog();
    expect(calls).toHaveLength(2);

    // The old call lands: its answer is dropped and the new call stays the one in flight.
    calls[0]!(offered);
    await flush();
    expect(catalog().models).toEqual([]);
    expect(calls).toHaveLength(2);
    expect(draws).toEqual([]);

    nav.view = "settings";
    const settled = catalogSettled();
    calls[1]!(offered);
    expect(await settled).toBe(true);
    expect(catalog().models.map((m) => m.id)).toEqual(["kimi-k2"]);
    expect(draws).toEqual(["settings"]);
  });
});
