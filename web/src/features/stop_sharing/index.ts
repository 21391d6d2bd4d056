// Sharing a project with the team and stopping it: the buttons and flows of
// a project's Tasks tab.
import { setSharingButtons } from "../tasks/project_tab";
import { onShareClick, shareButton } from "./share_view";
import { onStopSharingClick, stopSharingButton } from "./view";

export function install(): void {
  setSharingButtons({ shareButton, stopSharingButton, onShareClick, onStopSharingClick });
}
