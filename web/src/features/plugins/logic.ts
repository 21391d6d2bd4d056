// The plugins page's pure parts: names, places, counts, grouping and the
// filter. Nothing here touches the page.
import type { PluginsView, Problem, ServerRow } from "./commands";

export const AGENT_NAMES: Record<string, string> = {
  claude: "Claude Code",
  codex: "Codex",
  cursor: "Cursor",
  gemini: "Gemini CLI",
  qwen: "Qwen Code",
  copilot: "Copilot CLI",
  app: "Ondrel",
};
export const AGENT_ORDER = ["claude", "codex", "cursor", "gemini", "qwen", "copilot", "app"];

export const SCOPE_LABELS: Record<string, string> = {
  user: "All projects",
  local: "This project, only you",
  project: "This project, shared",
  plugin: "Plugin",
  app: "Sessions Ondrel starts for Codex and other agents",
  roles: "Claude Code sessions in these roles",
};

export const TRANSPORT_LABELS: Record<string, string> = { stdio: "Local program", http: "HTTP", sse: "SSE" };

export function agentName(id: string): string {
  return AGENT_NAMES[id] ?? id;
}

export function serverKey(s: { agent: string; scope: string; name: string }): string {
  return `${s.agent}\u001f${s.scope}\u001f${s.name}`;
}

export function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

export function problemsTitle(problems: Problem[]): string {
  return problems.length === 1 ? "1 settings file does not read" : `${problems.length} settings files do not read`;
}

export function problemsText(problems: Problem[]): string {
  return problems.map((p) => `${p.file}: ${p.reason}`).join(" · ");
}

// Arguments with white space or quotes, and the empty one, as JSON strings.
function shownArg(a: string): string {
  return a === "" || /[\s"']/.test(a) ? JSON.stringify(a) : a;
}

export function serverPlace(s: ServerRow): string {
  if (s.scope === "plugin") return `Plugin ${(s.plugin ?? "").split("@")[0]}`;
  if (s.scope === "roles") return s.roles?.length ? `${SCOPE_LABELS.roles}: ${s.roles.join(", ")}` : "No Claude Code role uses it yet";
  if (s.scope === "user" && s.agent !== "claude" && s.agent !== "app") return `All ${agentName(s.agent)} projects`;
  return SCOPE_LABELS[s.scope] ?? s.scope;
}

export function serverRuns(s: ServerRow): string {
  if (s.transport === "stdio") return [s.command, ...s.args.map(shownArg)].join(" ");
  return s.url;
}

export function serverTitle(s: ServerRow): string {
  if (s.agent !== "app") return s.name;
  return s.scope === "roles" ? `${s.name} for Claude Code` : `${s.name} for other agents`;
}

export function serverLine(s: ServerRow): string {
  const parts = [serverPlace(s), s.agent === "app" ? "" : TRANSPORT_LABELS[s.transport] ?? s.transport, serverRuns(s)];
  return parts.filter((p) => p).join(" · ");
}

export function visibleServers(view: PluginsView, pending: ReadonlySet<string>): ServerRow[] {
  return view.servers.filter((s) => !pending.has(serverKey(s)));
}

export function failedCount(servers: ServerRow[]): number {
  return servers.filter((s) => s.enabled && s.test && s.test.ok === false).length;
}

export function headerFacts(view: PluginsView | null, pending: ReadonlySet<string>): Array<{ text: string; title?: string }> {
  if (!view) return [{ text: "What extends your agents" }];
  const servers = visibleServers(view, pending);
  const facts: Array<{ text: string; title?: string }> = [
    { text: plural(servers.length, "MCP server", "MCP servers") },
    { text: plural(view.skills.length, "skill", "skills") },
  ];
  const failed = failedCount(servers);
  if (failed) facts.push({ text: `${failed} did not connect`, title: "Their rows say why" });
  return facts;
}

// One group per agent that has servers, in display order.
export function groupByAgent<T extends { agent: string }>(rows: T[]): Array<{ agent: string; rows: T[] }> {
  const ids = [...AGENT_ORDER, ...rows.map((r) => r.agent).filter((a) => !AGENT_ORDER.includes(a))];
  return [...new Set(ids)].map((agent) => ({ agent, rows: rows.filter((r) => r.agent === agent) })).filter((g) => g.rows.length);
}

export function groupNote(agent: string): string {
  if (agent === "claude") return "";
  if (agent === "app") return "Ondrel hands these to the sessions it starts, besides the agent's own.";
  const a = agentName(agent);
  return `From ${a}\u2019s own settings, as ${a} has them; Ondrel did not add or turn on these and does not give them to the sessions it starts. On means on in ${a}. A switch changes ${a}\u2019s file. Test asks before it runs one.`;
}

export function serverFilterText(s: ServerRow): string {
  return [s.name, agentName(s.agent), serverPlace(s), serverRuns(s), s.plugin ?? ""].join(" ").toLowerCase();
}

// Each word of the filter must occur in the row's text.
export function matchesFilter(text: string, filter: string): boolean {
  return filter.toLowerCase().split(/\s+/).filter(Boolean).every((w) => text.includes(w));
}

export function statusOf(s: ServerRow): { word: string; state: string; line: string } {
  if (!s.enabled)
    return {
      word: "Off",
      state: "off",
      line: s.scope === "roles" ? "No role uses it yet; turn it on for a role in Settings › Roles." : "Turned off: the agent does not start it.",
    };
  if (s.scope === "roles") return { word: "On", state: "live", line: "Each session of these roles gets its own address." };
  if (s.test?.ok === true) {
    const word = typeof s.test.tools === "number" ? plural(s.test.tools, "tool", "tools") : "Connected";
    return { word, state: "live", line: word };
  }
  if (s.test?.ok === false) return { word: "Failed", state: "error", line: s.test.error || "The test failed." };
  return { word: "Not tested", state: "idle", line: "" };
}

export const CLAUDE_PROJECT_NOTE =
  "Takes effect when Claude Code next starts in this project. A session that is running now may keep the server.";

export function skillScopeLabel(s: { scope: string; plugin: string | null }): string {
  if (s.scope === "plugin") return `Plugin ${(s.plugin ?? "").split("@")[0]}`;
  return SCOPE_LABELS[s.scope] ?? s.scope;
}
