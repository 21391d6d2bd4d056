// The core's commands behind the Orchestrator: the answer to a question the
// core waits on, starting her conversations, the durable log, the
// logbook, and what the start tools read.
import { type AnswerOf, command, commandFiner, invokeOptional } from "../../core/ipc";
import type { BusEntry } from "./handover";

export function queenReply(id: number, result: unknown, error: string | null): Promise<null> {
  return command("queen_reply", { id, result, error });
}

export function queenSweepConversationConfigs(keep: string[]): Promise<number> {
  return command("queen_sweep_conversation_configs", { keep });
}

export function orchestratorLoad(): Promise<string> {
  return command("orchestrator_load");
}

export function orchestratorSave(json: string): Promise<null> {
  return command("orchestrator_save", { json });
}

export function rolesLoad(): Promise<AnswerOf<"roles_load">> {
  return command("roles_load");
}

export function busSnapshot(): Promise<{ ok: boolean; agents?: Array<Record<string, unknown>>; messages?: BusEntry[] }> {
  return command("bus_snapshot");
}

export function listDir(path: string): Promise<AnswerOf<"list_dir">> {
  return command("list_dir", { path });
}

export function writePty(id: string, data: string): Promise<null> {
  return command("write_pty", { id, data });
}

// What the reading tools ask the core.
// `hosts` names the host of each key whose session runs on one.
export function touchedFiles(list: Array<[string, string, string]>, hosts: Record<string, string>): Promise<AnswerOf<"touched_files">> {
  return command("touched_files", { list, hosts });
}

export type TranscriptRead = NonNullable<AnswerOf<"sub_transcript">>;

// Asked without a stamp, the answer is never the unchanged mark.
export function transcript(cwd: string, id: string, host?: string): Promise<TranscriptRead | null> {
  return commandFiner<"transcript", TranscriptRead | null>("transcript", host ? { cwd, id, host } : { cwd, id });
}

// The team's cloud status; null when this build has no such command.
export function cloudStatus(args: Record<string, unknown>): Promise<{ value: unknown } | null> {
  return invokeOptional("cloud_status", args);
}

export function scheduleLoad(): Promise<string> {
  return command("schedule_load");
}

export function scheduleSave(json: string): Promise<null> {
  return command("schedule_save", { json });
}

// The person's default computer for sessions ("local" or empty for this one).
export async function defaultHost(): Promise<string> {
  const r = await command("remote_hosts_load", {});
  return r.registry?.default ?? "";
}

export function agentSetRole(id: string, agent: string, role: string): Promise<null> {
  return command("agent_set_role", { id, agent, role });
}

// The agent programs' profiles: id, shown name and what each can do.
export function agentProfiles(): Promise<AnswerOf<"agent_profiles">> {
  return command("agent_profiles");
}

export function roleBrief(args: { id: string; onMac?: string; cwd?: string; host?: string; task?: number; solo?: true }): Promise<string> {
  return command("role_brief", args);
}

export function hostsRegistry(): Promise<AnswerOf<"remote_hosts_load">> {
  return command("remote_hosts_load", {});
}

export function remoteLiveSessions(alias: string, ids: string[]): Promise<string[]> {
  return command("remote_live_sessions", { alias, ids });
}

// ------------------------------------------------------------------ the Orchestrator's services

// Her launch defaults.
export function queenModel(): Promise<AnswerOf<"queen_model">> {
  return command("queen_model");
}

// The Lead token: the state, a new token (its only showing) and revoking.
export type LeadTokenAnswer = AnswerOf<"lead_token_status">;

export function leadTokenStatus(): Promise<LeadTokenAnswer> {
  return command("lead_token_status");
}

export function leadTokenCreate(): Promise<LeadTokenAnswer> {
  return command("lead_token_create");
}

export function leadTokenRevoke(): Promise<LeadTokenAnswer> {
  return command("lead_token_revoke");
}

// Her usage read from one of her transcripts; null when none could be read.
export interface QueenUsageArgs {
  cwd: string;
  id: string;
  host?: string;
  since: string;
  conv?: string;
}

export function queenUsage(a: QueenUsageArgs): Promise<AnswerOf<"queen_usage">> {
  return command("queen_usage", { ...a });
}

// How her folder stands with the team's vault.
export function queenVaultState(force: boolean): Promise<AnswerOf<"queen_vault_state">> {
  return command("queen_vault_state", { force });
}

// Hand-overs between sessions: the git facts of the handing session's
// folder, and keeping the record in the project's knowledge.
export function handoverGit(cwd: string, host?: string): Promise<AnswerOf<"handover_git">> {
  return command("handover_git", host ? { cwd, host } : { cwd });
}

export function handoverSave(cwd: string, record: string): Promise<AnswerOf<"handover_save">> {
  return command("handover_save", { cwd, record });
}

// The folder's resolved path on the host, or null when it has none there.
export function remoteIsDir(alias: string, path: string): Promise<string | null> {
  return command("remote_is_dir", { alias, path });
}

// Her start on an ACP agent: the core puts her in her own folder with her
// tools and brief. She is no session the person started: her model access
// is that of the sessions the Orchestrator starts, as in her terminal.
export function queenAgentStart(r: {
  id: string;
  agent: string;
  resumeId: string | null;
  prompt: string | null;
  queenAsk: boolean;
}): Promise<AnswerOf<"agent_start">> {
  return command("agent_start", { ...r, cwd: "", person: false, queen: true, role: null, files: [] });
}

// Drops a conversation's MCP file and registrations once its session is
// let go; the outcome is ignored.
export function queenForgetConversation(session: string): Promise<null> {
  return command("queen_forget_conversation", { session });
}
