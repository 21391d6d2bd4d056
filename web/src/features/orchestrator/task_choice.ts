// The role and agent of a new session on a task. The caller is checked
// and the named role and agent are looked up (and a named role that
// cannot run commands on Claude Code is refused) before the task is read;
// once its state is known (a submitted task is verified), the role falls
// back to a Code Reviewer or a Developer and the agent to the role's, the
// project's or the app's default, and the start is refused while that
// agent cannot run it unattended.
import { type AgentFacts, agentStartRefusal, pickAgent, shellRefusal } from "./agent_choice";
import type { CallContext } from "./executor";
import { findRole, type RoleInfo } from "./tools";

export interface TaskChoiceDeps {
  roles(): Promise<RoleInfo[]>;
  agents(): Promise<AgentFacts>;
  // The project's own default agent, when it names one.
  projectAgent(cwd: string): string | null;
  // Why the agent's provider refuses a start now (its usage limit), or null.
  limitRefusal(agent: string, model: string | undefined): string | null;
  // The worker's role id, or null when the worker is not a session of the
  // app (undefined when it has no role).
  workerRole(worker: string): string | undefined | null;
}

export interface TaskChoice {
  role: string;
  roleName: string;
  agent: string;
  agentName: string;
  acp: boolean;
}

const t = (v: unknown): string => (typeof v === "string" ? v.trim() : "");

// Checks what can be checked before the task is read; the answer picks the
// rest once the task's state is known, or throws the refusal.
export async function taskChoice(
  d: TaskChoiceDeps,
  args: Record<string, unknown>,
  ctx: CallContext,
  cwd: string,
): Promise<(submitted: boolean) => TaskChoice> {
  const roles = await d.roles();
  if (ctx.worker) {
    const mine = d.workerRole(ctx.worker);
    if (mine === null) throw new Error("Your session is no longer one of this app's sessions. This call was refused.");
    const role = mine ? findRole(roles, mine) : null;
    if (role?.cloud !== true)
      throw new Error(`Your role (${role?.name ?? "none"}) does not use the cloud's tools. Ask the Rovur on the bus.`);
  }
  const asked = t(args.role);
  const given = asked ? findRole(roles, asked) : null;
  if (asked && !given) throw new Error(`No role “${asked.toLowerCase()}”. Roles: ${roles.map((r) => r.id).join(", ")} (cloud_roles).`);
  const facts = await d.agents();
  const explicit = t(args.agent);
  if (explicit) pickAgent(facts, explicit, null);
  // A named role's agent does not wait for the task's state either.
  if (given && pickAgent(facts, explicit, given.agent ?? d.projectAgent(cwd)) === "claude") {
    const shell = shellRefusal(given);
    if (shell) throw new Error(shell);
  }
  return (submitted) => {
    const id = given?.id ?? (submitted ? "code_reviewer" : "developer");
    const role = given ?? findRole(roles, id) ?? { id, name: id };
    const agent = pickAgent(facts, explicit, role.agent ?? d.projectAgent(cwd));
    const row = facts.table.find((a) => a.id === agent);
    if (agent === "claude") {
      const shell = shellRefusal(role);
      if (shell) throw new Error(shell);
    }
    const limited = d.limitRefusal(agent, agent === "claude" ? role.model || undefined : undefined);
    if (limited) throw new Error(limited);
    const refused = agentStartRefusal(facts, agent);
    if (refused) throw new Error(refused);
    return { role: role.id, roleName: role.name, agent, agentName: row?.name ?? agent, acp: row?.driver === "acp" };
  };
}

// The agent a start on a task runs, for its command key: the one the named
// role (else either role the task's state may take) leads to in the
// project's folder. While that is not yet known, the named agent, else
// Claude Code.
export async function taskKeyAgent(d: TaskChoiceDeps, args: Record<string, unknown>, cwd: string | null): Promise<string> {
  const explicit = t(args.agent).toLowerCase();
  try {
    const roles = await d.roles();
    const asked = t(args.role);
    const ids = asked ? [asked] : ["developer", "code_reviewer"];
    const facts = await d.agents();
    const picks = new Set(ids.map((id) => pickAgent(facts, explicit, findRole(roles, id)?.agent ?? (cwd ? d.projectAgent(cwd) : null))));
    if (picks.size === 1) return [...picks][0]!;
  } catch {
    // The start itself says why it cannot run.
  }
  return explicit || "claude";
}
