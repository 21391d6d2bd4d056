import { describe, expect, it } from "vitest";

import {
  balanceFigures,
  checkCredit,
  creditRows,
  gib,
  isPersonalPlan,
  packPrice,
  resetText,
  upgradeState,
  usageRows,
  type UsageAnswer,
} from "../../../src/features/access/usage-logic";

const usage = (quotas: UsageAnswer["quotas"], model_credit: Record<string, unknown> | null = null): UsageAnswer => ({
  ok: true,
  available: true,
  plan: "team",
  read_only: false,
  quotas,
  model_credit,
});

describe("usage card", () => {
  it("hides a card whose only row is the model credit", () => {
    expect(usageRows(usage([{ resource: "model_credit_usd_micros", used: 1, limit: 2, state: "ok" }]), 0)).toBeNull();
    expect(usageRows(null, 0)).toBeNull();
  });

  it("puts computers online first and reads limits, bytes and resets", () => {
    const now = Date.parse("2026-03-01T00:00:00Z");
    const rows = usageRows(
      usage([
        { resource: "storage_bytes", used: 5368709120, limit: 10737418240, state: "ok" },
        { resource: "bus_messages", used: 10, limit: 0, state: "full", reset_at: new Date(now + 90 * 60_000).toISOString() },
        { resource: "connected_instances", used: 2, limit: 3, state: "warn", next_step: "top_up" },
      ]),
      now,
    )!;
    expect(rows.map((r) => r.title)).toEqual(["Computers online at once", "Storage", "Messages"]);
    expect(rows[0]!.action).toEqual({ label: "Manage computers", url: "https://ondrel.dev/app/?to=hosts" });
    expect(rows[0]!.value).toBe("Almost used up");
    expect(rows[1]!.text).toBe("5 GiB of 10 GiB");
    expect(rows[1]!.value).toBe("50 %");
    expect(rows[2]).toMatchObject({ share: 1, value: "Limit reached", tone: "stop", text: "10 of 0 this month · resets in 2 h" });
    expect(gib(1610612736)).toBe("1.5 GiB");
    expect(resetText(new Date(now + 30_000).toISOString(), now)).toBe("resets in 30 s");
    expect(resetText("2026-03-05T00:00:00Z", now)).toBe("resets on Mar 5");
  });
});

describe("model credit", () => {
  const credit = {
    used_usd_micros: 1,
    limit_usd_micros: 10,
    left_usd_micros: 9,
    state: "ok",
    reset_at: "2026-04-01T00:00:00Z",
    used_pct: 130,
  };
  it("checks the reading", () => {
    expect(checkCredit(null)).toEqual({ ok: false, code: "unknown", error: "Ondrel sent a model credit the app cannot read." });
    expect(checkCredit({ ok: false, code: "not_offered" })).toMatchObject({
      code: "not_offered",
      error: expect.stringContaining("cannot read the model credit yet"),
    });
    const r = checkCredit({ ok: true, model_credit: credit, credit_topup: { pack_usd_micros: 0, max_packs: 3 } });
    expect(r).toMatchObject({ ok: true, pack: null, credit: { used_pct: 100 } });
    expect(checkCredit({ ok: true, model_credit: credit, credit_topup: { pack_usd_micros: 1, max_packs: "3" } }).ok).toBe(false);
    expect(packPrice(12_500_000)).toBe("$12.50");
    expect(packPrice(10_000_000)).toBe("$10");
    expect(isPersonalPlan(" Personal Plus")).toBe(true);
    expect(isPersonalPlan("personally")).toBe(false);
  });

  it("words the rows", () => {
    const r = checkCredit({
      ok: true,
      manage_billing: true,
      model_credit: { ...credit, state: "hard" },
      credit_topup: { pack_usd_micros: 20_000_000, max_packs: 2.7 },
    });
    const rows = creditRows(r, null, null);
    expect(rows.map((x) => x.title)).toEqual(["Model usage", "Paused", "Extra usage"]);
    expect(rows[0]!.value).toBe("100% of this month's usage used");
    expect(rows[1]!.text).toContain("renews on Apr 1 or the team");
    expect(rows[2]).toMatchObject({ button: "buy", text: expect.stringContaining("packs of $20, up to 2 a month") });
    expect(creditRows({ ok: false, code: "forbidden", error: "x" }, null, null)[0]).toEqual({
      title: "Model usage",
      text: "Only the team's owners and admins see its model credit.",
      button: undefined,
    });
    // A policy refusal, also as the service's own error object, reads as every panel words it.
    for (const a of [
      { ok: false, code: "policy_denied", policy: {} },
      { ok: false, error: { code: "policy_denied" } },
    ])
      expect(creditRows(checkCredit(a), null, null)[0]).toEqual({
        title: "Model usage",
        text: "Your team's policy refuses this. It is not tried again until an admin changes the policy.",
        button: "billing",
      });
    const none = checkCredit({ ok: true, model_credit: { ...credit, limit_usd_micros: 0 } });
    expect(creditRows(none, "personal", null)[0]!.text).toBe("Uses your own model access.");
  });
});

describe("balance", () => {
  it("derives the figures", () => {
    const c = { limit_usd_micros: 10, left_usd_micros: -5, state: "ok" };
    expect(balanceFigures(usage([], c))).toMatchObject({ left: 0, stopped: true });
    expect(balanceFigures(usage([], { ...c, left_usd_micros: 5, topup_available_usd_micros: 7 }))).toMatchObject({
      topupLeft: 5,
      planLeft: 0,
    });
    expect(balanceFigures(usage([], { ...c, limit_usd_micros: 0 }))).toEqual({ left: 0, stopped: false, low: false, none: true });
    expect(
      balanceFigures(usage([], { ...c, left_usd_micros: 5, top_up_url: "https://evil.example/ondrel.dev" }))?.topUpUrl,
    ).toBeUndefined();
    expect(balanceFigures(usage([], { ...c, left_usd_micros: 5, top_up_url: "https://Ondrel.dev/topup" }))?.topUpUrl).toBe(
      "https://Ondrel.dev/topup",
    );
  });
});

describe("the account's upgrade state", () => {
  const row = (next_step: string | null) => ({ resource: "agent_hours", limit: 10, used: 10, reset_at: null, state: "full", next_step });
  it.each([
    ["no record", null, "upgrade"],
    ["a paying account", usage([row("top_up"), row(null)]), "manage"],
    ["an account that may upgrade to Team", usage([row("top_up"), row("upgrade_team")]), "upgrade"],
    ["an account without a plan", usage([row("subscribe")]), "upgrade"],
    ["no step offered", usage([row(null)]), "upgrade"],
  ] as const)("%s", (_case, answer, state) => {
    expect(upgradeState(answer as UsageAnswer | null)).toBe(state);
  });
});
