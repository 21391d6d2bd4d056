// Where a session the Orchestrator starts runs: on this computer, in one of
// this computer's allowed pool folders while a remote computer is the
// default (under a slot), or on a host. The host text names this computer
// ("mac", "this computer", …), a host by alias or label, or nothing; the
// folder decides without one (its project's host, else the default host).
import { POOL_SETTING, poolRefusal } from "../sessions/logic";

export interface PlaceFacts {
  hosts: Array<{ alias: string; label: string }>;
  defaultHost: string | null; // the registry's default, "local"/empty: none
  pool: { on: boolean; slots: number; folders: string[] };
  running: number; // this computer's agent sessions that run or start
  // The host the folder's project runs on (Runs on), when it has one.
  runsOn?: string | null;
}

export type Placement = { where: "here" } | { where: "pool"; folder: string } | { where: "host"; alias: string; label: string };

const HERE = new Set(["mac", "this computer", "this mac", "local", "this app"]);

// The host named by the text: "here", a host, or the refusal.
export function namedHost(
  text: string,
  hosts: PlaceFacts["hosts"],
): { here: true } | { alias: string; label: string } | { refusal: string } | null {
  const t = text.trim();
  if (!t) return null;
  if (HERE.has(t.toLowerCase())) return { here: true };
  const h = hosts.find((x) => x.alias.toLowerCase() === t.toLowerCase() || (!!x.label && x.label.toLowerCase() === t.toLowerCase()));
  if (h) return { alias: h.alias, label: h.label || h.alias };
  const names = hosts.map((x) => x.label || x.alias);
  return { refusal: `Unknown host "${t}". Use "mac" for this computer or one of: ${names.length ? names.join(", ") : "no hosts"}.` };
}

// The placement of a start, or its refusal. `inside` is the folder's pool
// folder on this computer (null when it lies in none of them).
export function placeStart(hostText: string, f: PlaceFacts, inside: string | null): Placement | { refusal: string } {
  const named = namedHost(hostText, f.hosts);
  if (named && "refusal" in named) return named;
  const remote = f.hosts.find((h) => !!f.defaultHost && f.defaultHost !== "local" && h.alias === f.defaultHost);
  const own = f.runsOn ? f.hosts.find((h) => h.alias === f.runsOn) : undefined;
  const intended = own ?? remote;
  if (!intended) {
    // Sessions start on this computer; a named host contradicts the folder.
    if (named && "alias" in named)
      return { refusal: `This folder's sessions run on this computer, not on ${named.label}. Leave out host, or use host "mac".` };
    return { where: "here" };
  }
  const label = intended.label || intended.alias;
  // The pool takes sessions here only while a remote computer is the default.
  const pool = () => {
    const refusal = poolRefusal(
      {
        defaultHost: intended.alias,
        remoteLabel: label,
        on: f.pool.on,
        slots: f.pool.slots,
        folders: f.pool.folders,
        running: f.running,
      },
      inside,
    );
    return refusal ? { refusal } : ({ where: "pool", folder: inside! } as const);
  };
  if (named && "here" in named) {
    if (remote) return pool();
    return { refusal: `This folder's sessions run on ${label}, not on this computer. Leave out host, or use host "${intended.alias}".` };
  }
  if (named && "alias" in named && named.alias !== intended.alias)
    return { refusal: `This folder's sessions run on ${label}, not on ${named.label}. Leave out host, or use host "${intended.alias}".` };
  // Without a host the pool takes it when it can; else it runs on the host.
  if (!named && remote && inside !== null && f.pool.on && f.running < f.pool.slots) return { where: "pool", folder: inside };
  return { where: "host", alias: intended.alias, label };
}

// The refusal of a start on a host where the folder has no folder; `inside`
// is its pool folder on this computer, as for the placement.
export function noHostFolderRefusal(label: string, inside: string | null, folders: string[]): string {
  if (inside !== null)
    return `This folder is an allowed folder on this computer (${POOL_SETTING}) with no folder on ${label}. Leave out host, or use host "mac".`;
  return `This folder is not in the allowed folders of ${POOL_SETTING} (${folders.length ? folders.join(", ") : "none"}), and it has no folder on ${label}. Add it to the allowed folders there, or clone it onto ${label}.`;
}
