// Help for agents: the guide's dialog from the Help menu (its Settings
// section is drawn in the Help tab).
import { onMenuHelp } from "../../app/events";
import { openGuide } from "./view";

export function install(): void {
  onMenuHelp("agents", () => void openGuide());
}
