import { describe, expect, it } from "vitest";

import {
  catalogFrom,
  chooseQueenModel,
  gateChoice,
  gatewayView,
  GatewayPoller,
  isExcluded,
  modelLine,
  newSessionsText,
  ondrelRefusal,
  queenModelOptions,
  sourceInUse,
  storedChoice,
  type Catalog,
} from "../../../src/features/access/models-logic";

const answer = (models: unknown[], extra: Record<string, unknown> = {}) => ({
  ok: true,
  offered: true,
  verified: true,
  subscription: true,
  gateway: true,
  paths: { claude: true, openai: "yes" },
  document: { schema: "ondrel.cloud.model-catalog/v1", models },
  ...extra,
});
const flush = () => new Promise((res) => setTimeout(res, 0));
const host = { provider: "Nebius", host_country: "NL", upstream_model: "x" };

describe("catalog", () => {
  it("keeps usable open models only", () => {
    const c = catalogFrom(
      answer([
        {
          id: " glm-4.6 ",
          display_name: "GLM 4.6",
          vendor: "Zhipu",
          origin_country: "CN",
          status: "available",
          hosts: [host, { provider: "Groq", host_country: "US", host_region: "us-east" }],
        },
        { id: "glm-4.6", status: "available", hosts: [host] },
        { id: "claude-x", status: "available", hosts: [host] },
        { id: "gpt-oss-120b", vendor: "OpenAI", status: "available", hosts: [{ ...host, upstream_model: "openai/gpt-oss-120b" }] },
        { id: "no-country", status: "available", hosts: [{ provider: "P", host_country: " " }] },
        { id: "later", status: "soon", hosts: [host] },
        { id: "spaced", status: " available\u0085", hosts: [host] },
      ]),
    );
    expect(c.models.map((m) => m.id)).toEqual(["glm-4.6", "gpt-oss-120b", "spaced"]);
    expect(c.ready).toBe(true);
    expect(c.paths).toEqual({ claude: true, openai: false });
    expect(modelLine(c.models[0]!)).toBe("Zhipu, from CN · Served by Nebius (NL), Groq (US, us-east)");
    expect(catalogFrom({ ok: false })).toEqual({ models: [], ready: false, paths: { claude: false, openai: false } });
  });

  // The core reads these texts alike: Unicode white space (U+0085 in, a
  // byte-order mark out) and the full lower-case mapping.
  it.each([
    [{ id: "o3\u0085mini" }, true],
    [{ id: "\uFEFFgpt-4o" }, false],
    [{ id: "m1", vendor: "\uFEFFOpenAI" }, false],
    [{ id: "a\u0085gpt-oss-1", vendor: "OpenAI" }, false],
    [{ id: "\u00C5gpt-oss-1", vendor: "OpenAI" }, true],
    [{ id: "m1", display_name: "\u212Agpt" }, false],
    [{ id: "m1", display_name: "gpt\u0130" }, false],
    [{ id: "m1", display_name: "CLAUDE" }, true],
  ])("judges %j first-party: %s", (entry, excluded) => {
    expect(isExcluded({ status: "available", hosts: [{ provider: "P", host_country: "DE" }], ...entry })).toBe(excluded);
  });
});

describe("gateway", () => {
  it("reads the answer", () => {
    expect(gatewayView({ ok: true, available: false, state: "ready" })).toEqual({ ready: false, state: "ready" });
    expect(gatewayView({ ok: true, state: "no_credit" })).toEqual({ ready: false });
    expect(gatewayView({ ok: true, state: null })).toEqual({ ready: false });
    expect(gatewayView({ ok: true, available: true, state: "ready", next_step: "top_up" })).toEqual({
      ready: true,
      state: "ready",
      next_step: "top_up",
    });
    expect(newSessionsText(gatewayView({ ok: false }), null)).toBe(
      "Ondrel could not say whether models from Ondrel can be used. New sessions use your own subscription until Ondrel answers.",
    );
    expect(newSessionsText(gatewayView({ ok: true, available: false, state: "ready" }), null)).toBe(
      "Models from Ondrel are not ready yet, so new sessions still use your own subscription.",
    );
  });

  it("never asks while the own subscription is chosen, and refreshes once per five seconds of drawing", async () => {
    let now = 0;
    let asked = 0;
    let redraws = 0;
    const p = new GatewayPoller(
      async () => (asked++, { ok: true, available: true, state: "ready" }),
      () => redraws++,
      () => now,
    );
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

  it("counts an answer asked before an invalidate as stale, and lets a start wait for a first answer", async () => {
    let now = 0;
    const answers: Array<(a: unknown) => void> = [];
    const p = new GatewayPoller(
      () => new Promise((r) => answers.push(r)),
      () => undefined,
      () => now,
    );
    // A start with no answer yet waits for the one the refresh brings.
    const first = p.settled("balance", true);
    expect(answers).toHaveLength(1);
    answers[0]!({ ok: true, available: true, state: "stopped" });
    expect(await first).toEqual({ ready: false, state: "stopped" });
    // Back from a checkout while a refresh runs: its older answer does not
    // make the next drawing skip the ask.
    now = 6000;
    p.for("balance", true);
    expect(answers).toHaveLength(2);
    p.invalidate();
    now = 7000;
    p.for("balance", true);
    expect(answers).toHaveLength(2);
    answers[1]!({ ok: true, available: true, state: "stopped" });
    await flush();
    now = 8000;
    p.for("balance", true);
    expect(answers).toHaveLength(3);
    answers[2]!({ ok: true, available: true, state: "ready" });
    await flush();
    // With an answer since, a start takes the view at once.
    expect(await p.settled("balance", true)).toEqual({ ready: true, state: "ready" });
    expect(answers).toHaveLength(3);
  });

  it("decides the source in use", () => {
    const balance = { left: 5, stopped: false, low: false, none: false };
    expect(sourceInUse("balance", true, { ready: true }, balance)).toBe("balance");
    expect(sourceInUse("balance", true, { ready: true }, { ...balance, stopped: true })).toBe("own");
    expect(sourceInUse("balance", true, { ready: false }, balance)).toBe("own");
    expect(storedChoice(() => "balance")).toBe("balance");
    expect(storedChoice(() => "other")).toBe("own");
    expect(
      storedChoice(() => {
        throw new Error("no store");
      }),
    ).toBe("own");
  });
});

describe("Ondrel models at a start", () => {
  const model = (id: string) => ({
    id,
    name: `${id} name`,
    vendor: "V",
    origin_country: "FR",
    hosts: [{ provider: "p", host_country: "DE" }],
  });
  const open: Catalog = { models: [model("qwen-3")], ready: true, paths: { claude: true, openai: false } };
  const role = (source: "own" | "ondrel" | null, name: string | null = "Builder") => ({ kind: "role" as const, name, source });
  const queen = { kind: "queen" as const };

  it.each([
    ["an alias never refuses", role(null), open, true, "sonnet", true, false, null],
    ["a role without source on a store model that is fine", role(null), open, true, "qwen-3", true, false, null],
    [
      "not Claude Code",
      role("ondrel"),
      open,
      true,
      "qwen-3",
      false,
      false,
      "The role “Builder” runs on a model from Ondrel, which runs with Claude Code only, so this session did not start. Start it on Claude Code, or choose “Your subscription” for it under Settings › Roles.",
    ],
    [
      "on a remote host",
      role("ondrel"),
      open,
      true,
      "qwen-3",
      true,
      true,
      "The role “Builder” runs on a model from Ondrel, which runs on this computer only, so this session did not start. Start it on this computer, or choose “Your subscription” for it under Settings › Roles.",
    ],
    [
      "not ready",
      role("ondrel", null),
      open,
      false,
      "qwen-3",
      true,
      false,
      "The role runs on a model from Ondrel, and Ondrel cannot serve those models right now, so this session did not start. Start it again in a moment, or choose “Your subscription” for it under Settings › Roles.",
    ],
    [
      "the claude path closed",
      queen,
      { ...open, paths: { claude: false, openai: true } },
      true,
      "qwen-3",
      null,
      false,
      "The Orchestrator runs on a model from Ondrel, and Ondrel models are not available for Claude Code yet, so this conversation did not start. Start it again when they are, or choose another model for it under Settings › Agents & models.",
    ],
    [
      "a model no longer offered",
      role("ondrel"),
      open,
      true,
      "gone-1",
      true,
      false,
      "The role “Builder” runs on a model from Ondrel, and Ondrel no longer offers “gone-1”, so this session did not start. Choose “Your subscription” for it under Settings › Roles.",
    ],
    ["a role without source naming no store model starts", role(null), open, true, "gone-1", true, false, null],
  ] as const)("%s", (_n, who, c, ready, m, claude, remote, want) => {
    expect(ondrelRefusal({ who, catalog: c, ready, model: m, claude, remote })).toBe(want);
  });

  it("offers her models and says what a choice does", () => {
    const opts = queenModelOptions({ ...open, paths: { claude: false, openai: false } }, true, "old-model");
    expect(opts.map((o) => [o.value, o.label, !!o.disabled])).toEqual([
      ["", "Default", false],
      ["opus", "Opus", false],
      ["sonnet", "Sonnet", false],
      ["haiku", "Haiku", false],
      ["fable", "Fable", false],
      ["qwen-3", "qwen-3 name", true],
      ["old-model", "old-model (not offered now)", true],
    ]);
    expect(queenModelOptions(open, false, "").map((o) => o.value)).toEqual(["", "opus", "sonnet", "haiku", "fable"]);
    expect(chooseQueenModel({ choice: " qwen-3 ", current: "", catalog: open, ready: true, claude: true })).toEqual({
      keep: "qwen-3",
      say: "The Orchestrator starts on qwen-3 name from its next start.",
    });
    expect(chooseQueenModel({ choice: "haiku", current: "haiku", catalog: open, ready: true, claude: true })).toBeNull();
    expect(chooseQueenModel({ choice: "", current: "opus", catalog: open, ready: true, claude: true })).toEqual({
      keep: "",
      say: "The Orchestrator starts on its default model from its next start.",
    });
    expect(chooseQueenModel({ choice: "qwen-3", current: "", catalog: open, ready: true, claude: false })).toHaveProperty("refused");
    expect(gateChoice("ondrel", "own")).toBe("balance");
    expect(gateChoice(null, "balance")).toBe("balance");
    expect(gateChoice("own", "balance")).toBe("own");
  });
});
