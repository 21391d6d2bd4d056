// Projects: the sidebar's entry point, adding and opening them from the
// File menu and the palette, and the folder picker of the composer.
import "./view.css";
import { onRender, registerPaletteEntries } from "../../app/registry";
import { listenEach, onEvent } from "../../core/events";
import { hasBridge } from "../../core/ipc";
import { addProject, chooseProject, redrawProjects, wireSidebar } from "./view";

export function install(): void {
  wireSidebar();
  onRender(redrawProjects);
  registerPaletteEntries(() => [
    {
      id: "cmd:Add project…",
      section: "Commands",
      label: "Add project…",
      slot: "project",
      note: "a folder of your code",
      icon: "plus",
      run: () => void addProject({ open: true }),
    },
  ]);
  onEvent("menu-project", (p) => {
    if (p === "add") void addProject({ open: true });
    else if (p === "open") void chooseProject();
  });
  if (hasBridge()) listenEach(["menu-project"]);
}
