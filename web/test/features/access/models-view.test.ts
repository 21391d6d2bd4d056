import { describe, expect, it, vi } from "vitest";

// Each `models_catalog` call waits until the test answers it.
const calls: Array<(answer: unknown) => void> = [];
let gateway: unknown = { ok: false };
let gatewayAsks = 0;
vi.mock("../../../src/features/access/commands", () => ({
  modelsCatalog: () => new Promise((r) => calls.push(r)),
  gatewayState: async () => (gatewayAsks++, gateway),
}));
// The usage answer as the Account tab holds it; a read brings `usageLater`
// when there is one.
let usage: unknown = null;
let usageLater: unknown = null;
// This page's cloud status, and what reading it again brings.
let connected = true;
let connectedLater = true;
vi.mock("../../../src/features/access/account-view", () => ({
  cloudConnected: () => connected,
  onBillingReturn: () => undefined,
  usageAnswer: () => usage,
  refreshUsage: async () => void (usage = usageLater ?? usage),
  refreshCloud: async () => void (connected = connectedLater),
}));
const stored: Record<string, string> = {};
vi.stubGlobal("localStorage", { getItem: (k: string) => stored[k] ?? null, setItem: (k: string, v: string) => (stored[k] = v) });
const nav = { view: "sessions" };
vi.mock("../../../src/app/frame", () => ({ nav }));
const draws: string[] = [];
vi.mock("../../../src/app/settings", () => ({ requestSettingsDraw: () => draws.push(nav.view) }));
vi.mock("../../../src/app/state", () => ({ persist: () => undefined, ws: { state: { sessions: [] } } }));
vi.mock("../../../src/ui/toast", () => ({ toast: () => undefined }));

const { observeStatus } = await import("../../../src/features/account_scope/scope");
const { GATE_TEXT } = await import("../../../src/features/access/models-logic");
const { catalog, catalogSettled, modelStartGate, startSource } = await import("../../../src/features/access/models-view");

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

describe("the source a new session uses", () => {
  const credit = (left: number, state = "ok") => ({
    ok: true,
    available: true,
    quotas: [],
    model_credit: { left_usd_micros: left, limit_usd_micros: 20_000_000, state },
  });
  const ready = { ok: true, available: true, state: "ready" };
  let account = 0;

  it.each([
    ["the balance, offered, ready and with credit", "balance", offered, ready, credit(5_000_000), null, "balance"],
    ["a usage answer read at the start", "balance", offered, ready, { ok: true, available: false }, credit(5_000_000), "balance"],
    ["the own subscription chosen", "own", offered, ready, credit(5_000_000), null, "own"],
    ["a catalog not ready", "balance", { ...offered, verified: false }, ready, credit(5_000_000), null, "own"],
    ["a gateway not ready", "balance", offered, { ok: true, available: false, state: "not_configured" }, credit(5_000_000), null, "own"],
    ["the gateway not answering", "balance", offered, { ok: false }, credit(5_000_000), null, "own"],
    ["no balance reported", "balance", offered, ready, null, null, "own"],
    ["the balance used up", "balance", offered, ready, credit(0, "hard"), null, "own"],
  ] as const)("%s", async (_n, choice, answer, gw, held, later, want) => {
    // A fresh account: no gateway answer yet, the catalog read anew.
    observeStatus({ ok: true, connected: true, account: `u=source-${++account}` });
    catalog();
    calls.at(-1)!(answer);
    await flush();
    stored["ondrel.model-source"] = choice;
    gateway = gw;
    usage = held;
    usageLater = later;
    const asksBefore = gatewayAsks;
    expect(await startSource()).toBe(want);
    expect(gatewayAsks - asksBefore).toBe(choice === "balance" && answer.verified ? 1 : 0);
  });

  it("reads the cloud status again when this page's says not connected, then waits for the catalog", async () => {
    observeStatus({ ok: true, connected: true, account: `u=source-${++account}` });
    stored["ondrel.model-source"] = "balance";
    gateway = ready;
    usage = credit(5_000_000);
    connected = false;
    const asked = calls.length;
    const source = startSource();
    await flush();
    expect(calls.length).toBe(asked + 1);
    calls.at(-1)!(offered);
    expect(await source).toBe("balance");
    // Still not connected after the read: the own subscription, nothing asked.
    connected = false;
    connectedLater = false;
    observeStatus({ ok: true, connected: true, account: `u=source-${++account}` });
    const before = gatewayAsks;
    expect(await startSource()).toBe("own");
    expect(gatewayAsks).toBe(before);
    connected = connectedLater = true;
  });
});

describe("the start gate of an agent session", () => {
  let account = 0;
  // The catalog never answers; `page` is this page's cloud status, `status`
  // what reading it again says.
  it.each([
    ["a page that missed the connection", false, true, null, "GATE"],
    ["a page that says connected", true, true, null, "GATE"],
    ["a computer not connected", false, false, null, null],
    ["the local flag set", false, true, "1", null],
  ])("on the balance with a silent catalog: %s", async (_, page, status, flag, want) => {
    observeStatus({ ok: true, connected: true, account: `u=gate-${++account}` });
    stored["ondrel.model-source"] = "balance";
    if (flag) stored["ondrel.gateway.test"] = flag;
    connected = page;
    connectedLater = status;
    try {
      expect(await modelStartGate(null, 20)).toBe(want === "GATE" ? GATE_TEXT : null);
    } finally {
      delete stored["ondrel.gateway.test"];
      connected = connectedLater = true;
    }
  });
});
