// Which agent program a start of hers (or an agent's) runs on, and whether
// it may start unattended: the agent named in the call, else the role's,
// the project's or the app's default, else Claude Code; an agent that is
// not installed, lacks its bridge or runs tools without asking is refused
// in the words the person reads in Settings.
import { bridgeText } from "../access/agents-logic";

// One row of the agent program table: its id, display name, driver
// ("claude-pty" or "acp") and whether it asks before it runs a tool.
export interface AgentRow {
  id: string;
  name: string;
  driver: string;
  asks: boolean;
}

// What this computer knows of an installed agent (the agents list).
export interface AgentReady {
  id: string;
  installed: boolean;
  acp_ready?: boolean | null;
  acp_setup?: string | null;
  acp_missing?: string | null;
}

export interface AgentFacts {
  table: AgentRow[];
  // The agents list, or null while it is not known.
  ready: AgentReady[] | null;
  // The default agent from Settings, if the person chose one.
  appDefault: string | null;
}

// The agents a start may name: every agent program of the table (Claude
// Code, aider in a terminal, the agents over ACP).
export function knownAgents(f: AgentFacts): AgentRow[] {
  return f.table;
}

// Aider has no readiness of its own to wait for: it counts as ready.
function isReady(f: AgentFacts, id: string): boolean {
  if (!f.ready || id === "aider") return true;
  const info = f.ready.find((a) => a.id === id);
  return !!info && info.installed && info.acp_ready !== false;
}

// The agent of a start: an explicit id must be known; otherwise the
// candidate when it is known and ready, else the app's default, else
// Claude Code when it is ready (or readiness is not known), else the
// first ready agent, else Claude Code.
export function pickAgent(f: AgentFacts, explicit: string, candidate: string | null): string {
  const known = knownAgents(f);
  const has = (id: string | null): id is string => !!id && known.some((a) => a.id === id);
  const asked = explicit.trim().toLowerCase();
  if (asked) {
    if (!has(asked)) throw new Error(`Unknown agent "${asked}". Known: ${known.map((a) => a.id).join(", ")}.`);
    return asked;
  }
  const cand = candidate?.trim().toLowerCase() || null;
  if (has(cand) && isReady(f, cand)) return cand;
  const app = f.appDefault?.trim().toLowerCase() || null;
  if (has(app) && isReady(f, app)) return app;
  if (!f.ready || isReady(f, "claude")) return "claude";
  return known.find((a) => a.id !== "claude" && a.id !== "aider" && isReady(f, a.id))?.id ?? "claude";
}

// Why the agent cannot start unattended on this computer, or null.
export function agentStartRefusal(f: AgentFacts, id: string): string | null {
  const row = f.table.find((a) => a.id === id);
  const name = row?.name ?? id;
  const info = f.ready?.find((a) => a.id === id);
  if (f.ready && (!info || !info.installed)) return `${name} is not installed on this computer (Settings › Agents & models).`;
  if (row?.driver === "acp" && info && info.acp_ready === false) {
    const missing = info.acp_missing ?? "";
    if (info.acp_setup === "needs_node") return `${name}: ${missing}`;
    return `${name}: ${bridgeText(missing)}. Set it up in Settings › Agents & models.`;
  }
  if (row?.driver === "acp" && !row.asks)
    return `${name} runs tools without asking for approval, so only the person can start it. Pick another agent.`;
  return null;
}

// The role fields the shell check reads.
export interface ShellRole {
  name: string;
  deny?: string[];
  permission?: string;
  allow?: string[];
  needs_shell?: boolean;
}

const SHELL_ENTRY = /^(Bash|PowerShell)(\(|$)/;
const MODES = ["acceptEdits", "plan", "auto", "dontAsk"];

// A Claude Code role that needs the shell but could not run it.
export function shellRefusal(role: ShellRole): string | null {
  const needs = role.needs_shell === true || (role.allow ?? []).some((a) => SHELL_ENTRY.test(a.trim()));
  if (!needs) return null;
  const mode = MODES.includes(role.permission ?? "") ? role.permission : "auto";
  if (mode === "plan")
    return `Not started [permission_refused]: A ${role.name} needs to run commands, but it starts in mode "plan", which runs none. Change the role's "Asks you" in Settings › Agents & models › Advanced, or pick another role.`;
  if ((role.deny ?? []).some((d) => SHELL_ENTRY.test(d.trim())))
    return `Not started [permission_refused]: A ${role.name} needs to run commands, but its "Never uses" list blocks the shell. Fix the role in Settings › Agents & models › Advanced, or pick another role.`;
  return null;
}
