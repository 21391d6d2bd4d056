// The core's terminal commands: pseudo-terminal sessions started, written
// to, resized and ended, and the sessions the keeper still holds. One typed
// function per command.
import { invoke } from "../../core/ipc";

export interface SpawnArgs {
  id: string;
  kind: "shell";
  cwd: string;
  resume: boolean;
  cols: number;
  rows: number;
}

export function spawnSession(args: SpawnArgs): Promise<void> {
  return invoke("spawn_session", { ...args });
}

export function writePty(id: string, data: string): Promise<void> {
  return invoke("write_pty", { id, data });
}

export function resizePty(id: string, cols: number, rows: number): Promise<void> {
  return invoke("resize_pty", { id, cols, rows });
}

export function killPty(id: string): Promise<void> {
  return invoke("kill_pty", { id });
}

// Sessions of `ids` that the keeper still runs start again in the background.
export function keptSessions(ids: string[]): Promise<unknown> {
  return invoke("kept_sessions", { ids });
}
