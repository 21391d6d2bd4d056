// The core's change trace commands.
import { invoke } from "../../core/ipc";

export interface TraceAnswer {
  ok: boolean;
  head?: string | null;
  envelope?: string | null;
  attestation?: string | null;
  code?: string;
  error?: string;
}

export const changeTraceOffered = () => invoke<boolean>("change_trace_offered");
export const changeTracePresent = (cwd: string, branch: string | null, head: string | null) =>
  invoke<boolean>("change_trace_present", { cwd, branch, head });
export const changeTrace = (cwd: string, branch: string | null, head: string | null) =>
  invoke<TraceAnswer>("change_trace", { cwd, branch, head });
// The companion tool's evidence for a task (its sessions, brief and receipt).
export const contextTaskTrace = (cwd: string, number: number) =>
  invoke<Record<string, unknown>>("context_task_trace", { cwd, number });
