// Documentation pages: the project page's Docs tab with its page list,
// the page reader with code anchors and notes, and the anchor preview.
import { onRender, registerView } from "../../app/registry";
import { drawDocsView, mountDocs } from "./view";

export function install(): void {
  registerView("project", mountDocs);
  onRender(drawDocsView);
}
