// The sidebar's context menus on projects, folders and conversations.
import "./view.css";
import { setCloneOffer } from "../remote_move";
import { composerClone } from "../sessions/view";
import { cloneForMove, installSideMenus } from "./view";

export function install(): void {
  installSideMenus();
  setCloneOffer(cloneForMove);
  composerClone.offer = cloneForMove;
}
