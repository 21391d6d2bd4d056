// What the janitor job and the retirement after a close send, and the line
// the janitor writes to the console: plain logic.

export interface Keep {
  host: string | null;
  role: string | null;
  session: string | null;
}

export interface Machine {
  machine: string | null;
  keep: Keep[];
}

export interface JanitorResult {
  retired: number;
  failed: number;
  ended: number;
  hung: number;
  orphans: number;
  skipped: string[];
  ms: number;
}

export interface RetireResult {
  retired: string[];
  failed: number;
  skipped: string | null;
  ms: number;
}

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
  return agents
    .filter((a) => a.alive && machineOf(a) === machine && text(a.app_session) !== closed)
    .map(keepOf);
}

// "hygiene: janitor <ms> ms: …" or null when the pass did nothing worth a line.
export function janitorLine(r: JanitorResult | null, removedFolders = 0): string | null {
  if (!r) return null;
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
