import { describe, expect, it } from "vitest";
import type { ProviderEntry } from "../../../src/features/plugins/commands";
import {
  PROVIDER_SETTINGS,
  checkConnectForm,
  checkSetting,
  checkText,
  connectorCount,
  connectorRow,
  connectorsShown,
  statusWord,
} from "../../../src/features/plugins/connectors";
import { headerFacts } from "../../../src/features/plugins/logic";

const setting = (name: string) =>
  Object.values(PROVIDER_SETTINGS)
    .flat()
    .find((s) => s.name === name)!;

describe("connect form checks", () => {
  it.each([
    ["GITHUB_TOKEN", "  ghp_abc  ", { value: "ghp_abc" }],
    ["GITHUB_TOKEN", "", { message: "Enter the access token." }],
    ["GITHUB_TOKEN", "ghp abc", { message: "A token has no spaces." }],
    ["GITHUB_TOKEN", "x".repeat(4096), { value: "x".repeat(4096) }],
    ["GITHUB_TOKEN", "x".repeat(4097), { message: "One line of at most 4096 characters." }],
    ["JIRA_TOKEN", "a\nb", { message: "One line of at most 4096 characters." }],
    ["JIRA_TOKEN", "a\u0085b", { message: "One line of at most 4096 characters." }],
    ["GITHUB_API_URL", "", { value: "" }],
    ["GITHUB_API_URL", "https://ghe.example.com/api/v3//", { value: "https://ghe.example.com/api/v3" }],
    ["GITHUB_API_URL", "http://ghe.example.com:8443", { value: "http://ghe.example.com:8443" }],
    ["JIRA_URL", "ftp://jira.example.com", { message: "An address that starts with https://." }],
    ["JIRA_URL", "https://jira.example.com:123456", { message: "An address that starts with https://." }],
    ["JIRA_URL", "", { message: "Enter the site address." }],
    ["GITLAB_HOST", "https://gitlab.example.com/", { value: "https://gitlab.example.com" }],
    ["GITLAB_HOST", "gitlab.example.com:8080", { value: "gitlab.example.com:8080" }],
    ["GITLAB_HOST", "gitlab.example.com/group", { message: "A host name, such as gitlab.example.com." }],
    ["JIRA_EMAIL", "ada@example.org", { value: "ada@example.org" }],
    ["JIRA_EMAIL", "ada@@example.org", { message: "An email address." }],
    ["JIRA_EMAIL", "ada example@org", { message: "An email address." }],
    ["JIRA_PROJECT", "PROJ_2", { value: "PROJ_2" }],
    ["JIRA_PROJECT", "2PROJ", { message: "A project key, such as PROJ." }],
    ["JIRA_PROJECT", "P" + "x".repeat(64), { message: "A project key, such as PROJ." }],
    ["DATABASE_URL", "postgresql://reader:pw@db/app", { value: "postgresql://reader:pw@db/app" }],
    ["DATABASE_URL", "postgres://", { message: "An address that starts with postgres://." }],
    ["DATABASE_URL", "mysql://db/app", { message: "An address that starts with postgres://." }],
  ])("%s %j", (name, value, want) => {
    expect(checkSetting(setting(name), value)).toEqual(want);
  });

  it("sends every field in table order, empty optional ones as empty texts, and stops at the first bad one", () => {
    expect(checkConnectForm("github", { GITHUB_TOKEN: " t0k ", GITHUB_API_URL: "" })).toEqual({
      pairs: [
        ["GITHUB_TOKEN", "t0k"],
        ["GITHUB_API_URL", ""],
      ],
    });
    expect(checkConnectForm("jira", { JIRA_URL: "https://j.example", JIRA_EMAIL: "nope", JIRA_TOKEN: "" })).toEqual({
      field: "JIRA_EMAIL",
      message: "An email address.",
    });
    expect(checkConnectForm("jira", { JIRA_URL: "https://j.example", JIRA_EMAIL: "a@b", JIRA_TOKEN: "t" })).toEqual({
      pairs: [
        ["JIRA_URL", "https://j.example"],
        ["JIRA_EMAIL", "a@b"],
        ["JIRA_TOKEN", "t"],
        ["JIRA_PROJECT", ""],
      ],
    });
  });
});

describe("check texts", () => {
  it.each([
    [{ connected: true, account: "ada", latency_ms: 42 }, "Connected as ada · 42 ms"],
    [{ connected: true }, "Connected"],
    [{ connected: false, reason: "not_configured" }, "GitHub is not set up yet: Ondrel has no GitHub sign-in. Connect gives it one."],
    [{ connected: false, reason: "auth" }, "GitHub refused the sign-in: the credentials Ondrel uses were not accepted."],
    [{ connected: false, reason: "timeout" }, "GitHub could not be reached. Try again later."],
    [{ connected: false, reason: "rate_limited" }, "GitHub is limiting requests. Try again later."],
    [{ connected: false, reason: "not_found" }, "GitHub did not find the project or repository Ondrel asked for."],
    [{ connected: false, reason: "odd", error: "TLS broke" }, "TLS broke"],
    [{ connected: false }, "GitHub did not connect."],
  ])("%j", (check, want) => {
    expect(checkText("GitHub", check)).toBe(want);
  });

  it.each([
    ["available", "Set up"],
    ["ready", "Set up"],
    ["configured", "Set up"],
    ["not_configured", "Not set up"],
    ["requires_auth", "Needs sign-in"],
    ["auth", "Needs sign-in"],
    ["disabled", "Off"],
    ["rate_limited", "Rate limited"],
  ])("status %s", (status, want) => {
    expect(statusWord(status)).toBe(want);
  });
});

describe("connector rows", () => {
  const p = (o: Partial<ProviderEntry>): ProviderEntry => ({
    id: "github",
    display_name: "GitHub",
    status: "not_configured",
    checkable: true,
    ...o,
  });

  it("offers Connect until connected, and Check once there is something to check", () => {
    const fresh = connectorRow(p({}), null);
    expect([fresh.connect, fresh.showCheck, fresh.status]).toEqual(["Connect", false, "Not set up"]);
    const set = connectorRow(p({ status: "configured" }), null);
    expect([set.connect, set.showCheck]).toEqual(["Change", true]);
    const failed = connectorRow(p({ status: "configured" }), { connected: false, reason: "auth" });
    expect([failed.connect, failed.showCheck, failed.checked]).toEqual([
      "Connect",
      true,
      "GitHub refused the sign-in: the credentials Ondrel uses were not accepted.",
    ]);
    expect(connectorRow(p({ status: "configured", checkable: false }), null).showCheck).toBe(false);
    // A provider the app does not connect keeps its Check.
    const linear = connectorRow(p({ id: "linear", display_name: undefined, status: "not_configured" }), null);
    expect([linear.name, linear.connect, linear.showCheck]).toEqual(["linear", null, true]);
  });

  it("gives other sources a hint instead of Connect", () => {
    const bridged = connectorRow(p({ source: "mcp_bridge" }), null);
    expect(bridged.connect).toBeNull();
    const bridgeHint = "GitHub comes from an MCP server Ondrel is set up to use. Its sign-in is that server's own.";
    expect([bridged.hint, bridged.checked]).toEqual([bridgeHint, ""]);
    // A check adds its text; the hint stays.
    const checked = connectorRow(p({ source: "mcp_bridge" }), { connected: true, latency_ms: 12 });
    expect([checked.hint, checked.checked]).toEqual([bridgeHint, "Connected · 12 ms"]);
    expect(connectorRow(p({ source: "config" }), null).hint).toBe(
      "GitHub is defined in this project's .ondrel/providers folder; its sign-in is set there.",
    );
    expect(connectorRow(p({ source: "builtin" }), null).connect).toBe("Connect");
  });
});

describe("what the tab shows", () => {
  const shown = (answer: unknown, error: string | null = null, o: { remote?: boolean; folder?: string | null } = {}) =>
    connectorsShown({ remote: o.remote ?? false, folder: o.folder === undefined ? "/p" : o.folder, answer: answer as never, error });

  it.each([
    ["remote", shown(null, null, { remote: true }), "remote"],
    ["no project", shown(null, null, { folder: null }), "no-project"],
    ["first read", shown(null), "loading"],
    ["rejected", shown(null, "boom"), "failed"],
    ["not offered", shown({ available: false, why: "old", code: "not_offered" }), "update"],
    ["neither doc nor why", shown({ available: false }), "update"],
    ["not available", shown({ available: false, why: "The project folder is missing." }), "unavailable"],
    ["off", shown({ available: true, doc: { enabled: false, providers: [{ id: "github" }] } }), "off"],
    ["empty", shown({ available: true, doc: { providers: [] } }), "empty"],
    ["list", shown({ available: true, doc: { enabled: true, providers: [{ id: "github" }, "junk", { id: 3 }] } }), "list"],
  ])("%s", (_name, got, kind) => {
    expect(got.kind).toBe(kind);
  });

  it("names the version to update to, keeps only providers with an id, and counts them in the header", () => {
    const update = shown({ available: false, code: "not_offered", why: "x" });
    expect(update).toEqual({ kind: "update", text: "Update to Ondrel 3.12.6 or newer to see the project's connectors here." });
    const answer = { available: true, doc: { providers: [{ id: "github" }, { id: "jira" }, null] } };
    expect(shown(answer)).toEqual({ kind: "list", providers: [{ id: "github" }, { id: "jira" }] });
    expect(connectorCount(answer)).toBe(2);
    expect(connectorCount({ available: false, why: "x" })).toBeUndefined();
    const view = { servers: [], skills: [], problems: [], agents: [] };
    expect(headerFacts(view, new Set(), null, 1).map((f) => f.text)).toEqual(["0 MCP servers", "0 skills", "1 connector"]);
    expect(headerFacts(view, new Set(), null).map((f) => f.text)).toEqual(["0 MCP servers", "0 skills"]);
  });
});
