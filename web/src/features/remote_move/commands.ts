// The core's commands behind moving sessions to a host and back. One typed
// function per command.
import { invoke } from "../../core/ipc";
import type { BackArgs, Pending, Preflight } from "./logic";

export interface ProbeAnswer {
  reachable?: boolean;
  error?: string | null;
  claude?: string | null;
  ondrel?: string | null;
  tmux?: string | null;
  signed_in?: string;
  home?: string | null;
  ready?: boolean;
  orch?: string | null;
}

export const remoteProbe = (alias: string) => invoke<ProbeAnswer>("remote_probe", { alias, force: true });
export const remoteIsDir = (alias: string, path: string) => invoke<string | null>("remote_is_dir", { alias, path });
export const remoteLiveSessions = (alias: string, ids: string[]) => invoke<string[]>("remote_live_sessions", { alias, ids });
export const remoteHostsLoad = () =>
  invoke<{ registry?: { hosts?: Array<{ alias?: string; label?: string }>; default?: string } }>("remote_hosts_load");
export const remoteMoveTops = (cwds: string[]) => invoke<Array<string | null>>("remote_move_tops", { cwds });

export interface GroupRequest {
  alias: string;
  cwd: string;
  rcwd: string;
  queen: boolean;
  transcripts: Array<{ cwd: string; rcwd: string; claude_id: string }>;
}
export const remoteMovePreflight = (r: GroupRequest) => invoke<Preflight>("remote_move_preflight", { ...r });
export const remoteMoveGroup = (r: GroupRequest) => invoke<{ home?: string }>("remote_move_group", { ...r });

export const remoteMoveBackPreflight = (a: BackArgs) => invoke<{ blocked?: string | null }>("remote_move_back_preflight", { ...a });
export const remoteMoveBack = (a: BackArgs) => invoke<unknown>("remote_move_back", { ...a });
export const remoteBackMark = (host: string, id: string) => invoke<number>("remote_back_mark", { host, id });
export const remoteBackUnmark = (id: string, at: number, forget = false) => invoke<null>("remote_back_unmark", { id, at, forget });
export const remoteBackPending = () => invoke<Pending[]>("remote_back_pending");
export const remoteBackTx = (cwd: string, claudeId: string, cut: number | null) => invoke<number | null>("remote_back_tx", { cwd, claudeId, cut });
export const remoteEndMoved = (host: string, id: string, at: number) => invoke<null>("remote_end_moved", { host, id, at });
