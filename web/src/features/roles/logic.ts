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

// ---- The brief preview

export interface BriefPlace {
  cwd: string;
  host?: string;
  name: string;
}

const hostOf = (v: unknown) => (typeof v === "string" && v && v !== "local" ? v : undefined);
const inside = (cwd: string, root: string) => cwd === root || cwd.startsWith(root.replace(/\/+$/, "") + "/");

// A session's brief depends on its project folder (git or not, its forges),
// so the preview speaks for one project: the selected session's, else the
// project last shown, else the first one.
export function briefPlace(
  projects: Array<Record<string, unknown>>,
  session: Record<string, unknown> | undefined,
  shown: string | null,
): BriefPlace | null {
  const listed = projects.flatMap((p) =>
    typeof p.root === "string" && p.root
      ? [
          {
            cwd: p.root,
            host: hostOf(p.host),
            name: typeof p.name === "string" && p.name ? p.name : (p.root.split("/").filter(Boolean).pop() ?? p.root),
          },
        ]
      : [],
  );
  const place = (p: (typeof listed)[number]): BriefPlace => (p.host ? p : { cwd: p.cwd, name: p.name });
  const cwd = typeof session?.cwd === "string" ? session.cwd : "";
  if (cwd) {
    const host = hostOf(session?.host);
    const own = listed.filter((p) => p.host === host && inside(cwd, p.cwd)).sort((a, b) => b.cwd.length - a.cwd.length)[0];
    return place(own ?? { cwd, host, name: cwd.split("/").filter(Boolean).pop() ?? cwd });
  }
  const last = listed.find((p) => p.cwd === shown) ?? listed[0];
  return last ? place(last) : null;
}
