import { describe, expect, it } from "vitest";
import type { PluginsView, ServerRow } from "../../../src/features/plugins/commands";
import {
  groupByAgent,
  headerFacts,
  matchesFilter,
  problemsText,
  problemsTitle,
  questionLines,
  serverFilterText,
  pendingKey,
  serverLine,
  serverTitle,
  statusOf,
  visibleServers,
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

function view(servers: ServerRow[]): PluginsView {
  return { servers, skills: [], problems: [], agents: [] };
}

describe("plugins page texts", () => {
  it("counts servers without pending removals and the failed ones that are on", () => {
    const servers = [
      server({ name: "a", test: { ok: false } }),
      server({ name: "b", test: { ok: false } }),
      server({ name: "c", enabled: false, test: { ok: false } }),
      server({ name: "d" }),
      server({ name: "e" }),
    ];
    expect(headerFacts(view(servers), new Set(), null)).toEqual([
      { text: "5 MCP servers" },
      { text: "0 skills" },
      { text: "2 did not connect", title: "Their rows say why" },
    ]);
    expect(headerFacts(view(servers), new Set([pendingKey(servers[3]!, "/pa")]), "/pb")[0]).toEqual({ text: "4 MCP servers" });
    expect(headerFacts(null, new Set(), null)).toEqual([{ text: "What extends your agents" }]);
  });

  it("marks a pending removal for its own project only", () => {
    const shared = server({ agent: "cursor", scope: "project", name: "x" });
    const mine = server({ agent: "claude", scope: "user", name: "x" });
    const marks = new Set([pendingKey(shared, "/pa"), pendingKey(mine, "/pa")]);
    const cases: Array<[string | null, string[]]> = [
      ["/pa", []],
      ["/pb", ["cursor"]],
      [null, ["cursor"]],
    ];
    for (const [folder, shown] of cases) expect(visibleServers(view([shared, mine]), marks, folder).map((s) => s.agent)).toEqual(shown);
  });

  it("names unreadable files once each", () => {
    const problems = [
      { agent: "claude", scope: "user", file: "~/.claude.json", reason: "broken" },
      { agent: "gemini", scope: "user", file: "~/.gemini/settings.json", reason: "no access" },
    ];
    expect(problemsTitle(problems)).toBe("2 settings files do not read");
    expect(problemsTitle(problems.slice(1))).toBe("1 settings file does not read");
    expect(problemsText(problems)).toBe("~/.claude.json: broken · ~/.gemini/settings.json: no access");
  });

  it("describes rows by place, transport and what runs", () => {
    expect(serverLine(server({ agent: "codex", args: ["-y", "a b", "", "x"] }))).toBe(
      'All Codex projects · Local program · npx -y "a b"  x',
    );
    expect(serverLine(server({ scope: "plugin", plugin: "tools@market", transport: "http", url: "https://x" }))).toBe(
      "Plugin tools · HTTP · https://x",
    );
    expect(serverLine(server({ command: "/home/ada/bin/mcp", args: ["--root=/home/ada/src", "/home/adam"] }), "/home/ada/")).toBe(
      "All projects · Local program · ~/bin/mcp --root=~/src /home/adam",
    );
    expect(serverTitle(server({ agent: "app", scope: "roles", name: "cloud" }))).toBe("cloud for Claude Code");
    expect(statusOf(server({ enabled: false, test: { ok: false } })).word).toBe("Off");
    expect(statusOf(server({ test: { ok: true, tools: 1 } })).word).toBe("1 tool");
  });

  it("groups by agent in display order and filters by every word", () => {
    const rows = [server({ agent: "copilot" }), server({ agent: "app" }), server({ agent: "claude" }), server({ agent: "codex" })];
    expect(groupByAgent(rows).map((g) => g.agent)).toEqual(["claude", "codex", "copilot", "app"]);
    const text = serverFilterText(server({ name: "GitHub", agent: "cursor" }));
    expect(matchesFilter(text, "git cursor")).toBe(true);
    expect(matchesFilter(text, "git gemini")).toBe(false);
    expect(matchesFilter(text, "  ")).toBe(true);
    // The filter finds what runs as the row writes it, home as "~".
    const runs = serverFilterText(server({ command: "/home/ann/bin/fs", args: ["--root=/home/ann/src"] }), "/home/ann");
    const cases: Array<[string, boolean]> = [
      ["~/bin/fs", true],
      ["--root=~/src", true],
      ["/home/ann", false],
    ];
    for (const [filter, shown] of cases) expect(matchesFilter(runs, filter), filter).toBe(shown);
  });
});

describe("the test question", () => {
  const base = {
    name: "repo",
    agent: "claude",
    project: "~/proj",
    file: "~/proj/.mcp.json",
    program: "npx",
    url: "",
    hash: "h",
    args: ["-y", "a b", ""],
    env: ["TOKEN"],
    headers: [],
  };
  it("shows what a repository's program runs, naming its variables without their values", () => {
    expect(questionLines({ ...base, from: "project", transport: "stdio", program: "/home/ada/bin/npx" }, "/home/ada")).toEqual([
      "This runs a program defined by this repository.",
      "Program: ~/bin/npx",
      'Arguments: -y "a b" ""',
      "Environment: TOKEN",
      "Project: ~/proj",
      "Defined as repo for Claude Code. Run it only if you trust this repository; you are asked again when its definition changes.",
    ]);
  });
  it("shows the address and headers of another agent's server", () => {
    const lines = questionLines({
      ...base,
      agent: "codex",
      from: "agent",
      file: "~/.codex/config.toml",
      transport: "http",
      url: "https://x/mcp",
      headers: ["Authorization"],
    });
    expect(lines).toEqual([
      "This connects to an address defined in Codex’s own settings (~/.codex/config.toml).",
      "Address: https://x/mcp",
      "Headers: Authorization",
      "Defined as repo for Codex. Run it only if you trust it; you are asked again when its definition changes.",
    ]);
  });
  it("marks a row under test", () => {
    expect(statusOf(server({ test: { ok: true, tools: 3 } }), Date.now(), true)).toMatchObject({ word: "Testing", state: "working" });
  });
});
