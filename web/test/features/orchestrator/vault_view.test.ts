import { describe, expect, it, vi } from "vitest";

const asked: Array<(v: unknown) => void> = [];
const forced: boolean[] = [];
vi.mock("../../../src/core/ipc", async (orig) => ({ ...(await orig<object>()), hasBridge: () => true }));
vi.mock("../../../src/features/orchestrator/commands", () => ({
  queenVaultState: (force: boolean) =>
    new Promise((resolve) => {
      forced.push(force);
      asked.push(resolve);
    }),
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
    await vi.waitFor(() => expect(asked).toHaveLength(2));
    asked[1]!({ ok: true });
    await first;
  });

  it("follows a read under way with one forced read asked meanwhile, and the callers wait for both", async () => {
    asked.length = 0;
    forced.length = 0;
    let ended = 0;
    const calls = [refreshQueenVault(false), refreshQueenVault(true), refreshQueenVault(true)];
    for (const c of calls) void c.then(() => ended++);
    expect(asked).toHaveLength(1);
    asked[0]!({ ok: true });
    await vi.waitFor(() => expect(asked).toHaveLength(2));
    expect(ended).toBe(0);
    asked[1]!({ ok: true });
    await Promise.all(calls);
    expect(forced).toEqual([false, true]);
  });
});
