import { describe, expect, it } from "vitest";
import { accountKind, accountName, age, computerName, metricsRow, normaliseWorkspace, planChip, signOutDialog, signOutNotice, signOutWord, userRowChip, webAddress, type Status } from "../../../src/features/cloud/logic";

const on = (s: Partial<Status>): Status => ({ ok: true, connected: true, ...s });

describe("account reading", () => {
  it("normalises the workspace against the org", () => {
    expect(normaliseWorkspace(on({ workspace: "Company  Big Co · Team   Rockets ", org: "Rockets" })).workspace).toBe("Rockets");
    expect(normaliseWorkspace(on({ workspace: "Team Rockets", org: "Other" })).workspace).toBe("Team Rockets");
    expect(normaliseWorkspace(on({ workspace: null })).workspace).toBeNull();
  });

  it.each([
    ["personal", "personal"],
    ["Personal plus", "personal"],
    ["personalised", "team"],
    ["team", "team"],
    [null, "team"],
  ] as const)("plan %s is a %s account", (plan, kind) => {
    expect(accountKind(on({ plan }))).toBe(kind);
  });

  it.each([
    [{ ok: false }, "Ondrel"],
    [{ workspace: "Rockets (ada)" }, "Rockets"],
    [{ workspace: "acme", org_slug: "@acme", org: "" }, "Team"],
    [{ workspace: "my-team-1", org: "Real Name" }, "Real Name"],
    [{ workspace: "", org: "" }, "Ondrel"],
  ] as Array<[Partial<Status>, string]>)("account name of %j is %s", (s, name) => {
    expect(accountName(on(s))).toBe(name);
  });

  it("reads the computer, web address and plan chip", () => {
    expect(computerName(on({ instance: " ada-mac.local. " }))).toBe("ada-mac");
    expect(computerName(on({}))).toBeNull();
    expect(webAddress(on({ web_url: "http://x.example" }))).toBeNull();
    expect(webAddress(on({ web_url: "https://x.example" }))).toBe("https://x.example");
    expect(planChip(on({ plan: " Enterprise " }))).toBe("Enterprise");
    expect(planChip(on({ plan: "gold" }))).toBe("No plan");
  });

  it("gives the user row's chip", () => {
    expect([null, on({}), { ok: true, connected: false }, { ok: false }].map((s) => userRowChip(s).text)).toEqual(["Checking", "Online", "Not connected", "Not connected"]);
  });

  it("formats ages", () => {
    expect([59_400, 59_600, 47 * 3_600_000, 48 * 3_600_000, -5].map(age)).toEqual(["59s", "1m", "47h", "2d", "0s"]);
  });
});

describe("metrics row", () => {
  it.each([
    [{ metrics_sharing: "on" }, null, "On", true, "Shared from this computer."],
    [{ metrics_sharing: "off", rights: ["tasks.read"] }, null, "Off", null, "does not include them"],
    [{ metrics_sharing: "off", rights: [], metrics_team: false }, null, "Off", null, "Your team turned them off"],
    [{ metrics_sharing: "off", metrics_rule_off: "vault" }, null, "Off", null, "for a project keeps them off"],
    [{ metrics_sharing: "off", metrics_rule_off: "galaxy" }, null, "Off", null, "for your company"],
    [{ metrics_sharing: "off", rights: [] }, null, "Off", false, "Not shared from this computer."],
    [{ metrics_sharing: "off" }, true, "Off", false, "Turned on here, but"],
    [{ metrics_sharing: "needs_confirmation" }, null, "Off", null, "Not shared yet."],
    [{ metrics_sharing: "maybe" }, null, "Unknown", null, "Hourly counts only; never content, paths or prompts."],
  ] as Array<[Partial<Status>, boolean | null, string, boolean | null, string]>)("%j", (s, wish, value, sw, text) => {
    const row = metricsRow(on(s), wish);
    expect(row.value).toBe(value);
    expect(row.switchOn).toBe(sw);
    expect(row.text).toContain(text);
  });
});

describe("sign-out", () => {
  it("maps answers to notices; unknown answers are failures", () => {
    expect(signOutWord("pending")).toBe("pending");
    expect(signOutWord("bogus")).toBe("failed");
    expect(signOutWord(null)).toBe("failed");
    expect(signOutNotice("signed_out")).toEqual({ text: "Signed out. Sign in with the same account or another one.", error: false });
    expect(signOutNotice("outdated")).toEqual({ text: "Update to Ondrel 3.12.7 or newer to sign out from the app.", error: true });
    expect(signOutNotice("not_connected").error).toBe(false);
  });

  it("names the account in the dialogs", () => {
    const d = signOutDialog("sign_out", on({ workspace: " Rockets " }));
    expect(d.title).toBe("Sign out of Ondrel?");
    expect(d.lines[0]).toBe("This computer signs out of Rockets and frees its place in the team.");
    expect(d.action).toBe("Sign out");
    const a = signOutDialog("add_team", { ok: false });
    expect(a.lines[0]).toContain("signed in to your team.");
    expect(a.action).toBe("Sign out and switch account");
  });
});
