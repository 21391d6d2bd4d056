// The core's commands for the Orchestrator's tool calls: the answer to a
// "queen-tool" event the core is waiting on.
import { invoke } from "../../core/ipc";

export function queenReply(id: number, result: unknown, error: string | null): Promise<null> {
  return invoke<null>("queen_reply", { id, result, error });
}
