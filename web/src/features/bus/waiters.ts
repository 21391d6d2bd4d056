// Which sessions wait on a session that waits for the person: those that
// wrote to it directly in the last hours (a time ahead of the clock is not
// among them) and got no bus message back.

const WINDOW_MS = 6 * 3600_000;

export interface DirectNote {
  from_name: string;
  to_session: string;
  timestamp: string;
}

export interface LiveName {
  key: string;
  name: string;
}

export interface SentNote {
  fromSession: string | null;
  // The receiving session, or null with `toEveryone` for a message to all.
  toSession: string | null;
  toEveryone: boolean;
  t: number;
}

// The names of the live sessions that wait on `waiting`, newest message
// first, each once. `claude` is the waiting session's Claude session id.
export function waitersOf(
  waiting: { key: string; claude?: string | null },
  directs: readonly DirectNote[],
  live: readonly LiveName[],
  sent: readonly SentNote[],
  now: number,
): string[] {
  const out: string[] = [];
  for (const d of directs) {
    if (d.to_session !== waiting.key && !(waiting.claude && d.to_session === waiting.claude)) continue;
    const t = Date.parse(d.timestamp);
    if (!Number.isFinite(t) || t > now || now - t > WINDOW_MS) continue;
    const from = live.find((s) => s.name === d.from_name && s.key !== waiting.key);
    if (!from || out.includes(from.name)) continue;
    const answered = sent.some((m) => m.fromSession === waiting.key && m.t > t && (m.toEveryone || m.toSession === from.key));
    if (!answered) out.push(from.name);
  }
  return out;
}
