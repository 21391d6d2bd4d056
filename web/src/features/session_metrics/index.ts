// The session view's metrics block.
import { mountMetrics } from "./view";

export function install(): void {
  mountMetrics();
}
