// The core's commands for the Roles tab: the roles registry and whether
// this computer's companion tool can enforce role rights.
import { invoke } from "../../core/ipc";
import type { RightsStatus, RolesRegistry } from "./logic";

export function rolesLoad(): Promise<RolesRegistry> {
  return invoke<RolesRegistry>("roles_load");
}

export function rolesSave(registry: RolesRegistry): Promise<RolesRegistry> {
  return invoke<RolesRegistry>("roles_save", { registry });
}

export function rightsStatus(): Promise<RightsStatus> {
  return invoke<RightsStatus>("rights_status", {});
}
