// The inspector's "Attached" block: how the app attached the companion tool
// to the selected session.
import { onRender } from "../../app/registry";
import { drawAttached } from "./view";

export { attachPlanOf, forgetAttachPlan, setStartedOutside } from "./view";

export function install(): void {
  onRender(drawAttached);
}
