import { describe, expect, it, vi } from "vitest";

const loads: Array<(a: unknown) => void> = [];
let setups = 0;
vi.mock("../../../src/features/access/commands", () => ({
  accessAgents: () => new Promise((done) => loads.push(done)),
  acpBridgeSetup: async () => {
    setups++;
  },
}));
vi.mock("../../../src/core/ipc", () => ({ withListener: (_e: string, _h: unknown, work: () => Promise<unknown>) => work() }));
vi.mock("../../../src/ui/toast", () => ({ toast: () => undefined }));

const { bridgeRow, setUpBridge } = await import("../../../src/features/access/agents-view");

const codex = (ready: boolean) =>
  ({
    id: "codex",
    name: "Codex",
    installed: true,
    acp_ready: ready,
    acp_missing: ready ? null : "its bridge",
    acp_setup: "available",
  }) as never;

describe("a bridge set-up", () => {
  it("lasts until the list that follows it is in, ignoring presses meanwhile", async () => {
    const first = setUpBridge("codex");
    await vi.waitFor(() => expect(loads).toHaveLength(1));
    expect(bridgeRow(codex(false))).toMatchObject({ running: true, blocked: true });
    await setUpBridge("codex");
    expect(setups).toBe(1);

    loads[0]({ agents: [codex(true)], provisional: false });
    await first;
    expect(bridgeRow(codex(true))).toMatchObject({ running: false, blocked: false });
  });
});
