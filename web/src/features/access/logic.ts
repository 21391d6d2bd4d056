// What the API keys card and the key choices say, from the access overview.
import type { AnswerOf } from "../../core/ipc";

export type AccessOverview = AnswerOf<"access_state">;
export type ProviderView = AccessOverview["providers"][number];

// The agent programs that can be given a key, with their names, in the
// agent table's order.
export const AGENT_NAMES: ReadonlyArray<[string, string]> = [
  ["claude", "Claude Code"],
  ["codex", "Codex CLI"],
  ["copilot", "GitHub Copilot CLI"],
  ["gemini", "Gemini CLI"],
  ["cursor", "Cursor CLI"],
  ["opencode", "OpenCode"],
  ["goose", "Goose"],
  ["qwen", "Qwen Code"],
  ["cline", "Cline CLI"],
  ["droid", "Droid"],
  ["kiro", "Kiro CLI"],
  ["aider", "Aider"],
];

export function agentName(id: string): string {
  return AGENT_NAMES.find(([a]) => a === id)?.[1] ?? id;
}

export function routeText(p: ProviderView, o: AccessOverview): string {
  if (!p.via_proxy) return "direct, the proxy has no route for it";
  return o.proxy_port !== null ? "through the Ondrel proxy" : "direct while the proxy isn't running";
}

// The line under a provider's name.
// `name` gives an agent's name as the agent list has it (else its id).
export function providerText(p: ProviderView, o: AccessOverview, name: (agent: string) => string = (agent) => agent): string {
  if (!p.has_key) {
    if (p.id === "custom") return "No key · " + (o.custom_base || "Any OpenAI-compatible endpoint");
    return "No key";
  }
  const users = Object.keys(o.map)
    .filter((a) => o.map[a] === p.id)
    .map(name);
  const use = users.length ? " · used by " + users.join(", ") : " · no agent uses it yet";
  return `In the ${o.vault} · ${routeText(p, o)}${use}`;
}

// The providers an agent may choose: those that fit it and have a key.
export function offeredProviders(o: AccessOverview, agent: string): ProviderView[] {
  const fits = o.fits[agent] ?? [];
  return o.providers.filter((p) => p.has_key && fits.includes(p.id));
}

export function proxyText(o: AccessOverview): string {
  if (o.proxy_port !== null)
    return `Checked on port ${o.proxy_port}. Claude Code sessions and sessions with a key send their model calls through it.`;
  return "Not running, or not answering as Ondrel. Sessions with a key go direct until it runs (ondrel proxy start).";
}

const NOTE =
  "A key goes only to the sessions of the agents that use it, as environment variables at launch, which the agent's tools, hooks and MCP servers inherit. The Orchestrator never gets one.";

export function keysNote(o: AccessOverview): string {
  if (o.keychain) return "Kept in your desktop keyring (Secret Service). " + NOTE;
  return o.vault_missing + " Agents use their own login until one runs.";
}

export function helperText(on: boolean): string {
  return on
    ? "Sessions the Orchestrator or another session starts use the key too, paid per call. The Orchestrator itself keeps your login."
    : "Off: helper sessions keep your login. The Orchestrator always does.";
}

// Whether saving the key form first sets the base address.
export function baseChanged(field: string | null, o: AccessOverview): boolean {
  return field !== null && field.trim() !== o.custom_base;
}
