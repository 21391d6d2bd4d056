// Settings › Roles: the "Enforce role rights" switch and, under it, whether
// this computer's Ondrel can enforce them.
import { settingRow, settingsCard, switchControl } from "../../ui/components";
import { enforceSubtitle, enforced, type RightsStatus, type RolesRegistry } from "./logic";

export const rolesState = {
  registry: null as RolesRegistry | null,
  status: null as RightsStatus | null,
  asked: false,
};

export function rolesTab(): string {
  const on = enforced(rolesState.registry);
  return settingsCard({
    title: "Roles",
    rows: [
      settingRow({
        id: "set-roles-rights",
        title: "Enforce role rights",
        sub: enforceSubtitle(on, rolesState.status),
        control: switchControl({ id: "set-enforce-rights", checked: on, label: "Enforce role rights", disabled: !rolesState.registry }),
      }),
    ],
  });
}
