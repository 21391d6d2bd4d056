// The core's turn-point commands the rewind view calls.
import { command } from "../../core/ipc";
import type { FileOut, Point, Preview } from "./logic";

export interface Restored {
  undo: number;
  files: FileOut[];
  left: string[];
}

export const points = (id: string) => command("rewind_points", { id }) as Promise<Point[]>;
export const preview = (id: string, n: number, op: string) => command("rewind_preview", { id, n, op, host: null }) as Promise<Preview>;
export const restore = (id: string, n: number, op: string) => command("rewind_restore", { id, n, op, host: null }) as Promise<Restored>;
export const undo = (id: string, k: number, op: string) => command("rewind_undo", { id, k, op }) as Promise<Restored>;
export const cancel = (op: string) => command("rewind_cancel", { op }) as Promise<boolean>;
export const forget = (id: string) => command("rewind_forget", { id }) as Promise<null>;
export const forkClaude = (cwd: string, sid: string, ts: string, newSid: string) =>
  command("rewind_fork_claude", { cwd, sid, ts, newSid }) as Promise<{ kept: number }>;
export const agentStop = (id: string): Promise<null> => command("agent_stop", { id });
