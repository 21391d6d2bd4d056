// Host hygiene in the interface: the janitor job ("app-janitor", first a
// minute after start, then every ten minutes, also while the window is
// hidden) and the retirement of a closed session's cloud workers.
import { onBoot } from "../../app/registry";
import { scheduler, ws } from "../../app/state";
import { busSnapshot } from "../bus/commands";
import { onTerminalClosed } from "../terminals/view";
import { hygieneRetireSession, hygieneTick } from "./commands";
import { janitorLine, localMachine, retireKeeps, type JanitorResult, type Machine, type RegistryAgent } from "./logic";

// The agents of the local bus registry, or null when its snapshot failed.
async function localAgents(): Promise<RegistryAgent[] | null> {
  try {
    const snap = await busSnapshot();
    return snap.ok ? ((snap.agents ?? []) as unknown as RegistryAgent[]) : null;
  } catch {
    return null;
  }
}

function sessionIds(): string[] {
  return ws.state.sessions.map((s) => s.id).filter((id): id is string => typeof id === "string");
}

async function runJanitor(): Promise<void> {
  const agents = await localAgents();
  const machines: Machine[] = agents ? [localMachine(agents)] : [];
  let result: JanitorResult | null = null;
  try {
    result = await hygieneTick(machines, sessionIds());
  } catch (err) {
    console.warn("hygiene: janitor", err);
  }
  const line = janitorLine(result);
  if (line) console.info(line);
}

async function retireAfterClose(id: string): Promise<void> {
  const closedAt = Date.now();
  const agents = (await localAgents()) ?? [];
  try {
    await hygieneRetireSession({ machine: null, session: id, keep: retireKeeps(agents, null, id), closedAt });
  } catch (err) {
    console.warn("hygiene: retire after close", err);
  }
}

export function install(): void {
  onBoot("jobs", () => {
    scheduler.every("app-janitor", 600_000, runJanitor, { hidden: "run", first: 60_000 });
  });
  onTerminalClosed((id) => void retireAfterClose(id));
}
