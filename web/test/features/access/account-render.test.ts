// Settings › Account's cards at a render of the settings page: drawn again,
// and their figures read again once a minute old.
import { describe, expect, it, vi } from "vitest";

const asked: string[] = [];
vi.mock("../../../src/features/access/commands", () => ({
  cloudUsage: async () => (asked.push("cloud_usage"), { ok: true, available: true, quotas: [] }),
  modelCredit: async () => (asked.push("model_credit"), { ok: false, code: "not_offered", error: "" }),
}));
vi.mock("../../../src/app/settings", () => ({ requestSettingsDraw: () => undefined }));
vi.mock("../../../src/app/state", () => ({ ws: { state: { projects: [], sessions: [] } } }));
vi.mock("../../../src/ui/toast", () => ({ toast: () => undefined }));

const view = await import("../../../src/features/access/account-view");
view.setComputerStatusReader(async () => ({ ok: true, connected: true, account: "u=a" }));
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("a render of the settings page", () => {
  it("draws the cards again, and reads the usage and the model credit once a minute old", async () => {
    let now = 1_000_000;
    vi.spyOn(Date, "now").mockImplementation(() => now);
    let draws = 0;
    const cards = { draw: () => (draws++, view.cardsDrawn()), usageBlock: () => "", mounted: () => true, mountCards: () => undefined };
    view.setCardsCode(async () => cards);
    view.accountOpened();
    await flush();
    await flush();
    expect(asked.sort()).toEqual(["cloud_usage", "model_credit"]);

    asked.length = 0;
    const before = draws;
    now += 30_000;
    view.accountRendered();
    await flush();
    expect(draws).toBe(before + 1);
    expect(asked).toEqual([]);

    now += 31_000;
    view.accountRendered();
    await flush();
    expect(asked.sort()).toEqual(["cloud_usage", "model_credit"]);
  });
});
