// Agent events for every session: state, activity, pending requests and
// usage-limit waits.
import { mountAgentView } from "./view";

export function install(): void {
  mountAgentView();
}
