// The sidebar's context menus on projects, folders and conversations.
import "./view.css";
import { installSideMenus } from "./view";

export function install(): void {
  installSideMenus();
}
