// Sharing a project with the team and stopping it: the buttons and flows of
// a project's Tasks tab, and "Stop sharing…" in the project page's menu.
import { addProjectMenuItems } from "../../app/registry";
import { setSharingButtons } from "../tasks/project_tab";
import { projects } from "../tasks/view";
import { onShareClick, shareButton } from "./share_view";
import { stopSharingMenuItems } from "./view";

export function install(): void {
  setSharingButtons({ shareButton, onShareClick });
  addProjectMenuItems((root) => {
    const p = projects().find((x) => x.root === root);
    return p ? stopSharingMenuItems(p) : [];
  });
}
