// The cloud account's marks outside Settings: the state chip of the user row
// at the foot of the side bar, drawn from this computer's cloud status.
import { onRender } from "../../app/registry";
import { onStoreChange, store } from "../tasks/store";
import { userRowChip } from "./logic";

function drawUserRow(): void {
  const me = document.getElementById("me-row");
  // A companion that does not answer has its own mark there.
  if (!me || me.querySelector(".me-ondrel")) return me?.querySelector(".me-cloud")?.remove();
  const chip = userRowChip(store.computer.status);
  let el = me.querySelector<HTMLElement>(".me-cloud");
  if (!el) {
    el = document.createElement("span");
    el.className = "ui-badge me-cloud";
    me.append(el);
  }
  el.dataset.state = chip.state;
  el.textContent = chip.text;
  el.title = chip.tip;
}

export function install(): void {
  onRender(drawUserRow);
  onStoreChange(drawUserRow);
}
