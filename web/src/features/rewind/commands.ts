// The core's turn-point commands the rewind view calls.
import { invoke } from "../../core/ipc";
import type { FileOut, Point, Preview } from "./logic";

export interface Restored {
  undo: number;
  files: FileOut[];
  left: string[];
}

export const points = (id: string) => invoke<Point[]>("rewind_points", { id });
export const preview = (id: string, n: number, op: string) => invoke<Preview>("rewind_preview", { id, n, op, host: null });
export const restore = (id: string, n: number, op: string) => invoke<Restored>("rewind_restore", { id, n, op, host: null });
export const undo = (id: string, k: number, op: string) => invoke<Restored>("rewind_undo", { id, k, op });
export const cancel = (op: string) => invoke<boolean>("rewind_cancel", { op });
export const forget = (id: string) => invoke<null>("rewind_forget", { id });
export const forkClaude = (cwd: string, sid: string, ts: string, newSid: string) =>
  invoke<{ kept: number }>("rewind_fork_claude", { cwd, sid, ts, newSid });
export const agentStop = (id: string) => invoke<unknown>("agent_stop", { id });
