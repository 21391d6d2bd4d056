// The core's turn-point commands the rewind view calls.
import { command } from "../../core/ipc";

export const points = (id: string) => command("rewind_points", { id });
// Turn points are kept only for folders on this computer: no host is sent.
export const preview = (id: string, n: number, op: string) => command("rewind_preview", { id, n, op, host: null });
export const restore = (id: string, n: number, op: string) => command("rewind_restore", { id, n, op, host: null });
export const undo = (id: string, k: number, op: string) => command("rewind_undo", { id, k, op });
export const cancel = (op: string) => command("rewind_cancel", { op });
export const forget = (id: string) => command("rewind_forget", { id });
export const forkClaude = (cwd: string, sid: string, ts: string, newSid: string) => command("rewind_fork_claude", { cwd, sid, ts, newSid });
