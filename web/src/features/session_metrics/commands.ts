// The core's read of the companion tool's statistics of one session.
import { command } from "../../core/ipc";
import type { StatsAnswer } from "./logic";

export function sessionMetrics(id: string): Promise<StatsAnswer> {
  return command("session_metrics", { id });
}
