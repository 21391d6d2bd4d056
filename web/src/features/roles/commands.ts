// The core's commands for the Roles tab: the roles registry, whether this
// computer's companion tool can enforce role rights, the projects' run
// targets and whether sccache is installed.
import { invoke } from "../../core/ipc";
import type { RightsStatus, RolesRegistry, SccacheStatus } from "./logic";

export function rolesLoad(): Promise<RolesRegistry> {
  return invoke<RolesRegistry>("roles_load");
}

export function rolesSave(registry: RolesRegistry): Promise<RolesRegistry> {
  return invoke<RolesRegistry>("roles_save", { registry });
}

export function rightsStatus(): Promise<RightsStatus> {
  return invoke<RightsStatus>("rights_status", {});
}

export function runTargetKinds(cwd: string, host?: string): Promise<Array<{ kind: string }>> {
  return invoke<Array<{ kind: string }>>("run_targets", host ? { cwd, host } : { cwd });
}

export function sccacheStatus(): Promise<SccacheStatus> {
  return invoke<SccacheStatus>("sccache_status", {});
}
