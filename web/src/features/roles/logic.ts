// The Roles tab's decisions, without the page: whether role rights are
// enforced and what the row under the switch says.

export interface RolesRegistry {
  roles: unknown[];
  enforce_rights?: boolean;
  [key: string]: unknown;
}

export interface RightsStatus {
  known: boolean;
  ok?: boolean;
  why?: string;
}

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
