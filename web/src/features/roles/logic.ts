// The Roles tab's decisions, without the page: whether role rights are
// enforced and what the row under the switch says.
import type { AnswerOf } from "../../core/ipc";

export type RolesRegistry = AnswerOf<"roles_load">;
export type RightsStatus = AnswerOf<"rights_status">;

export const ENFORCE_ON =
  "Each built-in role starts with its own rights: Ondrel blocks writes outside its own worktree and changes to tests a task says must stay as they are. Not for the Orchestrator.";
export const ENFORCE_OFF = "Off: sessions start without their role's rights, and Ondrel does not hold them to them.";
const CANNOT_ENFORCE = "This computer's Ondrel cannot enforce role rights.";
const HELD_BACK = " Sessions with a built-in role do not start until Ondrel can enforce their rights, or until you turn this off.";

// Enforcement is on unless the registry says false.
export function enforced(registry: RolesRegistry | null): boolean {
  return registry?.enforce_rights !== false;
}

export function enforceSubtitle(on: boolean, status: RightsStatus | null): string {
  if (!on) return ENFORCE_OFF;
  if (status?.known === true && status.ok === false) return (status.why || CANNOT_ENFORCE) + HELD_BACK;
  return ENFORCE_ON;
}

// The registry with the switch turned over.
export function toggledRegistry(registry: RolesRegistry): RolesRegistry {
  return { ...registry, enforce_rights: !enforced(registry) };
}

// ---- Share Rust builds

export type SccacheStatus = AnswerOf<"sccache_status">;

export const SHARE_OFF = "Off: each worktree builds in its own folder without sccache.";
export const SHARE_ON =
  "Each worktree builds in its own folder; compiled crates are shared through sccache when it is installed. Your own RUSTC_WRAPPER always wins.";
export const SCCACHE_HINT = " Install sccache to share builds between worktrees.";

// Sharing is on unless the registry says false.
export function sharesBuilds(registry: RolesRegistry | null): boolean {
  return registry?.share_builds !== false;
}

// The hint only once sccache was looked for and not found.
export function shareSubtitle(on: boolean, sccache: SccacheStatus | null): string {
  if (!on) return SHARE_OFF;
  return sccache && !sccache.found ? SHARE_ON + SCCACHE_HINT : SHARE_ON;
}

export function toggledShare(registry: RolesRegistry): RolesRegistry {
  return { ...registry, share_builds: !sharesBuilds(registry) };
}

// The places whose run targets tell whether Rust builds are worth sharing:
// the first 20 projects with a folder.
export function projectPlaces(projects: Array<Record<string, unknown>>): Array<{ cwd: string; host?: string }> {
  const out: Array<{ cwd: string; host?: string }> = [];
  for (const p of projects.slice(0, 20)) {
    if (typeof p.root !== "string" || !p.root) continue;
    out.push(typeof p.host === "string" && p.host ? { cwd: p.root, host: p.host } : { cwd: p.root });
  }
  return out;
}
