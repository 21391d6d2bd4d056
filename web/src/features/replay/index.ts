// A session's replay sheet and the time report of agents' work.
import { mountReplay } from "./view";

export { openReplay } from "./view";

export function install(): void {
  mountReplay();
}
