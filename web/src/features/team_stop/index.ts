// The team stop: this computer's, the hosts' and the cloud's.
import { installTeamStopView } from "./view";

export function install(): void {
  installTeamStopView();
}
