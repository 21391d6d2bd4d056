// The warning a session's inspector shows when the key, endpoint or sign-in
// the session runs with is not what the app arranged. Plain rules, free of
// the page.
import { BASE_VARS, KEY_VARS } from "./agents-logic";
import type { AccessOverview } from "./logic";

// The session's proxy attachment from its attach plan; null when unknown.
export interface ProxyAttachment {
  on: boolean;
  retry: boolean;
  why: string;
}

export interface WarningInput {
  session: string;
  agent: string;
  local: boolean;
  overview: AccessOverview | null;
  signIn: string | null;
  proxy: ProxyAttachment | null;
}

export interface AccessWarning {
  reason: string;
  text: string;
  action: "signin" | "route" | null;
  hover: string[];
}

const SETTINGS = "~/.claude/settings.json";
const ENDPOINT_REASON = "This session's endpoint is set outside Ondrel.";

interface Overrides {
  keys: string[];
  endpointsShell: string[];
  endpointsSettings: string[];
}

function overrides(agent: string, o: AccessOverview | null): Overrides {
  const shell = o?.shell_vars ?? [];
  const settings = o?.claude_settings ?? [];
  const keyVars = KEY_VARS[agent] ?? [];
  const baseVars = BASE_VARS[agent] ?? [];
  const claude = agent === "claude";
  return {
    keys: [
      ...shell.filter((v) => keyVars.includes(v)).map((v) => `${v} in your shell`),
      ...(claude ? settings.filter((v) => v !== "ANTHROPIC_BASE_URL").map((v) => `${v} in ${SETTINGS}`) : []),
    ],
    endpointsShell: shell.filter((v) => baseVars.includes(v)).map((v) => `${v} in your shell`),
    endpointsSettings: claude && settings.includes("ANTHROPIC_BASE_URL") ? [`ANTHROPIC_BASE_URL in ${SETTINGS}`] : [],
  };
}

function endpointNote(endpoints: string[]): string[] {
  return endpoints.length ? [`Endpoint set outside Ondrel: ${endpoints.join(", ")}.`] : [];
}

// The path the session's model traffic takes and what is known about it.
export function accessPath(input: WarningInput): { path: string; notes: string[] } {
  const o = input.overview;
  const entry = o?.sessions[input.session];
  const ov = overrides(input.agent, o);
  const endpoints = [...ov.endpointsShell, ...ov.endpointsSettings];
  if (entry) {
    const provider = o!.providers.find((p) => p.id === entry.provider)?.name || entry.provider;
    const notes = [...entry.notes];
    if (input.agent === "claude") notes.push("Claude asks once whether to use this key; No keeps your login.");
    return { path: `API key · ${provider} · ${entry.via_proxy ? "through the Ondrel proxy" : "direct"}`, notes };
  }
  if (ov.keys.length) return { path: "API key set outside Ondrel", notes: [`${ov.keys.join(", ")}.`, ...endpointNote(endpoints)] };
  const path = input.signIn === "signed_in" ? "Subscription · own login" : input.signIn === "signed_out" ? "Not signed in" : "Own login";
  return { path, notes: endpointNote(endpoints) };
}

// The warning, or null when the session runs as the app arranged it.
export function accessWarning(input: WarningInput): AccessWarning | null {
  if (input.agent === "aider") return null;
  const o = input.overview;
  const entry = o?.sessions[input.session];
  const ov = overrides(input.agent, o);
  const proxy = input.proxy;
  const routable = !proxy || proxy.retry;
  const { path, notes } = accessPath(input);
  const make = (reason: string, action: AccessWarning["action"], text: string, extra: string[] = []): AccessWarning => ({
    reason,
    text,
    action,
    hover: [path, ...notes, ...extra],
  });

  if (!entry && input.signIn === "signed_out") return make("The agent is not signed in, so this session cannot work.", "signin", "");
  if (entry && entry.notes.length) return make("Ondrel could not check the key this session uses.", null, "");
  if (input.local && !entry && ov.keys.length)
    return make("This session uses an API key set outside Ondrel.", null, "", [`${ov.keys.join(", ")}.`]);
  if (proxy?.on) return null;
  const endpointExtra = endpointNote([...ov.endpointsShell, ...ov.endpointsSettings]);
  if (input.local && ov.endpointsSettings.length) {
    const names = ov.endpointsSettings.join(", ");
    return make(ENDPOINT_REASON, null, `${names} wins over Ondrel. Remove it there, then restart the session.`, endpointExtra);
  }
  if (input.local && ov.endpointsShell.length) return make(ENDPOINT_REASON, routable ? "route" : null, routable ? "" : proxy!.why);
  if (input.agent === "claude" && proxy)
    return make("This session does not go through the Ondrel proxy.", routable ? "route" : null, routable ? "" : proxy.why);
  return null;
}
