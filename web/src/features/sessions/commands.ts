// The core's commands behind agent sessions: starting one (Claude Code, a
// shell, or an agent the app drives, and the profiles of those), the pool
// folder check, the agent running in a shell, and what a project can run.
import { type AnswerOf, command } from "../../core/ipc";
import type { AgentStartRequest, BriefRequest, HostLink, ProbeAnswer, ProfileInfo, RecentSession, RunTarget } from "./logic";

// Starts an agent program the app drives itself (over the Agent Client
// Protocol): its process id and the agent's own conversation id.
export function agentStart(request: AgentStartRequest): Promise<AnswerOf<"agent_start">> {
  return command("agent_start", { ...request });
}

// The brief of a role for a session: what its agent is told first.
export function roleBrief(request: BriefRequest): Promise<string> {
  return command("role_brief", { ...request });
}

// The agent programs the app knows, with their drivers and capabilities.
export function agentProfiles(): Promise<ProfileInfo[]> {
  return command("agent_profiles");
}

// The folder's real path when it lies inside one of this computer's pool
// folders, else null.
export function macPoolFolder(cwd: string): Promise<string | null> {
  return command("mac_pool_folder", { cwd });
}

// The real path of a folder on a host the app may work in, or null.
export const remoteIsDir = (alias: string, path: string) => command("remote_is_dir", { alias, path });

// Whether Claude Code's transcript of the conversation exists, here or on
// the host.
// Whether a folder on this computer is there to start in.
export function isFolderHere(path: string): Promise<boolean> {
  return command("list_dir", { path }).then(
    () => true,
    () => false,
  );
}

export function transcriptExists(cwd: string, id: string, host?: string): Promise<boolean> {
  return command("transcript_exists", host ? { cwd, id, host } : { cwd, id });
}

// What the host offers to sessions; the answer kept for 30 s unless forced.
export function remoteProbe(alias: string, force: boolean): Promise<ProbeAnswer> {
  return command("remote_probe", { alias, force });
}

// The state of the host's file-service link; it starts nothing.
export function remoteLink(alias: string): Promise<HostLink> {
  return command("remote_link", { alias });
}

export function termAgent(id: string): Promise<string | null> {
  return command("term_agent", { id });
}

export function runTargets(cwd: string, host?: string): Promise<RunTarget[]> {
  return command("run_targets", host ? { cwd, host } : { cwd });
}

// The host registry as the core writes it.
export type HostsRegistry = AnswerOf<"remote_hosts_load">["registry"];

export function remoteHosts(): Promise<AnswerOf<"remote_hosts_load">> {
  return command("remote_hosts_load", {});
}

// The ids among `ids` whose session a live keeper still holds.
export function keptSessions(ids: string[]): Promise<string[]> {
  return command("kept_sessions", { ids });
}

// The newest Claude Code conversations of this computer that are not running.
export function recentSessions(): Promise<RecentSession[]> {
  return command("recent_sessions", {});
}

// Closed conversations by id, or by an id prefix.
export function findConversations(ids: string[], prefix: string | null): Promise<RecentSession[]> {
  return command("find_conversations", { ids, prefix });
}

// Presses Enter once more in a host session's input, through tmux.
export function remoteEnter(host: string, id: string): Promise<null> {
  return command("remote_enter", { host, id });
}

// Types a message into a host session's input through tmux and presses Enter.
export function remoteSubmit(host: string, id: string, text: string, delayMs: number): Promise<null> {
  return command("remote_submit", { host, id, text, delayMs });
}

// Which of these sessions' programs have started nothing since their launch
// (nor their companion shells anything at all): they may be parked.
export function quietSessions(sessions: Array<{ id: string; companion: string | null }>): Promise<string[]> {
  return command("quiet_sessions", { sessions });
}

// The display name the session's agent is told at its start.
export async function nameSession(id: string, name: string): Promise<void> {
  await command("session_name", { id, name });
}

// Hook settings written again before a parked session starts again.
export async function refreshSessionSettings(): Promise<void> {
  await command("refresh_session_settings");
}

// Ends a closed session's worktree: removed with its branch when nothing
// would be lost, else kept with the reason.
export function worktreeClose(path: string, id: string, host?: string): Promise<AnswerOf<"worktree_close">> {
  return command("worktree_close", { path, id, ...(host ? { host } : {}) });
}

// Who holds a worktree, and whether this app sees it as running.
export function worktreeHolder(path: string, host?: string): Promise<AnswerOf<"worktree_holder">> {
  return command("worktree_holder", { path, ...(host ? { host } : {}) });
}

// Gives back a worktree whose holder lingers; `session` and `at` are the
// holder as `worktreeHolder` told it.
export function worktreeClear(path: string, session: string, at: string, host?: string): Promise<null> {
  return command("worktree_clear", { path, session, at, ...(host ? { host } : {}) });
}

// Escape to a host session whose screen stood still for 3 s; true when it
// did (and the key went), false when it moved.
export function remoteInterruptIfFrozen(host: string, id: string): Promise<boolean> {
  return command("remote_interrupt_if_frozen", { host, id });
}

// The shell line that continues an agent's conversation in its own
// terminal interface, or null when it has none.
export function agentTuiLine(agent: string, id: string): Promise<string | null> {
  return command("agent_tui_line", { agent, id });
}

// Brings the host's copy of a folder up to origin before a session starts there.
export const hostSyncFreshen = (alias: string, rcwd: string) => command("host_sync_freshen", { alias, rcwd });

// A worker's own worktree on `branch` beside the folder's repository, with
// the session as its holder.
export function workerWorktree(cwd: string, branch: string, id: string, name: string, host?: string): Promise<AnswerOf<"worker_worktree">> {
  return command("worker_worktree", { cwd, branch, id, name, ...(host ? { host } : {}) });
}

// Gives back a worktree a start asked for and did not use.
export function worktreeRelease(path: string, id: string, drop: boolean, host?: string): Promise<boolean> {
  return command("worktree_release", { path, id, drop, ...(host ? { host } : {}) });
}

// Which of the sessions still run on the host.
export function remoteLiveSessions(alias: string, ids: string[]): Promise<string[]> {
  return command("remote_live_sessions", { alias, ids });
}
