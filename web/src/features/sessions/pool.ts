// This computer's pool while a remote computer is the default for new
// sessions: an agent session runs here only inside the allowed folders and
// while a slot is free.
import { paneState } from "../agent_pane/view";
import { terminalParked, terminalState } from "../terminals/view";
import * as commands from "./commands";
import { hostProjects } from "./hosts";
import { composerPlace, isDriven, poolRefusal } from "./logic";
import { records } from "./records";
import { peekView } from "./session_state";

// Starts placed in this computer's pool that hold a slot while they are
// being set up, before their session is added.
const holds = new Set<string>();

// Holds a slot for the start `id`; the answer lets go of it.
export function holdPoolSlot(id: string): () => void {
  holds.add(id);
  return () => void holds.delete(id);
}

// The slots taken on this computer: the agent sessions alive or starting
// here and not parked, and the starts holding one, leaving out `except`
// (the session asking). A start counts once when its session is added.
export function runningHere(except?: string): number {
  const taken = new Set(
    records()
      .filter((r) => {
        if (r.kind !== "agent" || r.host || terminalParked(r.id)) return false;
        if (isDriven(r)) return !!peekView(r.id)?.starting || paneState(r.id)?.ended === false;
        const state = terminalState(r.id);
        return state === "running" || state === "starting";
      })
      .map((r) => r.id),
  );
  for (const id of holds) taken.add(id);
  taken.delete(except ?? "");
  return taken.size;
}

// Whether an agent session may run in `folder` on this computer: the
// folder to run in, or the refusal. `except` is a session that starts
// again, which does not count against the slots itself.
export async function placeOnThisComputer(folder: string, except?: string): Promise<{ folder: string } | { refusal: string }> {
  let registry: commands.HostsRegistry | undefined;
  try {
    registry = (await commands.remoteHosts()).registry;
  } catch {
    return { folder };
  }
  const hosts = registry?.hosts ?? [];
  const def = registry?.default ?? "local";
  if (!def || def === "local" || !hosts.some((h) => h.alias === def)) return { folder };
  const pool: Partial<NonNullable<commands.HostsRegistry["mac_agents"]>> = registry?.mac_agents ?? {};
  // With the pool off the folder does not matter: the refusal says so.
  const inside = pool.on === true ? await commands.macPoolFolder(folder).catch(() => null) : null;
  // The remote computer it would otherwise run on: the folder's own, else
  // the default one.
  const own = composerPlace(folder, hostProjects(), hosts).host ?? def;
  const host = hosts.find((h) => h.alias === own);
  const refusal = poolRefusal(
    {
      defaultHost: def,
      remoteLabel: host?.label || host?.alias || "",
      on: pool.on === true,
      slots: typeof pool.slots === "number" ? pool.slots : 4,
      folders: pool.folders ?? [],
      running: runningHere(except),
    },
    inside,
  );
  return refusal ? { refusal } : { folder: inside ?? folder };
}

// What a brief calls the computer whose builds a session in this
// computer's pool leaves to: the default host's label, else "the build
// computer".
export async function buildHostLabel(): Promise<string> {
  const registry = await commands.remoteHosts().then(
    (r) => r.registry,
    () => undefined,
  );
  const alias = text(registry?.default);
  const host = alias && alias !== "local" ? (registry?.hosts ?? []).find((h) => text(h.alias) === alias) : undefined;
  return (host && (text(host.label) || text(host.alias))) || "the build computer";
}

// Whether the app starts sessions only on hosts: a remote computer is the
// default for new sessions.
export async function startsOnlyOnHosts(): Promise<boolean> {
  const registry = await commands.remoteHosts().then(
    (r) => r.registry,
    () => undefined,
  );
  const alias = text(registry?.default);
  return !!alias && alias !== "local" && (registry?.hosts ?? []).some((h) => text(h.alias) === alias);
}

const text = (v: unknown) => (typeof v === "string" ? v : "");
