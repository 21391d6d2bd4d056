// The core's change trace commands.
import { type AnswerOf, command } from "../../core/ipc";

export type TraceAnswer = AnswerOf<"change_trace">;

export const changeTraceOffered = () => command("change_trace_offered");
export const changeTracePresent = (cwd: string, branch: string | null, head: string | null) =>
  command("change_trace_present", { cwd, branch, head });
export const changeTrace = (cwd: string, branch: string | null, head: string | null) => command("change_trace", { cwd, branch, head });
// The companion tool's evidence for a task (its sessions, brief and receipt).
export const contextTaskTrace = (cwd: string, number: number) => command("context_task_trace", { cwd, number });
