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

describe("the Orchestrator's memory card", () => {
  it("says where her memory is kept and when it last synced", () => {
    expect(vaultRows(null, NOW).value).toBe("Checking");
    expect(vaultRows(vaultStateOf(base), NOW)).toMatchObject({
      sub: "Kept only on this computer, in /d/queen.",
      value: "Only on this computer",
      retry: false,
    });
    const synced = vaultRows(vaultStateOf({ ...base, linked: "acme/queen" }), NOW);
    expect(synced).toMatchObject({
      sub: "Synced with the vault acme/queen; last sync on this computer 2m ago",
      value: "Synced",
      capture: null,
    });
    expect(vaultRows(vaultStateOf({ ...base, linked: "acme/queen", last_contact: "soon" }), NOW).sub).toBe(
      "Synced with the vault acme/queen; last sync unknown",
    );
    const failed = vaultRows(vaultStateOf({ ...base, ok: false, error: "Ondrel is not installed on this computer." }), NOW);
    expect(failed).toMatchObject({ value: "Unknown", retry: true });
    expect(failed.sub).toContain("Ondrel is not installed on this computer.");
    for (const bad of [null, {}, { ...base, folder: 3 }]) expect(vaultStateOf(bad)).toBeNull();
  });

  it("shows the capture gate's counts with the three largest reasons kept local", () => {
    const capture = { considered: 12345, captured: 1200, rejected: { too_short: 5, screen_pii: 2000, odd_reason: 7, no_reference: 1 } };
    const r = vaultRows(vaultStateOf({ ...base, linked: "acme/queen", capture }), NOW);
    expect(r.capture).toEqual({
      sub: "Counts for this computer, all shared folders; texts never leave it. Kept local: personal data 2,000, odd_reason 7, too short 5.",
      value: "1,200 of 12,345 shared",
    });
    const none = vaultRows(vaultStateOf({ ...base, linked: "acme/queen", capture: { considered: 1, captured: 1, rejected: {} } }), NOW);
    expect(none.capture?.sub.endsWith("Kept local: none.")).toBe(true);
  });
});
