// The core's commands for the Roles tab: the roles registry, whether this
// computer's companion tool can enforce role rights, the projects' run
// targets and whether sccache is installed.
import { type AnswerOf, command } from "../../core/ipc";
import type { RightsStatus, RolesRegistry, SccacheStatus } from "./logic";

export function rolesLoad(): Promise<RolesRegistry> {
  return command("roles_load");
}

// Told of every registry this page saved, with the registry as written.
const savedListeners: Array<(r: RolesRegistry) => void> = [];
export function onRolesSaved(fn: (r: RolesRegistry) => void): void {
  savedListeners.push(fn);
}
function told(r: RolesRegistry): RolesRegistry {
  for (const fn of savedListeners) fn(r);
  return r;
}

export function rolesSave(registry: RolesRegistry): Promise<RolesRegistry> {
  return command("roles_save", { registry }).then(told);
}

export function rightsStatus(): Promise<RightsStatus> {
  return command("rights_status", {});
}

export function runTargetKinds(cwd: string, host?: string): Promise<AnswerOf<"run_targets">> {
  return command("run_targets", host ? { cwd, host } : { cwd });
}

export function sccacheStatus(): Promise<SccacheStatus> {
  return command("sccache_status", {});
}

export function rolesReset(): Promise<RolesRegistry> {
  return command("roles_reset").then(told);
}

// The brief a session of the role gets in that folder.
export function roleBrief(id: string, where: { cwd: string; host?: string } | null): Promise<string> {
  if (!where) return command("role_brief", { id });
  return command("role_brief", where.host ? { id, cwd: where.cwd, host: where.host } : { id, cwd: where.cwd });
}

export function loadAvatar(): Promise<string | null> {
  return command("load_avatar");
}

export function saveAvatar(data: string | null): Promise<null> {
  return command("save_avatar", { data });
}
