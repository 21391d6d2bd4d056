// The plugins page's pure parts: names, places, counts, grouping and the
// filter. Nothing here touches the page.
import type { PluginsView, Problem, ServerRow, TestQuestion, TestResult } from "./commands";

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

// A pending removal's mark: the core's record key, so a server of the same
// name in another project is a different one. The scopes that belong to no
// project have no folder in it.
export function pendingKey(s: { agent: string; scope: string; name: string }, folder: string | null): string {
  const f = folder && s.scope !== "user" && s.scope !== "app" && s.scope !== "roles" ? folder : "";
  return `${s.agent}\u001f${s.scope}\u001f${f}\u001f${s.name}`;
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

// An argument with white space or quotes as a JSON string; the test
// question also writes the empty one so.
function shownArg(a: string, quoteEmpty = false): string {
  return (quoteEmpty && a === "") || /[\s"']/.test(a) ? JSON.stringify(a) : a;
}

export function serverPlace(s: ServerRow): string {
  if (s.scope === "plugin") return `Plugin ${(s.plugin ?? "").split("@")[0]}`;
  if (s.scope === "roles") return s.roles?.length ? `${SCOPE_LABELS.roles}: ${s.roles.join(", ")}` : "No Claude Code role uses it yet";
  if (s.scope === "user" && s.agent !== "claude" && s.agent !== "app") return `All ${agentName(s.agent)} projects`;
  return SCOPE_LABELS[s.scope] ?? s.scope;
}

export function serverRuns(s: ServerRow): string {
  if (s.transport === "stdio") return [s.command, ...s.args.map((a) => shownArg(a))].join(" ");
  return s.url;
}

export function serverTitle(s: ServerRow): string {
  if (s.agent !== "app") return s.name;
  return s.scope === "roles" ? `${s.name} for Claude Code` : `${s.name} for other agents`;
}

// The row's line under its title, with the home folder written as "~".
export function serverLine(s: ServerRow, home = ""): string {
  const parts = [serverPlace(s), s.agent === "app" ? "" : (TRANSPORT_LABELS[s.transport] ?? s.transport), homeTilde(serverRuns(s), home)];
  return parts.filter((p) => p).join(" · ");
}

// The rows of the view read for `folder`, without those whose removal is pending.
export function visibleServers(view: PluginsView, pending: ReadonlySet<string>, folder: string | null): ServerRow[] {
  return view.servers.filter((s) => !pending.has(pendingKey(s, folder)));
}

export function failedCount(servers: ServerRow[]): number {
  return servers.filter((s) => s.enabled && s.test && s.test.ok === false).length;
}

export function headerFacts(
  view: PluginsView | null,
  pending: ReadonlySet<string>,
  folder: string | null,
  connectors?: number,
): Array<{ text: string; title?: string }> {
  if (!view) return [{ text: "What extends your agents" }];
  const servers = visibleServers(view, pending, folder);
  const facts: Array<{ text: string; title?: string }> = [
    { text: plural(servers.length, "MCP server", "MCP servers") },
    { text: plural(view.skills.length, "skill", "skills") },
  ];
  if (connectors !== undefined) facts.push({ text: plural(connectors, "connector", "connectors") });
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

// What the filter looks in: the row's texts as the row shows them.
export function serverFilterText(s: ServerRow, home = ""): string {
  const tools = Array.isArray(s.test?.names) ? s.test.names : [];
  return [s.name, agentName(s.agent), serverPlace(s), homeTilde(serverRuns(s), home), s.plugin ?? "", ...tools].join(" ").toLowerCase();
}

// Each word of the filter must occur in the row's text.
export function matchesFilter(text: string, filter: string): boolean {
  return filter
    .toLowerCase()
    .split(/\s+/)
    .filter(Boolean)
    .every((w) => text.includes(w));
}

export function statusOf(s: ServerRow, now = Date.now(), testing = false): { word: string; state: string; line: string } {
  if (testing) return { word: "Testing", state: "working", line: "" };
  if (!s.enabled)
    return {
      word: "Off",
      state: "off",
      line:
        s.scope === "roles"
          ? "No role uses it yet; turn it on for a role in Settings › Roles."
          : "Turned off: the agent does not start it.",
    };
  if (s.scope === "roles") return { word: "On", state: "live", line: "Each session of these roles gets its own address." };
  if (s.test?.ok === true) {
    const word = typeof s.test.tools === "number" ? plural(s.test.tools, "tool", "tools") : "Connected";
    return { word, state: "live", line: `${word} · tested ${ageText(now - (s.test.at ?? now))}` };
  }
  if (s.test?.ok === false)
    return { word: "Failed", state: "error", line: `${s.test.error || "The test failed."} · ${ageText(now - (s.test.at ?? now))}` };
  return { word: "Not tested", state: "idle", line: "" };
}

// The lines of the "Test <name>?" dialog.
export function questionLines(q: TestQuestion, home = ""): string[] {
  const repo = q.from === "project";
  const where = repo ? "by this repository" : `in ${agentName(q.agent)}’s own settings${q.file ? ` (${q.file})` : ""}`;
  const names = (list: string[]) => list.join(", ");
  const lines: string[] = [];
  if (q.transport === "stdio") {
    lines.push(`This runs a program defined ${where}.`, `Program: ${homeTilde(q.program, home)}`);
    lines.push(q.args.length ? `Arguments: ${homeTilde(q.args.map((a) => shownArg(a, true)).join(" "), home)}` : "Arguments: none");
    if (q.env.length) lines.push(`Environment: ${names(q.env)}`);
  } else {
    lines.push(`This connects to an address defined ${where}.`, `Address: ${q.url}`);
    if (q.headers.length) lines.push(`Headers: ${names(q.headers)}`);
  }
  if (repo) lines.push(`Project: ${q.project}`);
  lines.push(
    `Defined as ${q.name} for ${agentName(q.agent)}. Run it only if you trust ${repo ? "this repository" : "it"}; you are asked again when its definition changes.`,
  );
  return lines;
}

// A call the core refused, shown on the row but not stored.
export function failedTest(error: string, now = Date.now()): TestResult {
  return { ok: false, tools: null, names: [], server: null, error, ms: 0, at: now };
}

export const CLAUDE_PROJECT_NOTE =
  "Takes effect when Claude Code next starts in this project. A session that is running now may keep the server.";

export function skillScopeLabel(s: { scope: string; plugin: string | null }): string {
  if (s.scope === "plugin") return `Plugin ${(s.plugin ?? "").split("@")[0]}`;
  return SCOPE_LABELS[s.scope] ?? s.scope;
}

// ------------------------------------------------------------------ ages and details

export function ageText(ms: number): string {
  const s = Math.max(0, ms) / 1000;
  if (s < 60) return "just now";
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min ago`;
  const h = Math.round(s / 3600);
  if (h < 48) return `${h} h ago`;
  return `${Math.round(s / 86400)} days ago`;
}

// The home folder written as "~" where it starts a path inside a text.
export function homeTilde(text: string, home: string): string {
  const h = home.replace(/[/\\]+$/, "");
  if (!h) return text;
  let out = "";
  let i = 0;
  for (;;) {
    const at = text.indexOf(h, i);
    if (at < 0) break;
    const before = at === 0 ? "" : text[at - 1]!;
    const after = text[at + h.length] ?? "";
    const startsPath = before === "" || /[\s"'=:(]/.test(before);
    const endsPath = after === "" || /[/\\\s"')]/.test(after);
    out += text.slice(i, at) + (startsPath && endsPath ? "~" : h);
    i = at + h.length;
  }
  return out + text.slice(i);
}

// The lines of a row's "Details" block: a label padded to 8 and a value.
export function detailLines(s: ServerRow, home: string): string[] {
  const line = (label: string, value: string) => label.padEnd(8) + value;
  const out = [line("File", s.file ? homeTilde(s.file, home) : "Built into Ondrel")];
  const runs = s.scope === "roles" ? "Its own in each session" : homeTilde(serverRuns(s), home);
  out.push(line(s.transport === "stdio" ? "Runs" : "Address", runs));
  if (s.plugin) out.push(line("Plugin", s.plugin));
  for (const p of s.env) out.push(line("Env", `${p.name}=${p.value}`));
  for (const p of s.headers) out.push(line("Header", `${p.name}: ${p.value}`));
  const t = s.test;
  if (t) {
    const server = [t.server?.name, t.server?.version].filter((x): x is string => typeof x === "string" && x !== "").join(" ");
    if (server) out.push(line("Server", server));
    const names = Array.isArray(t.names) ? t.names : [];
    if (names.length) {
      const more = typeof t.tools === "number" && t.tools > names.length ? `, and ${t.tools - names.length} more` : "";
      out.push(line("Tools", names.join(", ") + more));
    }
    if (typeof t.ms === "number") out.push(line("Took", `${t.ms} ms`));
  }
  const sw = s.lock ?? (s.agent === "claude" && s.scope === "project" && s.editable ? CLAUDE_PROJECT_NOTE : "");
  if (sw) out.push(line("Switch", sw));
  return out;
}

// ------------------------------------------------------------------ projects

export interface ProjectChoice {
  root: string;
  name: string;
  remote: boolean;
  // The folder whose connectors are read: none for a project on a host.
  connectors?: string;
}

// The chosen project while it is still listed, else the current one, else the
// first, else none.
export function pickProject(projects: ProjectChoice[], chosen: string | null, current: string | null): ProjectChoice | null {
  return projects.find((p) => p.root === chosen) ?? projects.find((p) => p.root === current) ?? projects[0] ?? null;
}

// ------------------------------------------------------------------ the Add MCP server sheet

export type AddField = "agent" | "name" | "transport" | "target" | "args" | "env" | "headers";

export interface AddForm {
  place: string; // "agent|scope", or "" when none is chosen
  name: string;
  transport: string;
  target: string;
  args: string;
  env: string;
  headers: string;
}

export interface AddSpec {
  transport: string;
  command?: string;
  args?: string[];
  url?: string;
  env: Array<[string, string]>;
  headers: Array<[string, string]>;
}

export type AddCheck = { field: AddField; message: string } | { agent: string; scope: string; name: string; spec: AddSpec };

export const TRANSPORT_CHOICES = [
  { value: "stdio", label: "Local program" },
  { value: "http", label: "HTTP" },
  { value: "sse", label: "SSE (older servers)" },
];

// One choice per agent and scope, agents that are set up first.
export function addPlaceChoices(agents: PluginsView["agents"]): Array<{ value: string; label: string }> {
  const ordered = [...agents.filter((a) => a.present), ...agents.filter((a) => !a.present)];
  return ordered.flatMap((a) =>
    a.scopes.map((scope) => ({
      value: `${a.id}|${scope}`,
      label: `${agentName(a.id)} · ${SCOPE_LABELS[scope] ?? scope}${a.present ? "" : " (not set up yet)"}`,
    })),
  );
}

export function formLines(text: string): string[] {
  return text
    .split("\n")
    .map((l) => l.trim())
    .filter(Boolean);
}

function splitPair(line: string, sep: string): [string, string] | null {
  const at = line.indexOf(sep);
  return at < 0 ? null : [line.slice(0, at).trim(), line.slice(at + 1).trim()];
}

// An address the core takes: http or https in lower case, a host part that is
// there and does not start with ":", at most 2048 characters, no white space
// (the core's list, which leaves out U+FEFF) and no control character.
export function isServerAddress(url: string): boolean {
  const scheme = url.startsWith("https://") ? 8 : url.startsWith("http://") ? 7 : 0;
  if (!scheme || url.length > 2048) return false;
  const host = url.slice(scheme).split(/[/?#]/, 1)[0]!;
  if (!host || host.startsWith(":")) return false;
  // eslint-disable-next-line no-control-regex
  return !/[\u0000-\u0020\u007f-\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/.test(url);
}

// The sheet's own checks, in the order the person reads the form; the first
// failure names its field. Success gives the command's arguments.
export function checkAddForm(f: AddForm, servers: ServerRow[]): AddCheck {
  const [agent, scope] = f.place.split("|");
  if (!agent || !scope) return { field: "agent", message: "Pick the agent and where it applies." };
  const name = f.name;
  if (!/^[A-Za-z0-9_.-]{1,64}$/.test(name)) return { field: "name", message: "Letters, digits, _ - and . only, up to 64." };
  if (servers.some((s) => s.agent === agent && s.scope === scope && s.name === name))
    return { field: "name", message: `${agentName(agent)} already has a server named ${name} there.` };
  const env: Array<[string, string]> = [];
  for (const line of formLines(f.env)) {
    const pair = splitPair(line, "=");
    if (!pair || !/^[A-Za-z_][A-Za-z0-9_]{0,127}$/.test(pair[0]))
      return { field: "env", message: `${pair ? pair[0] : line}: one NAME=value per line; a name is letters, digits and _.` };
    env.push(pair);
  }
  const headers: Array<[string, string]> = [];
  for (const line of formLines(f.headers)) {
    const pair = splitPair(line, ":");
    if (!pair || !/^[A-Za-z0-9_-]{1,128}$/.test(pair[0]))
      return { field: "headers", message: `${pair ? pair[0] : line}: one Name: value per line.` };
    headers.push(pair);
  }
  const args = formLines(f.args);
  const target = f.target;
  if (f.transport === "stdio") {
    if (!target) return { field: "target", message: "Say which program starts the server." };
    if ([...target].length > 1024) return { field: "target", message: "The program is not a path or a name." };
    if (headers.length) return { field: "headers", message: "A local program takes environment variables, not headers." };
    if (args.length > 64) return { field: "args", message: "Up to 64 arguments." };
    return { agent, scope, name, spec: { transport: "stdio", command: target, args, env, headers: [] } };
  }
  if (f.transport !== "http" && f.transport !== "sse") return { field: "transport", message: "Pick how the agent talks to the server." };
  if (agent === "codex" && f.transport === "sse")
    return { field: "transport", message: "Codex talks to local programs and HTTP servers only." };
  if (!isServerAddress(target)) return { field: "target", message: "An address that starts with https:// or http://." };
  if (args.length) return { field: "args", message: "A server at an address takes no arguments." };
  if (env.length) return { field: "env", message: "A server at an address takes headers, not environment variables." };
  return { agent, scope, name, spec: { transport: f.transport, url: target, env: [], headers } };
}

// The command's rejections that concern one field start with its name and
// ": "; "command" and "url" belong to the program-or-address field. Any other
// rejection is shown whole under the agent.
export function rejectionField(text: string): { field: AddField; message: string } {
  const m = /^(name|command|args|url|env|headers|transport): ([\s\S]*)$/.exec(text);
  if (!m) return { field: "agent", message: text };
  const key = m[1]!;
  const field: AddField = key === "command" || key === "url" ? "target" : (key as AddField);
  return { field, message: m[2]! };
}

// ------------------------------------------------------------------ the Add skill dialog

export function skillFolderName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  return trimmed.split(/[/\\]/).pop() ?? "";
}

export function skillPlaceChoices(localProject: boolean): Array<{ value: string; label: string }> {
  const all = [
    { value: "claude|user", label: "Claude Code · All projects" },
    { value: "claude|project", label: "Claude Code · This project, shared" },
    { value: "codex|user", label: "Codex · All projects" },
    { value: "codex|project", label: "Codex · This project, shared" },
  ];
  return localProject ? all : all.filter((c) => c.value.endsWith("|user"));
}

// The roles that load a skill, as the badge shows them.
export function skillRolesBadge(skill: string, roles: Array<{ name: string; skills: string[] }>): { label: string; title: string } | null {
  const names = roles.filter((r) => r.skills.includes(skill)).map((r) => r.name);
  if (!names.length) return null;
  return { label: names.length === 1 ? names[0]! : `${names.length} roles`, title: `Roles that load it: ${names.join(", ")}` };
}
