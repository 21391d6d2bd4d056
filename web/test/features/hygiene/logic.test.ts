import { describe, expect, it } from "vitest";

import {
  ageText,
  confirmationFor,
  fixActionOf,
  healthCounts,
  integrationRank,
  integrationRow,
  isTriple,
  serviceText,
  sortedIntegrations,
  usageShared,
  versionLabel,
  type Integration,
} from "../../../src/features/hygiene/logic";

describe("texts", () => {
  it.each([
    ["ondrel 3.12.1 (abc 2026-01-02)", "3.12.1"],
    ["  v3.12.6-rc.1", "3.12.6-rc.1"],
    ["WARNING: modified redistribution of ondrel", "Modified copy"],
    ["nightly build", "nightly build"],
    // Only the warning is matched in any case; the name and the "v" are not.
    ["Ondrel 3.12.6", "Ondrel 3.12.6"],
    ["V3.12.6", "V3.12.6"],
    ["", null],
    [null, null],
  ])("version label of %j", (text, want) => expect(versionLabel(text)).toBe(want));

  it("ages, triples and counts", () => {
    expect([ageText(0, 59_400), ageText(0, 89_000), ageText(0, 3_600_000 * 2.6), ageText(5_000, 0)]).toEqual([
      "just now",
      "1 min ago",
      "3 h ago",
      "just now",
    ]);
    expect(["3.12.2", "0003.1.2", "3.12", "v3.12.2", "3.12.2 ", "3.12345.1"].map(isTriple)).toEqual([
      true,
      true,
      false,
      false,
      false,
      false,
    ]);
    expect(healthCounts({ passed: null, total: 5, needs_attention: 2, attention: [], listed: 0 })).toEqual({
      passed: 3,
      total: 5,
      attention: 2,
    });
    const two = [
      { name: "a", detail: "" },
      { name: "b", detail: "" },
    ];
    expect(healthCounts({ passed: 9, total: 9, needs_attention: 9, attention: two, listed: 6 })).toEqual({
      passed: 4,
      total: 6,
      attention: 2,
    });
  });

  it("maps only a lone known command to a fix action", () => {
    expect(fixActionOf(["ondrel doctor --fix   "])).toBe("doctor-fix");
    expect(fixActionOf(["ondrel proxy disable"])).toBe("proxy-disable");
    expect(fixActionOf(["ondrel doctor --fix", "ondrel setup"])).toBeNull();
    expect(fixActionOf(["ondrel setup --fix"])).toBeNull();
  });
});

describe("integrations", () => {
  const item = (name: string, oks: boolean[], in_app = false): Integration => ({
    name,
    ok: false,
    in_app,
    checks: oks.map((ok, i) => ({ name: `c${i}`, ok })),
  });
  it("ranks all-failing last and keeps the order within a rank", () => {
    const list = [
      item("none", [false, false]),
      item("part", [true, false]),
      item("app", [false], true),
      item("fine", []),
      item("none2", [false]),
    ];
    expect(list.map(integrationRank)).toEqual([2, 1, 0, 0, 2]);
    expect(sortedIntegrations(list).map((i) => i.name)).toEqual(["app", "fine", "part", "none", "none2"]);
  });
  it("words each state", () => {
    expect(integrationRow(item("X", [true, true]))).toMatchObject({ sub: "c0, c1: in place.", pill: "Connected" });
    expect(integrationRow(item("X", []))).toMatchObject({ sub: "In place.", pill: "Connected", setUp: false });
    expect(integrationRow(item("Claude Code", [true, false], true))).toMatchObject({
      sub: "The app gives each Claude Code session it starts its own Ondrel setup. Outside the app: Missing: c1.",
      pill: "Ready in the app",
      setUp: true,
    });
    expect(integrationRow(item("Codex", [false]))).toMatchObject({
      sub: "Ondrel is not set up for Codex. Set up adds its MCP config, hooks and instructions.",
      pill: "Not set up",
    });
    expect(integrationRow(item("Codex", [true, false]))).toMatchObject({ sub: "Missing: c1.", pill: "Partly set up" });
  });
});

describe("service and usage data", () => {
  const svc = { listening: false, local_read: false, version: null, stopped_by_you: true, autostart: null as boolean | null };
  it("says who stopped the service", () => {
    expect(serviceText(svc)).toBe(
      "Stopped by you. The app doesn’t start it again until you press Start; it asks the command line meanwhile.",
    );
    expect(serviceText({ ...svc, stopped_by_you: false, autostart: false })).toBe(
      "Not running. The app asks the command line meanwhile. Ondrel’s autostart is off.",
    );
    expect(serviceText({ ...svc, listening: true, autostart: false })).toBe(
      "You stopped it. It is running again, started outside the app. The app itself doesn’t start it.",
    );
    expect(serviceText({ ...svc, listening: true })).toContain("the app did not. The app itself doesn’t start it. To keep it stopped");
  });
  it("knows sharing only from an answered document", () => {
    expect(usageShared({ state: "ok", doc: { preference: "on" } })).toBe(true);
    expect(usageShared({ state: "ok", doc: { preference: "on", sending: false } })).toBe(false);
    expect(usageShared({ state: "ok", doc: { preference: "off" } })).toBe(false);
    expect(usageShared({ state: "unsupported", why: "x" })).toBeNull();
  });
});

describe("confirmations", () => {
  const facts = { installed: "3.12.1", autostart: null, target: null, kept: null, pinned: null };
  it("offers stopping with the autostart turned off unless it is known off", () => {
    const c = confirmationFor("service-stop", facts)!;
    expect(c.text).toContain("If Ondrel’s autostart is on, as it usually is, Ondrel starts it again");
    expect(c.alt).toEqual({ go: "Stop and turn off autostart", action: "service-disable" });
    expect(confirmationFor("service-stop", { ...facts, autostart: false })!.alt).toBeUndefined();
  });
  it("names versions when known and says so when not", () => {
    expect(confirmationFor("update-to", facts)).toBeNull();
    const to = confirmationFor("update-to", { ...facts, installed: null, target: "3.12.2" })!;
    expect([to.title, to.action]).toEqual(["Update to 3.12.2", "update-to:3.12.2"]);
    expect(to.text).toMatch(/^Update Ondrel on this computer from the installed version to 3\.12\.2\?/);
    expect(confirmationFor("update-unpin", facts)!.title).toBe("Unpin");
    const unpin = confirmationFor("update-unpin", { ...facts, pinned: "3.12.0" })!;
    expect(unpin.text).toBe(
      "Unpin Ondrel 3.12.0 on this computer? If an update schedule is turned on (ondrel update --schedule), Ondrel may then update itself to the newest release.",
    );
    expect(confirmationFor("update-rollback", { ...facts, kept: "3.11.9" })!.go).toBe("Roll back to 3.11.9");
    expect(confirmationFor("nonsense", facts)).toBeNull();
  });
});
