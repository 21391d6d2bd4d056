// The update flow in the page: the sidebar notice with its Restart button
// and the update line of Settings.
import { label } from "../../core/escape";
import { button, card } from "../../ui/components";
import { RESTART_TIP, type UpdateController } from "./logic";
import "./view.css";

export function drawUpdateNotice(c: UpdateController): void {
  const slot = document.getElementById("update");
  if (!slot) return;
  const v = c.state.pending;
  slot.hidden = !v;
  if (!v) {
    slot.innerHTML = "";
    return;
  }
  const markup =
    `<div class="upd-notice"><span class="upd-text">${label(`Ondrel Code ${v} is ready`)}</span>` +
    button({
      label: c.state.installing ? "Updating…" : "Restart",
      variant: "primary",
      size: "sm",
      title: RESTART_TIP,
      id: "upd-restart",
      disabled: c.state.installing,
    }) +
    `</div>`;
  if (slot.dataset.markup !== markup) {
    slot.dataset.markup = markup;
    slot.innerHTML = markup;
  }
}

export function updatesCard(c: UpdateController): string {
  const check = button({ label: "Check for updates", variant: "secondary", size: "sm", id: "upd-check" });
  return card({ title: "Updates", body: `<p class="upd-line">${label(c.settingsLine())}</p>`, actions: check });
}
