import { mountRemoteMove } from "./view";

export { menuHost } from "./logic";

export {
  isMoving,
  moveEverythingFor,
  moveEverythingState,
  openMoveEverything,
  registeredHosts,
  setCloneOffer,
  setOrchestratorMoves,
  showMove,
  sidebarMove,
  sidebarMoveConversation,
} from "./view";

export function install(): void {
  mountRemoteMove();
}
