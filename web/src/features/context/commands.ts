// The core's commands of the context card and the overlap check.
import { type AnswerOf, command, commandFiner } from "../../core/ipc";
import type { LocalRead } from "./logic";
import type { OverlapResult } from "./clash";

export const contextSession = (id: string) => commandFiner<"context_session", LocalRead>("context_session", { id });
export const contextCost = (id: string) => commandFiner<"context_cost", LocalRead>("context_cost", { id });
export const contextReceipts = (ids: string[]) => command("context_receipts", { ids });
export const contextOverlays = (cwd: string) => commandFiner<"context_overlays", LocalRead>("context_overlays", { cwd });
export const contextCheckpoints = (cwd: string) => commandFiner<"context_checkpoints", LocalRead>("context_checkpoints", { cwd });

export type ActionAnswer = AnswerOf<"context_control">;

export function contextControl(cwd: string, action: string, target: string, value?: string): Promise<ActionAnswer> {
  return command("context_control", value === undefined ? { cwd, action, target } : { cwd, action, target, value });
}

export function contextCheckpoint(
  cwd: string,
  action: "snapshot" | "diff" | "restore",
  o: { gitRef?: string; message?: string } = {},
): Promise<ActionAnswer> {
  return command("context_checkpoint", { cwd, action, ...o });
}

// The answer to a waiting "overlap-check" question.
export function overlapReply(id: number, result: OverlapResult): Promise<null> {
  return command("queen_reply", { id, result, error: null });
}

export function writePty(id: string, data: string): Promise<null> {
  return command("write_pty", { id, data });
}
