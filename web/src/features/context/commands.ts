// The core's commands of the context card and the overlap check.
import { invoke } from "../../core/ipc";
import type { LocalRead } from "./logic";
import type { OverlapResult } from "./clash";

export const contextSession = (id: string) => invoke<LocalRead>("context_session", { id });
export const contextCost = (id: string) => invoke<LocalRead>("context_cost", { id });
export const contextReceipts = (ids: string[]) => invoke<Array<{ via: string | null; receipt: Record<string, unknown> }>>("context_receipts", { ids });
export const contextOverlays = (cwd: string) => invoke<LocalRead>("context_overlays", { cwd });
export const contextCheckpoints = (cwd: string) => invoke<LocalRead>("context_checkpoints", { cwd });

export interface ActionAnswer {
  via: "service" | "cli";
  text?: string;
  doc?: unknown;
}

export function contextControl(cwd: string, action: string, target: string, value?: string): Promise<ActionAnswer> {
  return invoke<ActionAnswer>("context_control", value === undefined ? { cwd, action, target } : { cwd, action, target, value });
}

export function contextCheckpoint(cwd: string, action: "snapshot" | "diff" | "restore", o: { gitRef?: string; message?: string } = {}): Promise<ActionAnswer> {
  return invoke<ActionAnswer>("context_checkpoint", { cwd, action, ...o });
}

// The answer to a waiting "overlap-check" question.
export function overlapReply(id: number, result: OverlapResult): Promise<null> {
  return invoke<null>("queen_reply", { id, result, error: null });
}

export function writePty(id: string, data: string): Promise<void> {
  return invoke<void>("write_pty", { id, data });
}
