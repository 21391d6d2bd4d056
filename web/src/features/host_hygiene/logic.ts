// What the janitor job and the retirement after a close send, and the line
// the janitor writes to the console: plain logic.
import type { AnswerOf } from "../../core/ipc";

export interface Keep {
  host: string | null;
  role: string | null;
  session: string | null;
}

export interface Machine {
  machine: string | null;
  keep: Keep[];
}

export type JanitorResult = AnswerOf<"hygiene_tick">;

export type RetireResult = AnswerOf<"hygiene_retire_session">;

// An agent of the bus registry as far as hygiene reads it.
export interface RegistryAgent {
  alive: boolean;
  machine?: string | null;
  session?: string | null;
  host?: unknown;
  role?: unknown;
  app_session?: string | null;
}

const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

export function keepOf(a: RegistryAgent): Keep {
  return { host: text(a.host), role: text(a.role), session: text(a.app_session) };
}

const machineOf = (a: RegistryAgent): string | null => text(a.machine ?? null);

// The entry of this computer: the agents alive here with no machine.
export function localMachine(agents: RegistryAgent[]): Machine {
  return { machine: null, keep: agents.filter((a) => a.alive && machineOf(a) === null).map(keepOf) };
}

// The entry of a host: the agents alive in its latest bus snapshot.
export function hostMachine(host: string, agents: RegistryAgent[]): Machine {
  return { machine: host, keep: agents.filter((a) => a.alive).map(keepOf) };
}

// The agents alive on the machine of a closed session that do not belong to it.
export function retireKeeps(agents: RegistryAgent[], machine: string | null, closed: string): Keep[] {
  return agents.filter((a) => a.alive && machineOf(a) === machine && text(a.app_session) !== closed).map(keepOf);
}

// What the interface holds of one host's bus: whether its link is up, and
// its latest snapshot (null before the first one came back).
export interface HostBus {
  host: string;
  up: boolean;
  snap: { clean: boolean; agents: RegistryAgent[] } | null;
}

// The machines of a janitor pass: this computer once a local snapshot has
// succeeded (null before), then each host whose link is up and whose
// latest snapshot came back clean.
export function janitorMachines(local: RegistryAgent[] | null, hosts: HostBus[]): Machine[] {
  const out: Machine[] = local === null ? [] : [localMachine(local)];
  for (const h of hosts) if (h.up && h.snap?.clean) out.push(hostMachine(h.host, h.snap.agents));
  return out;
}

// Whether the bus reads allow dropping folders: a local snapshot has
// succeeded and every host that is up has a clean latest snapshot.
export function snapshotsAllowDrop(localRead: boolean, hosts: HostBus[]): boolean {
  return localRead && hosts.every((h) => !h.up || h.snap?.clean === true);
}

const EMPTY_PASS: JanitorResult = { retired: 0, failed: 0, ended: 0, hung: 0, orphans: 0, skipped: [], ms: 0 };

// "hygiene: janitor <ms> ms: …" or null when the pass did nothing worth a
// line; a rejected call (null) counts as an empty answer.
export function janitorLine(answer: JanitorResult | null, removedFolders = 0): string | null {
  const r = answer ?? EMPTY_PASS;
  const parts: string[] = [];
  if (r.retired > 0) parts.push(`${r.retired} idle agent ID(s) retired`);
  if (r.failed > 0) parts.push(`${r.failed} retire(s) failed`);
  if (r.ended > 0) parts.push(`${r.ended} remote session(s) ended`);
  if (r.hung > 0) parts.push(`${r.hung} stale process(es) hung up`);
  if (removedFolders > 0) parts.push(`${removedFolders} empty folder(s) removed`);
  if (r.skipped.length > 0) parts.push(`skipped ${r.skipped.join("; ")}`);
  if (parts.length === 0) return null;
  return `hygiene: janitor ${r.ms} ms: ${parts.join(", ")}`;
}

// ------------------------------------------------------------ sidebar folders

// An automatic folder empty this long is removed.
export const FOLDER_EMPTY_MS = 30 * 60_000;

export interface TidyFolder {
  id: string;
  auto?: unknown;
  emptySince?: unknown;
  [key: string]: unknown;
}

export interface TidyInput {
  folders: TidyFolder[];
  // Session (or Claude conversation) id → folder id.
  assign: Record<string, string>;
  sessions: ReadonlyArray<{ id?: unknown; claudeSessionId?: unknown }>;
  // Folders whose name is being edited (a new folder starts so).
  editing: ReadonlySet<string>;
  now: number;
  // Whether anything may be dropped: only when every machine was read well.
  mayDrop: boolean;
}

export interface TidyResult {
  folders: TidyFolder[];
  assign: Record<string, string>;
  removed: number;
  // A mark changed or assignments were dropped.
  changed: boolean;
}

// Marks automatic folders that became empty, clears the mark of those in
// use again, and (when dropping is allowed) removes those empty for 30
// minutes and the assignments to folders that are gone.
export function tidyFolders(inp: TidyInput): TidyResult {
  const ids = new Set(inp.folders.map((f) => f.id));
  let changed = false;
  const assign: Record<string, string> = {};
  for (const [k, v] of Object.entries(inp.assign)) {
    if (inp.mayDrop && !ids.has(v)) changed = true;
    else assign[k] = v;
  }
  const used = new Set<string>();
  for (const s of inp.sessions)
    for (const key of [s.claudeSessionId, s.id])
      if (typeof key === "string" && key && assign[key] !== undefined) {
        used.add(assign[key]);
        break;
      }
  let removed = 0;
  const folders: TidyFolder[] = [];
  for (const f of inp.folders) {
    if (f.auto !== true) {
      folders.push(f);
      continue;
    }
    if (used.has(f.id) || inp.editing.has(f.id)) {
      if (f.emptySince !== undefined) {
        const { emptySince: _, ...rest } = f;
        folders.push(rest as TidyFolder);
        changed = true;
      } else folders.push(f);
      continue;
    }
    const since = typeof f.emptySince === "number" && Number.isFinite(f.emptySince) ? f.emptySince : null;
    if (since === null) {
      folders.push({ ...f, emptySince: inp.now });
      changed = true;
    } else if (inp.mayDrop && inp.now - since >= FOLDER_EMPTY_MS) removed++;
    else folders.push(f);
  }
  return { folders, assign, removed, changed };
}
