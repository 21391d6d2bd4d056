import { mountRemoteMove } from "./view";
export type { OrchestratorMoves } from "./view";

export {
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
