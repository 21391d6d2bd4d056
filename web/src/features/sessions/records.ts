// The sessions' stored records as this view reads them, the agent profiles
// that name other agents, and the controls other features add to the view.
import { ws } from "../../app/state";
import { hasBridge } from "../../core/ipc";
import { currentPane } from "../agent_pane/view";
import { currentTerminal } from "../terminals/view";
import * as commands from "./commands";
import { isClaude, type ProfileInfo, type SessionRecord } from "./logic";

export function recordOf(v: Record<string, unknown>): SessionRecord | null {
  if (typeof v.id !== "string" || typeof v.cwd !== "string" || v.queen === true) return null;
  if (v.kind !== "agent" && v.kind !== "shell") return null;
  return {
    id: v.id,
    name: typeof v.name === "string" && v.name ? v.name : v.id,
    kind: v.kind,
    agent: typeof v.agent === "string" ? v.agent : undefined,
    cwd: v.cwd,
    claudeSessionId: typeof v.claudeSessionId === "string" ? v.claudeSessionId : undefined,
    stream: v.stream === true ? true : undefined,
    acp: v.acp === true ? true : undefined,
    host: typeof v.host === "string" && v.host ? v.host : undefined,
    rcwd: typeof v.host === "string" && v.host && typeof v.rcwd === "string" ? v.rcwd : undefined,
    role: typeof v.role === "string" && v.role.trim() ? v.role.trim() : undefined,
    model: textOf(v.model),
    effort: textOf(v.effort),
    permission: textOf(v.permission),
    task: typeof v.task === "number" && Number.isSafeInteger(v.task) && v.task >= 0 ? v.task : undefined,
    branch: textOf(v.branch),
    spawnedBy: textOf(v.spawnedBy),
    onMac: v.onMac === true ? true : undefined,
  };
}

// A text member that says something, trimmed.
function textOf(v: unknown): string | undefined {
  return typeof v === "string" && v.trim() ? v.trim() : undefined;
}

export function records(): SessionRecord[] {
  return ws.state.sessions.map(recordOf).filter((r): r is SessionRecord => r !== null);
}

export function findRecord(id: string | null): SessionRecord | null {
  return id ? (records().find((r) => r.id === id) ?? null) : null;
}

export function stored(r: SessionRecord): Record<string, unknown> {
  const o: Record<string, unknown> = { id: r.id, name: r.name, kind: r.kind };
  if (r.agent) o.agent = r.agent;
  o.cwd = r.cwd;
  if (r.claudeSessionId) o.claudeSessionId = r.claudeSessionId;
  if (r.stream) o.stream = true;
  if (r.acp) o.acp = true;
  if (r.host) o.host = r.host;
  if (r.host && r.rcwd) o.rcwd = r.rcwd;
  if (r.role) o.role = r.role;
  for (const key of ["model", "effort", "permission", "task", "branch", "spawnedBy", "onMac"] as const)
    if (r[key] !== undefined) o[key] = r[key];
  return o;
}

// The session the view shows: a pane, else a terminal.
export function shownSession(): string | null {
  return currentPane() ?? currentTerminal();
}

// Where a Claude Code session's conversation is read (on its host for a
// session there); none before its conversation id is known.
export function conversationPlace(r: SessionRecord | null | undefined): { cwd: string; id: string; session: string; host?: string } | null {
  if (!r || !isClaude(r) || !r.claudeSessionId) return null;
  return r.host
    ? { cwd: r.rcwd ?? r.cwd, id: r.claudeSessionId, session: r.id, host: r.host }
    : { cwd: r.cwd, id: r.claudeSessionId, session: r.id };
}

// Where the conversation of the session with this id is read, if any.
export function sessionConversationPlace(id: string): { cwd: string; id: string; session: string; host?: string } | null {
  return conversationPlace(findRecord(id));
}

// A conversation is continued only when its transcript is known to exist:
// a check that fails counts as no transcript.
export function transcriptFound(r: SessionRecord): Promise<boolean> {
  if (!r.claudeSessionId) return Promise.resolve(false);
  return commands.transcriptExists(r.host ? (r.rcwd ?? r.cwd) : r.cwd, r.claudeSessionId, r.host).then(
    (found) => found === true,
    () => false,
  );
}

// Whether the session's program still runs on its host, in the tmux
// session the app started for it there: a check that fails counts as not.
export function runsOnHost(r: SessionRecord): Promise<boolean> {
  if (!r.host) return Promise.resolve(false);
  return commands.remoteLiveSessions(r.host, [r.id]).then(
    (ids) => ids.includes(r.id),
    () => false,
  );
}

// ------------------------------------------------------------------ agent profiles

// Claude Code, known before the core has told its table (and kept when it
// cannot): the profile every session falls back to.
export const CLAUDE_PROFILE: ProfileInfo = {
  id: "claude",
  name: "Claude Code",
  driver: "claude-pty",
  launch: { binary: "claude", args: [], resume_args: [], env: [], model_args: [], adapter: null, tui_resume: [] },
  attach: { mcp: true, hooks: "claude-settings", proxy: false, agent_hooks: "", setup_key: null, guide: false },
  caps: { chat: true, approvals: true, resume: true, terminal: true, queen: true },
  sign_in: [],
  key_env: [],
  warning: null,
};

// The agent profiles (read once), for the composer's other agents, their
// names and whether they can continue a conversation.
export let profiles: ProfileInfo[] = [CLAUDE_PROFILE];
let profilesRead = false;
export function loadProfiles(): Promise<void> {
  if (profilesRead || !hasBridge()) return Promise.resolve();
  return commands.agentProfiles().then(
    (list) => {
      profilesRead = true;
      if (Array.isArray(list) && list.length) profiles = list;
    },
    () => undefined,
  );
}

// An agent's profile: Claude Code's when no id is given or the id is unknown.
function profileOf(agent: string | undefined): ProfileInfo {
  const id = agent || "claude";
  return profiles.find((p) => p.id === id) ?? CLAUDE_PROFILE;
}

export function profileName(agent: string | undefined): string {
  return profileOf(agent).name;
}

// Whether a restart of the agent's session may continue its kept conversation.
export function agentCanResume(agent: string | undefined): boolean {
  return profileOf(agent).caps?.resume === true;
}

// An agent program's name as its profile gives it, else its id.
export function agentDisplayName(agent: string): string {
  return profiles.find((p) => p.id === agent)?.name ?? agent;
}

// An agent's name and caps as its profile gives them, and whether it tells
// its state by events (over ACP or through hooks) rather than by the
// terminal's status line. An agent the table has no row for (or not yet:
// before the core told it) has none of them, and goes by its id.
export function agentTraits(agent: string): { name: string; chat: boolean; approvals: boolean; events: boolean } {
  const id = agent || "claude";
  const p = profiles.find((x) => x.id === id) ?? (id === "claude" ? CLAUDE_PROFILE : undefined);
  if (!p) return { name: id, chat: false, approvals: false, events: false };
  return {
    name: p.name,
    chat: p.caps?.chat !== false,
    approvals: p.caps?.approvals !== false,
    events: p.driver === "acp" || !!p.attach?.hooks || !!p.attach?.agent_hooks,
  };
}

// ------------------------------------------------------------------ other features' parts

// What other features add: controls in the session head and on the
// Sessions page, and a guard that may refuse a start (a move under way).
export const hooks: {
  headMove: (id: string) => string;
  headTools: Array<(id: string) => string>;
  // Badges after a session's row in the list (markup, empty for none).
  rowBadges: Array<(id: string) => string>;
  overviewActions: string[];
  startGuard: (r: SessionRecord) => string | null;
  // Where the conversation of one of the Orchestrator's sessions is read
  // (they are not among the records).
  herPlace: (id: string) => ReturnType<typeof conversationPlace>;
} = {
  herPlace: () => null,
  headMove: () => "",
  headTools: [],
  rowBadges: [],
  overviewActions: [],
  startGuard: () => null,
};
