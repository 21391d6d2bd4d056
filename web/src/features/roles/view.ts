// Settings › Roles: the "Enforce role rights" switch and, under it, whether
// this computer's Ondrel can enforce them; "Share Rust builds" where a
// project builds with cargo, with whether sccache is installed.
import { settingRow, settingsCard, switchControl } from "../../ui/components";
import { enforceSubtitle, enforced, shareSubtitle, sharesBuilds, type RightsStatus, type RolesRegistry, type SccacheStatus } from "./logic";

export const rolesState = {
  registry: null as RolesRegistry | null,
  status: null as RightsStatus | null,
  asked: false,
  cargo: false,
  sccache: null as SccacheStatus | null,
};

export function rolesTab(): string {
  const on = enforced(rolesState.registry);
  const rows = [
    settingRow({
      id: "set-roles-rights",
      title: "Enforce role rights",
      sub: enforceSubtitle(on, rolesState.status),
      control: switchControl({ id: "set-enforce-rights", checked: on, label: "Enforce role rights", disabled: !rolesState.registry }),
    }),
  ];
  if (rolesState.cargo) {
    const share = sharesBuilds(rolesState.registry);
    rows.push(
      settingRow({
        id: "set-roles-share",
        title: "Share Rust builds",
        sub: shareSubtitle(share, rolesState.sccache),
        control: switchControl({ id: "set-share-builds", checked: share, label: "Share Rust builds", disabled: !rolesState.registry }),
      }),
    );
  }
  return settingsCard({ title: "Roles", rows });
}
