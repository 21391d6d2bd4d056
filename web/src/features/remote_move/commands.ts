// The core's commands behind moving sessions to a host and back. One typed
// function per command.
import { type AnswerOf, command, commandFiner } from "../../core/ipc";
import type { BackArgs, Preflight } from "./logic";

// The host's probe, or what the move knows when the probe failed.
export type ProbeAnswer = Partial<AnswerOf<"remote_probe">>;

export const remoteIsDir = (alias: string, path: string) => command("remote_is_dir", { alias, path });
export const remoteLiveSessions = (alias: string, ids: string[]) => command("remote_live_sessions", { alias, ids });
export const remoteHostsLoad = () => command("remote_hosts_load");
export const remoteMoveTops = (cwds: string[]) => command("remote_move_tops", { cwds });

export interface GroupRequest {
  alias: string;
  cwd: string;
  rcwd: string;
  queen: boolean;
  transcripts: Array<{ cwd: string; rcwd: string; claude_id: string }>;
}
export const remoteMovePreflight = (r: GroupRequest): Promise<Preflight> =>
  commandFiner<"remote_move_preflight", Required<Preflight>>("remote_move_preflight", { ...r });
export const remoteMoveGroup = (r: GroupRequest) => command("remote_move_group", { ...r });

export const remoteMoveBackPreflight = (a: BackArgs) => command("remote_move_back_preflight", { ...a });
export const remoteMoveBack = (a: BackArgs) => command("remote_move_back", { ...a });
export const remoteBackMark = (host: string, id: string) => command("remote_back_mark", { host, id });
export const remoteBackUnmark = (id: string, at: number, forget = false) => command("remote_back_unmark", { id, at, forget });
export const remoteBackPending = () => command("remote_back_pending");
export const remoteBackTx = (cwd: string, claudeId: string, cut: number | null) => command("remote_back_tx", { cwd, claudeId, cut });
export const remoteEndMoved = (host: string, id: string, at: number) => command("remote_end_moved", { host, id, at });
