// Which agent program the Orchestrator runs: Claude Code in her terminal,
// or an agent that speaks the Agent Client Protocol, driven in the chat.
// The choice holds from her conversation's next start; one that runs keeps
// its agent until it ends.
import type { Choice } from "../../ui/components";

export const CLAUDE = "claude";

export interface QueenProfile {
  id: string;
  name: string;
  driver: string;
  queen: boolean; // the profile says it can run the Orchestrator
  resume: boolean; // it can continue a kept conversation
}

export function profilesOf(list: unknown): QueenProfile[] {
  if (!Array.isArray(list)) return [];
  return list
    .filter((p): p is Record<string, unknown> => !!p && typeof p === "object" && typeof (p as Record<string, unknown>).id === "string")
    .map((p) => {
      const caps = (p.caps ?? {}) as Record<string, unknown>;
      return {
        id: String(p.id),
        name: typeof p.name === "string" && p.name ? p.name : String(p.id),
        driver: String(p.driver ?? ""),
        queen: caps.queen === true,
        resume: caps.resume === true,
      };
    });
}

// Claude Code first, then the ACP agents installed here that can run her;
// a stored choice that is no longer offered stays visible, disabled.
export function queenAgentChoices(profiles: QueenProfile[], installed: ReadonlySet<string>, current: string): Choice[] {
  const out: Choice[] = [{ value: CLAUDE, label: "Claude Code", note: "In a terminal" }];
  for (const p of profiles)
    if (p.driver === "acp" && p.queen && installed.has(p.id)) out.push({ value: p.id, label: p.name, note: "In the chat" });
  if (current && !out.some((c) => c.value === current)) {
    const name = profiles.find((p) => p.id === current)?.name ?? current;
    out.push({ value: current, label: `${name} (not offered now)`, disabled: true });
  }
  return out;
}

// The stored session of a conversation, brought to the chosen agent before
// a start. Its conversation id is its agent's own: it is kept only while
// the agent stays the same, and Claude Code is given a new one otherwise.
export function sessionForAgent(s: Record<string, unknown>, agent: string, uuid: () => string): Record<string, unknown> {
  const out = { ...s };
  if ((typeof out.agent === "string" && out.agent ? out.agent : CLAUDE) !== agent) delete out.claudeSessionId;
  if (agent === CLAUDE) {
    out.agent = CLAUDE;
    delete out.acp;
    if (typeof out.claudeSessionId !== "string" || !out.claudeSessionId) out.claudeSessionId = uuid();
    return out;
  }
  // An agent over the Agent Client Protocol runs on this computer: a host
  // her Claude Code conversation moved to stays with that conversation.
  delete out.host;
  delete out.rcwd;
  out.agent = agent;
  out.acp = true;
  return out;
}

export function chosenAgent(stored: unknown): string {
  return typeof stored === "string" && stored.trim() ? stored.trim() : CLAUDE;
}
