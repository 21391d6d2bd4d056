// Projects: the sidebar's entry point, adding them from the palette, and the
// folder picker of the composer.
import "./view.css";
import { onRender, registerPaletteEntries } from "../../app/registry";
import { addProject, redrawProjects, wireSidebar } from "./view";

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
}
