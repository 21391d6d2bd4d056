import { describe, expect, it } from "vitest";
import {
  accountKind,
  accountMenu,
  accountName,
  accountRow,
  age,
  computerName,
  lastContact,
  metricsRow,
  projectSharingLine,
  sharingLabel,
  shownComputerName,
  teamMode,
  userName,
  normaliseWorkspace,
  planChip,
  signOutDialog,
  signOutNotice,
  signOutWord,
  userRowChip,
  webAddress,
  type Status,
} from "../../../src/features/cloud/logic";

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
    [{ workspace: "Ärzte", org_slug: "ärzte", org: "" }, "Ärzte"],
    [{ workspace: "ärzte", org_slug: "Ärzte", org: "" }, "Team"],
    [{ workspace: "café-bar", org: "Café Bar" }, "Café Bar"],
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
    expect([null, on({}), { ok: true, connected: false }, { ok: false }].map((s) => userRowChip(s).text)).toEqual([
      "Checking",
      "Online",
      "Not connected",
      "Not connected",
    ]);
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

describe("side bar and account views", () => {
  const me = { login: "ada", fullName: "Ada Lovelace", computer: "devbox" };

  it.each([
    [on({ person: "Grace Hopper" }), "Grace Hopper", null],
    [on({ person: "session-3f2a9c", workspace: "Rockets (Grace)" }), "Grace", null],
    [on({ person: "ADA", plan: "personal", org: "Bo" }), "Bo", null],
    [on({ person: "Admin", org: "Bo" }), "Bo", null],
    [on({ person: "Admin", org: "" }), "This computer", null],
    [on({ person: "cloud bot", person_email: "g@x.io" }), "g@x.io", null],
    [on({ person_email: "ada", workspace: "Rockets" }), "Rockets", null],
    [on({ person_email: "ana@example.", workspace: "Rockets" }), "ana@example.", null],
    [on({ person_email: "ana@.example", workspace: "Rockets" }), "ana@.example", null],
    [on({ person_email: "ana@b@x.io", workspace: "Rockets" }), "Rockets", null],
    [{ ok: true, connected: false } as Status, "Ada Lovelace", "User of devbox"],
    [null, "Ada Lovelace", "User of devbox"],
  ] as Array<[Status | null, string, string | null]>)("user row of %j", (s, name, note) => {
    expect(userName(s, me)).toEqual({ name, note });
  });

  it("shows this computer's own name when the account names the same computer", () => {
    expect(shownComputerName(on({ instance: "devbox.local." }), { name: "DevBox", hosts: [] })).toBe("DevBox");
    expect(shownComputerName(on({ instance: "dev box" }), { name: "Dev-Box", hosts: [] })).toBe("Dev-Box");
    expect(shownComputerName(on({ instance: "ci-7" }), { name: "DevBox", hosts: [] })).toBe("ci-7");
    // Only the host names are tidied before they are compared; the own name is compared as a slug.
    expect(shownComputerName(on({ instance: "box" }), { name: "Box.local", hosts: [] })).toBe("box");
    expect(shownComputerName(on({ instance: "BOX" }), { name: "Mac", hosts: ["box.local."] })).toBe("Mac");
    expect(shownComputerName(null, { name: null, hosts: [] })).toBeNull();
  });

  it.each([
    [null, "Ondrel", "Checking…", "Checking Ondrel…"],
    [
      { ok: false, code: "not_installed" },
      "Ondrel",
      "Ondrel is not installed.",
      "Ondrel is not installed on this computer. Install it in Settings › Ondrel.",
    ],
    [{ ok: false, error: "" }, "Ondrel", "Status unknown", "Ondrel: unknown — no answer"],
    [{ ok: true, connected: false }, "Ondrel", "Not connected", "This computer is not connected to your team"],
    [on({ workspace: "Rockets", plan: "Team" }), "Rockets", "Team plan", "Team · Rockets · this computer: devbox"],
    [on({ workspace: "Rockets" }), "Rockets", "Ondrel", "Team · Rockets · this computer: devbox"],
  ] as Array<[Status | null, string, string, string]>)("account row of %j", (s, title, sub, tip) => {
    expect(accountRow(s, "devbox", "update")).toEqual({ title, sub, tip });
  });

  it("builds the account menu", () => {
    expect(
      accountMenu(on({ workspace: "Rockets", plan: "Team", web_url: "https://o.example" }), "devbox").map((e) => [
        e.value,
        e.label,
        e.note ?? "",
        e.heading ?? "",
        e.separator === true,
      ]),
    ).toEqual([
      ["current", "Rockets", "Team plan · devbox", "Team", false],
      ["open", "Open Ondrel in the browser", "", "", true],
      ["add-team", "Add a team…", "", "", false],
    ]);
    const off = accountMenu({ ok: true, connected: false, web_url: "http://o.example" }, null);
    expect(off.map((e) => [e.value, e.separator === true])).toEqual([
      ["none", false],
      ["connect", true],
    ]);
    expect(off[0]!.disabled).toBe(true);
  });

  it("reads the last contact only as a date", () => {
    const now = Date.parse("2026-12-19T10:00:00Z");
    expect(lastContact(on({ last_contact: "2026-12-19T09:58:00Z" }), now)).toEqual({ value: "2m ago", tip: "2026-12-19T09:58:00Z" });
    expect(lastContact(on({ last_contact: "a while ago" }), now)).toBeNull();
    expect(lastContact({ ok: true, connected: false, last_contact: "2026-12-19T09:58:00Z" }, now)).toBeNull();
  });

  it.each([
    ["@acme/web", on({ org_slug: "acme" }), "Shared with your team"],
    ["acme/web", on({ org_slug: "other" }), "Shared from another account"],
    ["acme/web", on({ org_slug: "other", plan: "personal" }), "Shared"],
    ["p-0123456789abcdef/web", on({ org_slug: "p-0123456789abcdef" }), "Shared with your account"],
    ["web", on({ org_slug: "acme" }), "Shared"],
    ["acme/web", { ok: true, connected: false } as Status, "Shared"],
  ] as Array<[string, Status, string]>)("vault %s is labelled for %j", (vault, account, text) => {
    expect(sharingLabel(vault, account)).toBe(text);
  });

  it.each([
    [on({ plan: "Team" }), false, true],
    [on({ plan: "personal" }), true, false],
    [{ ok: true, connected: false } as Status, true, false],
    [{ ok: false, code: "account_changed" } as Status, true, false],
    [{ ok: false, error: "timeout" } as Status, true, true],
    [null, false, false],
  ] as Array<[Status | null, boolean, boolean]>)("team mode after %j (was %s) is %s", (s, was, now) => {
    expect(teamMode(s, was)).toBe(now);
  });

  it("says why a project is only here", () => {
    const acct = on({});
    expect(projectSharingLine(null, acct)).toBe("Only on this computer · Checking sharing…");
    expect(projectSharingLine({ ok: false }, acct)).toBe("Only on this computer · Sharing could not be checked");
    expect(projectSharingLine({ ok: true, project: { waiting: true } }, acct)).toBe("Only on this computer · Waiting for your yes");
    expect(projectSharingLine(null, { ok: true, connected: false })).toBe("Only on this computer");
    // The folder's own answer says it, whatever this computer's last read was.
    expect(projectSharingLine({ ok: false }, { ok: false })).toBe("Only on this computer · Sharing could not be checked");
    expect(projectSharingLine({ ok: true, project: { waiting: true } }, null)).toBe("Only on this computer · Waiting for your yes");
    expect(projectSharingLine({ ok: true, project: { shared: true, vault: "acme/x" } }, on({ org_slug: "acme" }))).toBe(
      "Shared with your team",
    );
  });
});
