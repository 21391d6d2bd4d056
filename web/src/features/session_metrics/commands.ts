// The core's read of the companion tool's statistics of one session.
import { invoke } from "../../core/ipc";
import type { StatsAnswer } from "./logic";

export function sessionMetrics(id: string): Promise<StatsAnswer> {
  return invoke<StatsAnswer>("session_metrics", { id });
}
