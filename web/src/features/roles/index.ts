// The roles feature of the interface: the Roles tab of Settings.
import { registerSettingsTab } from "../../app/registry";
import { requestSettingsDraw } from "../../app/settings";
import { toast } from "../../ui/toast";
import { rightsStatus, rolesLoad, rolesSave } from "./commands";
import { toggledRegistry } from "./logic";
import { rolesState, rolesTab } from "./view";

// The registry and, once per page life, the rights status.
function opened(): void {
  void rolesLoad()
    .then((r) => (rolesState.registry = r))
    .catch(() => undefined)
    .finally(requestSettingsDraw);
  if (rolesState.asked) return;
  rolesState.asked = true;
  void rightsStatus()
    .then((s) => (rolesState.status = s))
    .catch(() => (rolesState.status = { known: false }))
    .finally(requestSettingsDraw);
}

function click(ev: MouseEvent): boolean {
  const sw = (ev.target as Element).closest<HTMLElement>(".ui-switch");
  if (sw?.id !== "set-enforce-rights" || !rolesState.registry) return false;
  void rolesSave(toggledRegistry(rolesState.registry))
    .then((saved) => (rolesState.registry = saved))
    .catch((e: unknown) => toast(String(e)))
    .finally(requestSettingsDraw);
  return true;
}

export function install(): void {
  registerSettingsTab({ id: "roles", body: rolesTab, click, opened });
}
