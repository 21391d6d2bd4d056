// Files dragged onto the window from the desktop.
import { onEvent } from "../../core/events";
import { onFileDrop } from "./view";

export function install(): void {
  onEvent("file-drop", onFileDrop);
}
