import { describe, expect, it } from "vitest";

import { catalogFrom, gatewayView, GatewayPoller, modelLine, newSessionsText, sourceInUse, storedChoice } from "../../../src/features/access/models-logic";

const answer = (models: unknown[], extra: Record<string, unknown> = {}) => ({
  ok: true, offered: true, verified: true, subscription: true, gateway: true, paths: { claude: true, openai: "yes" },
  document: { schema: "ondrel.cloud.model-catalog/v1", models }, ...extra,
});
const flush = () => new Promise((res) => setTimeout(res, 0));
const host = { provider: "Nebius", host_country: "NL", upstream_model: "x" };

describe("catalog", () => {
  it("keeps usable open models only", () => {
    const c = catalogFrom(answer([
      { id: " glm-4.6 ", display_name: "GLM 4.6", vendor: "Zhipu", origin_country: "CN", status: "available", hosts: [host, { provider: "Groq", host_country: "US", host_region: "us-east" }] },
      { id: "glm-4.6", status: "available", hosts: [host] },
      { id: "claude-x", status: "available", hosts: [host] },
      { id: "gpt-oss-120b", vendor: "OpenAI", status: "available", hosts: [{ ...host, upstream_model: "openai/gpt-oss-120b" }] },
      { id: "no-country", status: "available", hosts: [{ provider: "P", host_country: " " }] },
      { id: "later", status: "soon", hosts: [host] },
    ]));
    expect(c.models.map((m) => m.id)).toEqual(["glm-4.6", "gpt-oss-120b"]);
    expect(c.ready).toBe(true);
    expect(c.paths).toEqual({ claude: true, openai: false });
    expect(modelLine(c.models[0]!)).toBe("Zhipu, from CN · Served by Nebius (NL), Groq (US, us-east)");
    expect(catalogFrom({ ok: false })).toEqual({ models: [], ready: false, paths: { claude: false, openai: false } });
  });
});

describe("gateway", () => {
  it("reads the answer", () => {
    expect(gatewayView({ ok: true, available: false, state: "ready" })).toEqual({ ready: false, state: "ready" });
    expect(gatewayView({ ok: true, state: "no_credit" })).toEqual({ ready: false });
    expect(gatewayView({ ok: true, state: null })).toEqual({ ready: false });
    expect(gatewayView({ ok: true, available: true, state: "ready", next_step: "top_up" })).toEqual({ ready: true, state: "ready", next_step: "top_up" });
    expect(newSessionsText(gatewayView({ ok: false }), null)).toBe("Ondrel could not say whether models from Ondrel can be used. New sessions use your own subscription until Ondrel answers.");
    expect(newSessionsText(gatewayView({ ok: true, available: false, state: "ready" }), null)).toBe("Models from Ondrel are not ready yet, so new sessions still use your own subscription.");
  });

  it("never asks while the own subscription is chosen, and refreshes once per five seconds of drawing", async () => {
    let now = 0;
    let asked = 0;
    let redraws = 0;
    const p = new GatewayPoller(async () => (asked++, { ok: true, available: true, state: "ready" }), () => redraws++, () => now);
    for (let i = 0; i < 3; i++) expect(p.for("own", true)).toEqual({ ready: false });
    expect(p.for("balance", false)).toEqual({ ready: false });
    expect(asked).toBe(0);
    p.for("balance", true);
    await flush();
    expect(asked).toBe(1);
    expect(redraws).toBe(1);
    now = 2000;
    expect(p.for("balance", true).ready).toBe(true);
    now = 9000;
    p.for("balance", true);
    await flush();
    expect(asked).toBe(2);
    expect(redraws).toBe(1);
  });

  it("decides the source in use", () => {
    const balance = { left: 5, stopped: false, low: false, none: false };
    expect(sourceInUse("balance", true, { ready: true }, balance)).toBe("balance");
    expect(sourceInUse("balance", true, { ready: true }, { ...balance, stopped: true })).toBe("own");
    expect(sourceInUse("balance", true, { ready: false }, balance)).toBe("own");
    expect(storedChoice(() => "balance")).toBe("balance");
    expect(storedChoice(() => "other")).toBe("own");
    expect(storedChoice(() => { throw new Error("no store"); })).toBe("own");
  });
});
