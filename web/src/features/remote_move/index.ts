import { mountRemoteMove } from "./view";

export function install(): void {
  mountRemoteMove();
}
