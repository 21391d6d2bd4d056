import { mountRemoteMove } from "./view";

export {
  moveEverythingFor,
  moveEverythingState,
  openMoveEverything,
  registeredHosts,
  setCloneOffer,
  setConversationMoved,
  setMovableConversations,
  showMove,
  sidebarMove,
  sidebarMoveConversation,
} from "./view";

export function install(): void {
  mountRemoteMove();
}
