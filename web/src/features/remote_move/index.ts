import { mountRemoteMove } from "./view";

export { moveEverythingFor, moveEverythingState, openMoveEverything, setMovableConversations, showMove } from "./view";

export function install(): void {
  mountRemoteMove();
}
