// The hosts a team stop reaches: every host the page knows (its projects'
// and its sessions'), whether or not a link to it was made since start-up;
// the core's file service links each one it is sent to, and a host it
// cannot reach is named as not stopped.

export interface HostPlace {
  host?: unknown;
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
