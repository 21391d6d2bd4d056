// The core's commands behind moving sessions to a host and back. One typed
// function per command.
import { type AnswerOf, command } from "../../core/ipc";
import type { BackArgs, Pending, Preflight } from "./logic";

// The host's probe, or what the move knows when the probe failed.
export type ProbeAnswer = Partial<AnswerOf<"remote_probe">>;

export const remoteProbe = (alias: string): Promise<ProbeAnswer> => command("remote_probe", { alias, force: true });
export const remoteIsDir = (alias: string, path: string) => command("remote_is_dir", { alias, path }) as Promise<string | null>;
export const remoteLiveSessions = (alias: string, ids: string[]) => command("remote_live_sessions", { alias, ids }) as Promise<string[]>;
export const remoteHostsLoad = () => command("remote_hosts_load");
export const remoteMoveTops = (cwds: string[]) => command("remote_move_tops", { cwds }) as Promise<Array<string | null>>;

export interface GroupRequest {
  alias: string;
  cwd: string;
  rcwd: string;
  queen: boolean;
  transcripts: Array<{ cwd: string; rcwd: string; claude_id: string }>;
}
export const remoteMovePreflight = (r: GroupRequest) => command("remote_move_preflight", { ...r }) as Promise<Preflight>;
export const remoteMoveGroup = (r: GroupRequest) => command("remote_move_group", { ...r }) as Promise<{ home?: string }>;

export const remoteMoveBackPreflight = (a: BackArgs) =>
  command("remote_move_back_preflight", { ...a }) as Promise<{ blocked?: string | null }>;
export const remoteMoveBack = (a: BackArgs) => command("remote_move_back", { ...a }) as Promise<unknown>;
export const remoteBackMark = (host: string, id: string) => command("remote_back_mark", { host, id }) as Promise<number>;
export const remoteBackUnmark = (id: string, at: number, forget = false) =>
  command("remote_back_unmark", { id, at, forget }) as Promise<null>;
export const remoteBackPending = () => command("remote_back_pending") as Promise<Pending[]>;
export const remoteBackTx = (cwd: string, claudeId: string, cut: number | null) =>
  command("remote_back_tx", { cwd, claudeId, cut }) as Promise<number | null>;
export const remoteEndMoved = (host: string, id: string, at: number) => command("remote_end_moved", { host, id, at }) as Promise<null>;
