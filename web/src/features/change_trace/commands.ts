// The core's change trace commands.
import { command } from "../../core/ipc";

export interface TraceAnswer {
  ok: boolean;
  head?: string | null;
  envelope?: string | null;
  attestation?: string | null;
  code?: string;
  error?: string;
}

export const changeTraceOffered = () => command("change_trace_offered") as Promise<boolean>;
export const changeTracePresent = (cwd: string, branch: string | null, head: string | null) =>
  command("change_trace_present", { cwd, branch, head }) as Promise<boolean>;
export const changeTrace = (cwd: string, branch: string | null, head: string | null) =>
  command("change_trace", { cwd, branch, head }) as Promise<TraceAnswer>;
// The companion tool's evidence for a task (its sessions, brief and receipt).
export const contextTaskTrace = (cwd: string, number: number) =>
  command("context_task_trace", { cwd, number }) as Promise<Record<string, unknown>>;
