// The core's hotspot hints command.
import { command } from "../../core/ipc";
import type { HintAnswer, Work } from "./logic";

export function landingHotspots(works: Work[]): Promise<HintAnswer[]> {
  return command("landing_hotspots", { works });
}

export function landingStatus() {
  return command("landing_status");
}
