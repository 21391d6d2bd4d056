// The hosts a team stop reaches: of the hosts the page knows (its projects'
// and its sessions'), those whose connection is up — the file service's
// link is up, or a session of the page runs there now.

export interface HostPlace {
  host?: unknown;
}

export interface RunningSession extends HostPlace {
  state: string;
}

function hostName(h: unknown): string | null {
  if (typeof h !== "string") return null;
  const t = h.trim();
  return t && t !== "local" ? t : null;
}

// The host names of projects and sessions, once each, in the order met.
export function knownHosts(places: readonly HostPlace[]): string[] {
  const out = new Set<string>();
  for (const p of places) {
    const h = hostName(p.host);
    if (h) out.add(h);
  }
  return [...out];
}

// The known hosts whose connection is up: a running or starting session
// there counts as up without asking; the others are asked for their link
// all at once, and one whose question fails counts as down.
export async function hostsUp(
  places: readonly HostPlace[],
  running: readonly RunningSession[],
  link: (host: string) => Promise<{ up?: unknown } | null>,
): Promise<string[]> {
  const live = new Set(
    running
      .filter((s) => s.state === "running" || s.state === "starting")
      .map((s) => hostName(s.host))
      .filter((h): h is string => !!h),
  );
  const known = knownHosts([...places, ...running]);
  const up = await Promise.all(
    known.map(async (h) => {
      if (live.has(h)) return true;
      try {
        return (await link(h))?.up === true;
      } catch {
        return false;
      }
    }),
  );
  return known.filter((_, i) => up[i]);
}
