import { describe, expect, it } from "vitest";

import { vaultRows, vaultStateOf } from "../../../src/features/orchestrator/vault_state";

const NOW = Date.UTC(2026, 11, 19, 9, 30);
const base = {
  ok: true,
  error: null,
  connected: true,
  workspace: "Acme",
  plan: "team",
  last_contact: new Date(NOW - 125_000).toISOString(),
  project: null,
  capture: null,
  linked: null,
  identity: false,
  folder: "/d/queen",
};

const shared = { name: "queen", shared: true, vault: "acme/queen" };
const waiting = { name: "queen", shared: false, vault: null, waiting: true, note: "waiting for your yes" };

describe("the Orchestrator's memory card", () => {
  it.each([
    { what: "no project", over: {}, value: "Only on this computer", sub: "Kept only on this computer, in /d/queen." },
    {
      what: "a link file but a project not shared, waiting for a yes",
      over: { linked: "acme/queen", project: waiting },
      value: "Only on this computer",
      sub: "Kept only on this computer, in /d/queen. Waiting for your yes.",
    },
    {
      what: "a link file but no project in the status",
      over: { linked: "acme/queen" },
      value: "Only on this computer",
      sub: "Kept only on this computer, in /d/queen.",
    },
    {
      what: "a shared project",
      over: { linked: "acme/queen", project: shared },
      value: "Synced",
      sub: "Synced with the vault acme/queen; last sync on this computer 2m ago",
    },
    {
      what: "a shared project whose status names no vault",
      over: { linked: "acme/queen", project: { shared: true } },
      value: "Synced",
      sub: "Synced with the vault acme/queen; last sync on this computer 2m ago",
    },
    {
      what: "a shared project and a last contact that is no date",
      over: { project: shared, last_contact: "soon" },
      value: "Synced",
      sub: "Synced with the vault acme/queen; last sync unknown",
    },
  ])("with $what says $value", (c) => {
    expect(vaultRows(vaultStateOf({ ...base, ...c.over }), NOW)).toMatchObject({ sub: c.sub, value: c.value, retry: false });
  });

  it("says when her memory's state is unknown or still asked", () => {
    expect(vaultRows(null, NOW).value).toBe("Checking");
    const failed = vaultRows(vaultStateOf({ ...base, ok: false, error: "Ondrel is not installed on this computer." }), NOW);
    expect(failed).toMatchObject({ value: "Unknown", retry: true });
    expect(failed.sub).toContain("Ondrel is not installed on this computer.");
    for (const bad of [null, {}, { ...base, folder: 3 }]) expect(vaultStateOf(bad)).toBeNull();
  });

  it("shows the capture gate's counts with the three largest reasons kept local", () => {
    const capture = { considered: 12345, captured: 1200, rejected: { too_short: 5, screen_pii: 2000, odd_reason: 7, no_reference: 1 } };
    const r = vaultRows(vaultStateOf({ ...base, project: shared, capture }), NOW);
    expect(r.capture).toEqual({
      sub: "Counts for this computer, all shared folders; texts never leave it. Kept local: personal data 2,000, odd_reason 7, too short 5.",
      value: "1,200 of 12,345 shared",
    });
    const none = vaultRows(vaultStateOf({ ...base, project: shared, capture: { considered: 1, captured: 1, rejected: {} } }), NOW);
    expect(none.capture?.sub.endsWith("Kept local: none.")).toBe(true);
    expect(vaultRows(vaultStateOf({ ...base, linked: "acme/queen", project: waiting, capture }), NOW).capture).toBeNull();
  });
});
