// What the installed-agents card says about each agent program, from the
// core's agents answer and the access overview.
import type { AnswerOf } from "../../core/ipc";
import type { AccessOverview } from "./logic";

export type AgentsAnswer = AnswerOf<"access_agents">;
export type AgentInfo = AgentsAnswer["agents"][number];
export type Coverage = AgentInfo["ondrel"];

// Agents whose key and base-address variables the interface knows.
export const KEY_VARS: Record<string, string[]> = {
  claude: ["ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"],
  codex: ["OPENAI_API_KEY", "CODEX_API_KEY"],
  gemini: ["GEMINI_API_KEY", "GOOGLE_API_KEY"],
  qwen: ["OPENAI_API_KEY"],
  opencode: ["ANTHROPIC_API_KEY", "OPENAI_API_KEY"],
};
export const BASE_VARS: Record<string, string[]> = {
  claude: ["ANTHROPIC_BASE_URL"],
  codex: ["OPENAI_BASE_URL"],
  gemini: ["GEMINI_API_BASE_URL", "GOOGLE_GEMINI_BASE_URL"],
  qwen: ["OPENAI_BASE_URL"],
  opencode: ["ANTHROPIC_BASE_URL", "OPENAI_BASE_URL"],
};

// Agents that run only in a terminal on a remote computer.
export const REMOTE_ONLY = new Set(["aider"]);

// Whether the default agent program (Claude Code unless Settings names
// another) is installed here and signed out.
export function defaultAgentSignedOut(answer: AgentsAnswer | null, defaultAgent: string | null): boolean {
  const id = defaultAgent || "claude";
  return answer?.agents.find((a) => a.id === id)?.sign_in?.state === "signed_out";
}

export const COMPUTER = "this computer";

export function accessText(a: AgentInfo, o: AccessOverview | null): string {
  const mapped = o?.map[a.id];
  if (mapped) return "API key · " + (o!.providers.find((p) => p.id === mapped)?.name ?? mapped);
  const s = a.sign_in;
  if (s?.state === "signed_in" && s.evidence === "api_key_env") return `API key in the shell (${(s.api_key_env ?? []).join(", ")})`;
  if (s?.state === "signed_in") return "Subscription · own login";
  if (s?.state === "signed_out") return "Not signed in";
  return "Sign-in not checked";
}

// Whether claude's calls go through the proxy without a key of ours.
export function connectedThroughProxy(a: AgentInfo, o: AccessOverview | null): boolean {
  if (a.id !== "claude" || !o || o.map[a.id] || o.proxy_port === null) return false;
  const outside = o.shell_vars.some((v) => BASE_VARS.claude!.includes(v)) || o.claude_settings.includes("ANTHROPIC_BASE_URL");
  return !outside;
}

export function coverageText(c: Coverage | null | undefined, connected: boolean): string {
  const items: string[] = [];
  if (c?.mcp === "configured") items.push("MCP");
  if (c?.hooks === "installed") items.push("hooks");
  if (c?.proxy === "wired" || connected) items.push("proxy");
  if (connected && items.length === 1 && items[0] === "proxy") return "Connected through Ondrel";
  if (!c || (c.mcp == null && c.hooks == null && c.proxy == null)) return "Ondrel coverage unknown";
  if (items.length) return "Ondrel: " + items.join(", ") + (c.coverage ? ` (${c.coverage.replace(/_/g, " ")})` : "");
  return "No Ondrel yet";
}

// The reason as it came, but for a word of an install command.
export function bridgeText(missing: string): string {
  if (/\b(npm|npx|brew|pip)\b/.test(missing) || missing.includes("install -g")) return "Needs its ACP bridge";
  return missing;
}

// The install pages the app may open (the same fixed pages the core allows).
export const INSTALL_PAGES: Readonly<Record<string, string>> = {
  claude: "https://docs.anthropic.com/en/docs/claude-code/setup",
  codex: "https://developers.openai.com/codex/cli",
  copilot: "https://github.com/features/copilot/cli",
  gemini: "https://github.com/google-gemini/gemini-cli",
  qwen: "https://github.com/QwenLM/qwen-code",
  cursor: "https://cursor.com/cli",
  opencode: "https://opencode.ai",
  droid: "https://factory.ai",
  goose: "https://block.github.io/goose/",
};

// The sentence under the missing agents, by how many of them have a page.
export function installSentence(ids: string[]): string {
  const linked = ids.filter((id) => INSTALL_PAGES[id]).length;
  if (!linked) return "";
  return linked === ids.length
    ? "Each name opens its install page in the browser."
    : "Each linked name opens its install page in the browser.";
}

// What a row says while its bridge is being set up, by the reported step.
export function bridgeStepText(step: string | null): string {
  if (step === "download") return "Downloading the bridge into the app's folder…";
  if (step === "check") return "Checking the bridge…";
  if (step === "done") return "Bridge ready";
  return "Setting up the bridge…";
}

export function rowText(a: AgentInfo, o: AccessOverview | null): string {
  // An empty reason is still one: only none means nothing is missing.
  if (a.acp_missing != null) {
    const base = bridgeText(a.acp_missing);
    return a.acp_setup === "available" && a.acp_setup_note ? `${base}. ${a.acp_setup_note}` : base;
  }
  return `${accessText(a, o)} · ${coverageText(a.ondrel, connectedThroughProxy(a, o))}`;
}

// "Account…" for a signed-in agent without a key of ours, else "Sign in".
export function signInLabel(a: AgentInfo, o: AccessOverview | null): string {
  return a.sign_in?.state === "signed_in" && !o?.map[a.id] ? "Account…" : "Sign in";
}

export function agentsNote(provisional: boolean): string {
  const head = provisional
    ? `Provisional: Ondrel on ${COMPUTER} has no agent list yet, so the app looked on the login PATH itself. Ondrel coverage shows once it reports one.`
    : `From Ondrel on ${COMPUTER}.`;
  return head + " Sign in opens the agent's own sign-in page in your browser; Ondrel never sees your password or token.";
}
