// `cloud_set_role`: a running session switched to another role. A Claude
// Code session taking a role with rights restarts (only a start sets
// rights); otherwise it is sent the new role's brief after its current
// step, and the new model, effort and tools apply at its next start.
import type { CallContext, ToolFn } from "./executor";
import { type Sender, frameMessage } from "./framing";
import { type RoleInfo, findRole } from "./tools";
import { OLD_ROLE_IDS } from "./roles_tool";

type Obj = Record<string, unknown>;

export const RIGHTS_ROLES = new Set([
  "planner",
  "plan_reviewer",
  "spec_writer",
  "architect",
  "designer",
  "developer",
  "security_reviewer",
  "tester",
  "code_reviewer",
  "technical_writer",
  "release_manager",
  "housekeeper",
  "generalist",
]);

const WAITING: Record<string, string> = { permission: "Needs approval", input: "Needs your answer" };

export interface RoleTarget {
  id: string;
  name: string;
  cwd: string;
  host?: string;
  role?: string;
  queen?: boolean;
  agentSession: boolean;
  // A Claude Code session in a terminal (not a chat, ACP or stream one).
  claudeTerminal: boolean;
  agent?: string;
  running: boolean;
  starting: boolean;
  state?: string;
  solo: boolean;
  task?: number;
  spawnedBy?: string;
  // It runs in this computer's pool while the app starts sessions on hosts.
  onMac?: boolean;
}

export interface SetRolePort {
  target(name: string): RoleTarget | null;
  workerCheck(ctx: CallContext, target: { id: string; spawnedBy?: string }): Promise<void>;
  roles(): Promise<RoleInfo[]>;
  enforcesRights(): Promise<boolean>;
  sender(ctx: CallContext): Promise<Sender | null>;
  // The agent program's shown name and whether it asks before running a tool.
  agentProfile(agent: string): Promise<{ name: string; asks: boolean } | null>;
  agentSetRole(id: string, agent: string, role: string): Promise<void>;
  // Sets the role and clears the model, effort and permission overrides.
  setRole(id: string, role: string): void;
  restart(id: string): void;
  brief(role: string, t: RoleTarget): Promise<string>;
  send(id: string, text: string): Promise<void>;
}

const current = (id: string | undefined) => (id ? (OLD_ROLE_IDS[id] ?? id) : undefined);

export function makeSetRoleTool(p: SetRolePort): ToolFn {
  return async (args: Obj, ctx: CallContext) => {
    const asked = typeof args.session === "string" ? args.session.trim() : "";
    const s = p.target(asked);
    if (!s) throw new Error(`No session called "${asked}".`);
    if (s.queen || !s.agentSession) throw new Error(`${s.name} has no worker role.`);
    await p.workerCheck(ctx, s);
    const roles = await p.roles();
    const roleText = typeof args.role === "string" ? args.role : "";
    const role = roleText.trim() ? findRole(roles, roleText) : null;
    if (!role) throw new Error(`No role “${roleText.trim().toLowerCase()}”. Roles: ${roles.map((r) => r.id).join(", ")} (cloud_roles).`);
    const was = s.role ? (roles.find((r) => r.id === current(s.role)) ?? null) : null;
    if (s.role && current(s.role) === role.id) return { session: s.name, role: role.name, changed: false };
    if (!s.running) throw new Error(`${s.name} has ended; restart it first with cloud_restart_session (it then starts as ${role.name}).`);
    if (s.state && WAITING[s.state])
      throw new Error(`${s.name} is waiting for the person (${WAITING[s.state]}). Switch its role once it is free.`);
    const deny = role.deny ?? [];
    const prof = !s.claudeTerminal && deny.length ? await p.agentProfile(s.agent || "claude") : null;
    if (prof && !prof.asks)
      throw new Error(
        `${prof.name} runs tools without asking for approval, so Ondrel cannot hold it to the ${role.name} role (never uses ${deny.join(", ")}). Pick another agent.`,
      );
    if (!s.claudeTerminal) await p.agentSetRole(s.id, s.agent || "claude", role.id);
    const wasName = was?.name ?? (s.role || null);
    if (s.claudeTerminal && RIGHTS_ROLES.has(role.id) && (await p.enforcesRights())) {
      if (s.starting) throw new Error(`${s.name} is starting; switch its role once it runs.`);
      p.setRole(s.id, role.id);
      p.restart(s.id);
      return {
        session: s.name,
        role: role.name,
        was: wasName,
        restarted: true,
        note: `${role.name} runs with Ondrel's rights, which only a start sets: the session restarts as ${role.name} now (its own worktree and rights). If the restart fails, the session says why and stays stopped.`,
      };
    }
    const brief = await p.brief(role.id, s);
    p.setRole(s.id, role.id);
    const head = `Your role changes${wasName ? ` from ${wasName}` : ""} to ${role.name}. Work this way from now on:`;
    const sender = await p.sender(ctx);
    const text = `${head}\n\n${brief}`;
    await p.send(s.id, sender ? frameMessage(sender, text, false) : text);
    return {
      session: s.name,
      role: role.name,
      was: wasName,
      note: s.claudeTerminal
        ? "The skill text is sent now; its model, effort and tools apply when the session restarts (cloud_restart_session)."
        : "The skill text is sent now and the role's tool rules hold from now on (rejected in the agent's approval requests).",
    };
  };
}
