// What the project page gets of project intelligence, loaded when the page
// first shows: the Intelligence tab, and on the Knowledge tab the entry
// sheet, its "New entry" button and the relation map.
import "./view.css";
import { requestRender } from "../../app/frame";
import { setKnowledgeTools } from "../knowledge/view";
import { drawIntelTab, installIntelActions, mountIntelTab, newEntryButton } from "./intel_view";
import { installEntrySheet, projectMapMarkup } from "./view";

export { drawIntelTab };
export { openEntrySheet } from "./view";

export function mountIntel(el: HTMLElement): void {
  installEntrySheet();
  installIntelActions();
  mountIntelTab(el);
  setKnowledgeTools(newEntryButton, projectMapMarkup);
  // The Knowledge tab drawn before this loaded gets its button and map.
  requestRender();
}
