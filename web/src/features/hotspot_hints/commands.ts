// The core's hotspot hints command.
import { invoke } from "../../core/ipc";
import type { HintAnswer, Work } from "./logic";

export function landingHotspots(works: Work[]): Promise<HintAnswer[]> {
  return invoke<HintAnswer[]>("landing_hotspots", { works });
}
