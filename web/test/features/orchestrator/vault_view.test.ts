import { describe, expect, it, vi } from "vitest";

const asked: Array<(v: unknown) => void> = [];
vi.mock("../../../src/core/ipc", async (orig) => ({ ...(await orig<object>()), hasBridge: () => true }));
vi.mock("../../../src/features/orchestrator/commands", () => ({
  queenVaultState: () => new Promise((resolve) => asked.push(resolve)),
}));

const { refreshQueenVault } = await import("../../../src/features/orchestrator/vault_view");
const { observeStatus } = await import("../../../src/features/account_scope/scope");

describe("the Orchestrator's vault state card", () => {
  it("drops an answer read for the previous account and asks for the new one's", async () => {
    observeStatus({ ok: true, connected: true, account: "o=1" });
    const first = refreshQueenVault(true);
    expect(asked).toHaveLength(1);
    observeStatus({ ok: true, connected: true, account: "o=2" });
    asked[0]!({ ok: true });
    await first;
    expect(asked).toHaveLength(2);
    asked[1]!({ ok: true });
  });
});
