// The roles feature of the interface: the Roles tab of Settings.
import { registerSettingsTab } from "../../app/registry";
import { requestSettingsDraw } from "../../app/settings";
import { ws } from "../../app/state";
import { toast } from "../../ui/toast";
import { rightsStatus, rolesLoad, rolesSave, runTargetKinds, sccacheStatus } from "./commands";
import { projectPlaces, toggledRegistry, toggledShare } from "./logic";
import { rolesState, rolesTab } from "./view";

// Whether one of the projects builds with cargo; then, once, whether
// sccache is installed.
async function lookForCargo(): Promise<void> {
  for (const place of projectPlaces(ws.state.projects)) {
    const targets = await runTargetKinds(place.cwd, place.host).catch(() => []);
    if (!targets.some((t) => t.kind === "cargo")) continue;
    rolesState.cargo = true;
    requestSettingsDraw();
    rolesState.sccache = await sccacheStatus().catch(() => null);
    requestSettingsDraw();
    return;
  }
}

// The registry and, once per page life, the rights status and the cargo
// projects.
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
  void lookForCargo();
}

function click(ev: MouseEvent): boolean {
  const sw = (ev.target as Element).closest<HTMLElement>(".ui-switch");
  const flip = sw?.id === "set-enforce-rights" ? toggledRegistry : sw?.id === "set-share-builds" ? toggledShare : null;
  if (!flip || !rolesState.registry) return false;
  void rolesSave(flip(rolesState.registry))
    .then((saved) => (rolesState.registry = saved))
    .catch((e: unknown) => toast(String(e)))
    .finally(requestSettingsDraw);
  return true;
}

export function install(): void {
  registerSettingsTab({ id: "roles", body: rolesTab, click, opened });
}
