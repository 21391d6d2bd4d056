import { describe, expect, it } from "vitest";
import type { ServerRow } from "../../../src/features/plugins/commands";
import {
  type AddForm,
  addPlaceChoices,
  ageText,
  checkAddForm,
  detailLines,
  homeTilde,
  pickProject,
  rejectionField,
  skillFolderName,
  skillPlaceChoices,
  skillRolesBadge,
  statusOf,
} from "../../../src/features/plugins/logic";

function server(o: Partial<ServerRow>): ServerRow {
  return {
    agent: "claude",
    scope: "user",
    name: "gh",
    file: "~/.claude.json",
    transport: "stdio",
    command: "npx",
    args: [],
    url: "",
    env: [],
    headers: [],
    enabled: true,
    editable: true,
    lock: null,
    plugin: null,
    roles: null,
    test: null,
    ...o,
  };
}

const stdio: AddForm = { place: "claude|user", name: "docs", transport: "stdio", target: "npx", args: "", env: "", headers: "" };
const http: AddForm = { ...stdio, transport: "http", target: "https://mcp.example/api" };

describe("the Add MCP server sheet's checks", () => {
  it.each([
    ["no place", { ...stdio, place: "" }, "agent", "Pick the agent and where it applies."],
    ["a space inside the name", { ...stdio, name: "my docs" }, "name", "Letters, digits, _ - and . only, up to 64."],
    ["65 characters", { ...stdio, name: "a".repeat(65) }, "name", "Letters, digits, _ - and . only, up to 64."],
    ["spaces around the name", { ...stdio, name: " docs " }, "name", "Letters, digits, _ - and . only, up to 64."],
    ["a name listed there", { ...stdio, name: "gh" }, "name", "Claude Code already has a server named gh there."],
    ["an env line without =", { ...stdio, env: "TOKEN" }, "env", "TOKEN: one NAME=value per line; a name is letters, digits and _."],
    ["an env name with a digit first", { ...stdio, env: "1A=x" }, "env", "1A: one NAME=value per line; a name is letters, digits and _."],
    ["a header name with a space", { ...http, headers: "X Key: v" }, "headers", "X Key: one Name: value per line."],
    ["no program", { ...stdio, target: "" }, "target", "Say which program starts the server."],
    ["a program of 1025 characters", { ...stdio, target: "p".repeat(1025) }, "target", "The program is not a path or a name."],
    ["headers for a local program", { ...stdio, headers: "A: b" }, "headers", "A local program takes environment variables, not headers."],
    ["65 arguments", { ...stdio, args: Array(65).fill("x").join("\n") }, "args", "Up to 64 arguments."],
    ["no transport", { ...http, transport: "" }, "transport", "Pick how the agent talks to the server."],
    [
      "Codex over SSE",
      { ...http, place: "codex|user", transport: "sse" },
      "transport",
      "Codex talks to local programs and HTTP servers only.",
    ],
    ["only the scheme", { ...http, target: "https://" }, "target", "An address that starts with https:// or http://."],
    ["a host part starting with :", { ...http, target: "http://:80/x" }, "target", "An address that starts with https:// or http://."],
    ["a space inside the address", { ...http, target: "https://a b" }, "target", "An address that starts with https:// or http://."],
    ["spaces around the address", { ...http, target: " https://a/ " }, "target", "An address that starts with https:// or http://."],
    [
      "a no-break space in the address",
      { ...http, target: "https://a/\u00a0" },
      "target",
      "An address that starts with https:// or http://.",
    ],
    ["a scheme in capitals", { ...http, target: "HTTPS://a" }, "target", "An address that starts with https:// or http://."],
    ["2049 characters", { ...http, target: "https://a/" + "x".repeat(2039) }, "target", "An address that starts with https:// or http://."],
    ["arguments for an address", { ...http, args: "-v" }, "args", "A server at an address takes no arguments."],
    ["environment for an address", { ...http, env: "A=b" }, "env", "A server at an address takes headers, not environment variables."],
  ])("refuses %s", (_what, form, field, message) => {
    expect(checkAddForm(form as AddForm, [server({ name: "gh" })])).toEqual({ field, message });
  });

  it("builds the command's arguments from trimmed lines at the limits", () => {
    const name = "a".repeat(64);
    expect(
      checkAddForm(
        {
          ...stdio,
          name,
          target: "p".repeat(1024),
          args: Array(64).fill(" -x ").join("\n") + "\n\n",
          env: " _T = ${GH_TOKEN} \nB=c=d",
        },
        [],
      ),
    ).toEqual({
      agent: "claude",
      scope: "user",
      name,
      spec: {
        transport: "stdio",
        command: "p".repeat(1024),
        args: Array(64).fill("-x"),
        env: [
          ["_T", "${GH_TOKEN}"],
          ["B", "c=d"],
        ],
        headers: [],
      },
    });
    const url = "https://a/" + "x".repeat(2038);
    expect(
      checkAddForm(
        { ...http, place: "gemini|project", transport: "sse", target: url, headers: "Authorization: Bearer ${API_TOKEN}\nX-A_b: 1:2" },
        [],
      ),
    ).toEqual({
      agent: "gemini",
      scope: "project",
      name: "docs",
      spec: {
        transport: "sse",
        url,
        env: [],
        headers: [
          ["Authorization", "Bearer ${API_TOKEN}"],
          ["X-A_b", "1:2"],
        ],
      },
    });
    // U+FEFF is no white space to the command, nor to the sheet.
    expect("spec" in checkAddForm({ ...http, target: "https://a/\ufeffb" }, [])).toBe(true);
    // The same name at another scope is not a duplicate.
    expect("spec" in checkAddForm({ ...stdio, name: "gh", place: "claude|local" }, [server({ name: "gh" })])).toBe(true);
  });

  it("shows a field's rejection under it and any other whole under the agent", () => {
    expect(rejectionField("name: ~/.claude.json already has a server named x.")).toEqual({
      field: "name",
      message: "~/.claude.json already has a server named x.",
    });
    expect(rejectionField("command: The program is not a path or a name.")).toEqual({
      field: "target",
      message: "The program is not a path or a name.",
    });
    expect(rejectionField("url: An address that starts with https:// or http://.")).toEqual({
      field: "target",
      message: "An address that starts with https:// or http://.",
    });
    expect(rejectionField("~/.codex/config.toml kept changing; it was not changed.")).toEqual({
      field: "agent",
      message: "~/.codex/config.toml kept changing; it was not changed.",
    });
  });

  it("offers each agent's scopes, agents that are set up first", () => {
    const choices = addPlaceChoices([
      { id: "claude", present: true, scopes: ["user", "local"] },
      { id: "codex", present: false, scopes: ["user"] },
      { id: "copilot", present: true, scopes: ["user"] },
    ]);
    expect(choices).toEqual([
      { value: "claude|user", label: "Claude Code · All projects" },
      { value: "claude|local", label: "Claude Code · This project, only you" },
      { value: "copilot|user", label: "Copilot CLI · All projects" },
      { value: "codex|user", label: "Codex · All projects (not set up yet)" },
    ]);
  });
});

describe("server rows", () => {
  it("writes ages at their boundaries", () => {
    expect([59_000, 60_000, 59 * 60_000 + 29_000, 3_570_000, 47 * 3_600_000, 48 * 3_600_000, 100 * 3_600_000].map(ageText)).toEqual([
      "just now",
      "1 min ago",
      "59 min ago",
      "1 h ago",
      "47 h ago",
      "2 days ago",
      "4 days ago",
    ]);
    const now = 1_000_000_000;
    expect(statusOf(server({ test: { ok: true, tools: 3, at: now - 120_000 } }), now).line).toBe("3 tools · tested 2 min ago");
    expect(statusOf(server({ test: { ok: false, error: null, at: now } }), now).line).toBe("The test failed. · just now");
  });

  it("writes the home folder as ~ only where it starts a path", () => {
    expect(homeTilde("/home/u/x --dir=/home/u (/home/u) /home/user2 /data/home/u/x", "/home/u/")).toBe(
      "~/x --dir=~ (~) /home/user2 /data/home/u/x",
    );
    expect(homeTilde("/home/u/x", "")).toBe("/home/u/x");
  });

  it("lists the details of a tested server", () => {
    const s = server({
      agent: "claude",
      scope: "project",
      file: "/home/u/p/.mcp.json",
      command: "/home/u/bin/gh",
      args: ["--dir", "a b"],
      env: [{ name: "TOKEN", value: "••••••", reference: false }],
      headers: [{ name: "A", value: "${B}", reference: true }],
      test: { ok: true, tools: 5, names: ["one", "two"], server: { name: "gh", version: "1.2" }, ms: 42, at: 0 },
    });
    expect(detailLines(s, "/home/u")).toEqual([
      "File    ~/p/.mcp.json",
      'Runs    ~/bin/gh --dir "a b"',
      "Env     TOKEN=••••••",
      "Header  A: ${B}",
      "Server  gh 1.2",
      "Tools   one, two, and 3 more",
      "Took    42 ms",
      "Switch  Takes effect when Claude Code next starts in this project. A session that is running now may keep the server.",
    ]);
    const app = server({
      agent: "app",
      scope: "roles",
      file: "",
      transport: "http",
      url: "",
      lock: "On when a role uses it.",
      plugin: null,
    });
    expect(detailLines(app, "/home/u")).toEqual([
      "File    Built into Ondrel",
      "Address Its own in each session",
      "Switch  On when a role uses it.",
    ]);
  });

  it("shows the chosen project while it is listed, else the current, else the first", () => {
    const list = [
      { root: "/a", name: "a", remote: false },
      { root: "/b", name: "b", remote: true },
    ];
    expect(pickProject(list, "/b", "/a")?.root).toBe("/b");
    expect(pickProject(list, "/gone", "/b")?.root).toBe("/b");
    expect(pickProject(list, null, null)?.root).toBe("/a");
    expect(pickProject([], null, null)).toBeNull();
  });
});

describe("the Add skill dialog", () => {
  it("names the skill after the folder and offers project places only with a local project", () => {
    expect(skillFolderName("/home/u/pdf-tools//")).toBe("pdf-tools");
    expect(skillFolderName("C:\\skills\\x\\")).toBe("x");
    expect(skillPlaceChoices(false).map((c) => c.value)).toEqual(["claude|user", "codex|user"]);
    expect(skillPlaceChoices(true).map((c) => c.label)).toEqual([
      "Claude Code · All projects",
      "Claude Code · This project, shared",
      "Codex · All projects",
      "Codex · This project, shared",
    ]);
  });

  it("names the roles that load a skill", () => {
    const roles = [
      { name: "Tester", skills: ["pdf"] },
      { name: "Planner", skills: ["pdf", "x"] },
    ];
    expect(skillRolesBadge("x", roles)).toEqual({ label: "Planner", title: "Roles that load it: Planner" });
    expect(skillRolesBadge("pdf", roles)).toEqual({ label: "2 roles", title: "Roles that load it: Tester, Planner" });
    expect(skillRolesBadge("none", roles)).toBeNull();
  });
});
