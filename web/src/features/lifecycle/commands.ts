// The core's commands behind done and snoozed sessions: the lifecycle
// file, a session's own processes, its clean-up, and its branch's merge
// state and rework.
import { type AnswerOf, command } from "../../core/ipc";
import type { CleanupOutcome } from "./logic";

export type LifecycleFile = AnswerOf<"lifecycle_load">;

export function lifecycleLoad(): Promise<LifecycleFile> {
  return command("lifecycle_load", {});
}

export function lifecycleSave(json: string): Promise<null> {
  return command("lifecycle_save", { json });
}

export function lifecycleOwn(id: string): Promise<number[]> {
  return command("lifecycle_own", { id });
}

export interface Place {
  path: string;
  host: string | null;
  id: string;
}

export function sessionCleanup(
  p: Place,
  o: { worktree: boolean; keepBranch: boolean; ports: boolean; own: number[] },
): Promise<CleanupOutcome> {
  return command("session_cleanup", { ...p, ...o });
}

// "open", "merged", "unmoved" or "unknown".
export function sessionMerged(p: Place): Promise<string> {
  return command("session_merged", { ...p });
}

export function sessionRework(p: Place, r: { main: string; branch: string; tip: string; made: string }): Promise<null> {
  return command("session_rework", { ...p, ...r });
}
