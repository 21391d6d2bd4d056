// Project search by text, symbol or meaning: the project page's Search
// tab, opened anywhere with the main modifier (Meta, or Ctrl on Linux),
// Shift and F.
import { onRender, registerView } from "../../app/registry";
import { drawSearchView, mountSearch } from "./view";

export function install(): void {
  registerView("project", mountSearch);
  onRender(drawSearchView);
}
