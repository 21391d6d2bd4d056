// Host hygiene in the interface: the janitor job ("app-janitor", first a
// minute after start, then every ten minutes, also while the window is
// hidden) and the retirement of a closed session's cloud workers.
import { onBoot } from "../../app/registry";
import { requestRender } from "../../app/frame";
import { persist, scheduler, ws } from "../../app/state";
import { hostAgents, hostBuses, localRegistry } from "../bus/feed";
import { foldersEditing, onSessionClosing } from "../sessions/view";
import { onTerminalClosed } from "../terminals/view";
import { hygieneRetireSession, hygieneTick } from "./commands";
import {
  hostMachine,
  janitorLine,
  janitorMachines,
  retireKeeps,
  snapshotsAllowDrop,
  tidyFolders,
  type HostBus,
  type JanitorResult,
  type Keep,
  type RegistryAgent,
  type TidyFolder,
} from "./logic";

const hosts = (): HostBus[] => hostBuses() as unknown as HostBus[];
const localAgents = (): RegistryAgent[] | null => localRegistry() as unknown as RegistryAgent[] | null;

// The live agents held for a host, the closed session's own left out.
function hostKeeps(host: string, closed: string): Keep[] {
  return hostMachine(host, hostAgents(host) as unknown as RegistryAgent[]).keep.filter((k) => k.session !== closed);
}

function sessionIds(): string[] {
  return ws.state.sessions.map((s) => s.id).filter((id): id is string => typeof id === "string");
}

let janitorRuns = 0;

// The sidebar's automatic folders after a pass; the number removed.
function tidySidebarFolders(): number {
  const st = ws.state;
  const out = tidyFolders({
    folders: st.folders as TidyFolder[],
    assign: st.assign,
    sessions: st.sessions,
    editing: new Set(foldersEditing()),
    now: Date.now(),
    mayDrop: janitorRuns >= 2 && snapshotsAllowDrop(localAgents() !== null, hosts()),
  });
  if (!out.changed && out.removed === 0) return 0;
  st.folders = out.folders;
  st.assign = out.assign;
  persist();
  if (out.removed > 0) requestRender();
  return out.removed;
}

async function runJanitor(): Promise<void> {
  janitorRuns++;
  const machines = janitorMachines(localAgents(), hosts());
  let result: JanitorResult | null = null;
  try {
    result = await hygieneTick(machines, sessionIds());
  } catch (err) {
    console.warn("hygiene: janitor", err);
  }
  const removed = tidySidebarFolders();
  const line = janitorLine(result, removed);
  if (line) console.info(line);
}

// The hosts of sessions being closed: the record may be gone by the time
// its terminal's close is told.
const closingHosts = new Map<string, string | null>();

function hostOf(id: string): string | null {
  const r = ws.state.sessions.find((s) => s.id === id);
  if (r) return typeof r.host === "string" && r.host ? r.host : null;
  return closingHosts.get(id) ?? null;
}

// After the end of the session's program settled: its cloud workers that
// no live agent on the same machine keeps are retired.
async function retireAfterClose(id: string, ended: Promise<void>): Promise<void> {
  const machine = hostOf(id);
  const closedAt = Date.now();
  await ended;
  closingHosts.delete(id);
  const keep = machine === null ? retireKeeps(localAgents() ?? [], null, id) : hostKeeps(machine, id);
  try {
    await hygieneRetireSession({ machine, session: id, keep, closedAt });
  } catch (err) {
    console.warn("hygiene: retire after close", err);
  }
}

// Ten minutes between passes; an end-to-end test sets a shorter time (at
// least a second) under this key of the local storage, which also brings
// the first pass forward to it.
const EVERY_KEY = "ondrel.janitorMs";
function janitorTimes(): { every: number; first: number } {
  let set = NaN;
  try {
    set = Number(localStorage.getItem(EVERY_KEY) ?? "");
  } catch {
    // Storage may be unavailable: the usual times.
  }
  return Number.isFinite(set) && set >= 1000 && set < 600_000 ? { every: set, first: set } : { every: 600_000, first: 60_000 };
}

export function install(): void {
  onBoot("jobs", () => {
    const t = janitorTimes();
    scheduler.every("app-janitor", t.every, runJanitor, { hidden: "run", first: t.first });
  });
  onSessionClosing((rec) => {
    if (typeof rec.id === "string") closingHosts.set(rec.id, typeof rec.host === "string" && rec.host ? rec.host : null);
  });
  onTerminalClosed((id, ended) => {
    const done = retireAfterClose(id, ended)
      .catch(() => undefined)
      .finally(() => {
        if (retiring.get(id) === done) retiring.delete(id);
      });
    retiring.set(id, done);
  });
}

// The retire that follows a closed terminal, while it runs: removing a
// computer waits for it before it lets the computer's connection go.
const retiring = new Map<string, Promise<void>>();
export function retiredAfterClose(id: string): Promise<void> {
  return retiring.get(id) ?? Promise.resolve();
}
