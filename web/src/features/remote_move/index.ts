import { mountRemoteMove } from "./view";

export { moveEverythingFor } from "./view";

export function install(): void {
  mountRemoteMove();
}
