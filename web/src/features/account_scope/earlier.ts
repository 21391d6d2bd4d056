// The account this computer was last signed in to, and what was made under
// an earlier one: kept as salted fingerprints (never the account's own
// words), so that the Sessions page can mark "From your earlier account".
import { stores } from "../../core/stores";

const SALT = "ondrel.account.salt.v1";
const LAST = "ondrel.account.last.v3";
const EARLIER = "ondrel.account.earlier.v3";

type Store = Pick<typeof stores, "get" | "set">;

export interface LastAccount {
  account: string;
  name: string;
}

export interface EarlierAccount extends LastAccount {
  sessions: string[];
  projects: string[];
}

// The 53-bit cyrb53 hash of a text (over its UTF-16 code units).
export function cyrb53(text: string, seed = 0): number {
  let h1 = 0xdeadbeef ^ seed;
  let h2 = 0x41c6ce57 ^ seed;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 2654435761);
    h2 = Math.imul(h2 ^ c, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507);
  h1 ^= Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507);
  h2 ^= Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return 4294967296 * (2097151 & h2) + (h1 >>> 0);
}

// This computer's salt, made on first use; null when it cannot be stored.
export function accountSalt(store: Store, random: () => Uint8Array = () => crypto.getRandomValues(new Uint8Array(16))): string | null {
  const have = store.get(SALT);
  if (have && /^[0-9a-f]{32}$/.test(have)) return have;
  const made = Array.from(random(), (b) => b.toString(16).padStart(2, "0")).join("");
  store.set(SALT, made);
  return store.get(SALT) === made ? made : null;
}

const parts = (fp: string): Map<string, string> =>
  new Map(
    fp
      .split(";")
      .map((p) => p.split("="))
      .filter((kv): kv is [string, string] => kv.length === 2 && !!kv[0]),
  );

// The account text ("i=…;o=…;s=…;u=…", or a text without "=") with each
// identifying value replaced by its salted hash; other parts are left out.
export function accountFingerprint(account: string, salt: string): string {
  const raw = account.includes("=")
    ? account.split(";").flatMap((p) => {
        const eq = p.indexOf("=");
        return eq > 0 ? [[p.slice(0, eq), p.slice(eq + 1)] as const] : [];
      })
    : [["d", account] as const];
  return raw
    .filter(([k]) => ["i", "o", "s", "u", "d"].includes(k))
    .map(([k, v]) => `${k}=${cyrb53(`${salt}\u0000${k}\u0000${v}`).toString(36)}`)
    .join(";");
}

// Whether two fingerprints are the same account: the keys they share other
// than "i" decide, "i" alone when it is all they share; null when they
// share nothing.
export function sameFingerprint(a: string, b: string): boolean | null {
  const pa = parts(a);
  const pb = parts(b);
  const shared = [...pa.keys()].filter((k) => pb.has(k));
  const others = shared.filter((k) => k !== "i");
  if (others.length) return others.every((k) => pa.get(k) === pb.get(k));
  if (shared.length) return pa.get("i") === pb.get("i");
  return null;
}

function mergeFingerprints(a: string, b: string): string {
  const m = parts(a);
  for (const [k, v] of parts(b)) m.set(k, v);
  return [...m].map(([k, v]) => `${k}=${v}`).join(";");
}

function readJson<T>(store: Store, key: string, check: (v: Record<string, unknown>) => T | null): T | null {
  const raw = store.get(key);
  if (!raw) return null;
  try {
    const v: unknown = JSON.parse(raw);
    return v && typeof v === "object" && !Array.isArray(v) ? check(v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const readLast = (store: Store, key: string): LastAccount | null =>
  readJson(store, key, (v) =>
    typeof v.account === "string" ? { account: v.account, name: typeof v.name === "string" ? v.name : "" } : null,
  );
const readEarlier = (store: Store, key: string): EarlierAccount | null =>
  readJson(store, key, (v) => {
    const last = readLast(store, key);
    return last ? { ...last, sessions: texts(v.sessions), projects: texts(v.projects) } : null;
  });

// The record of an earlier account, while it lists something.
export function earlierAccount(store: Store = stores): EarlierAccount | null {
  const e = readEarlier(store, EARLIER);
  return e && (e.sessions.length || e.projects.length) ? e : null;
}

export function dismissEarlierAccount(store: Store = stores): void {
  store.set(EARLIER, null);
}

// Older keys: v1 goes; v2 is carried into v3 (the earlier record only when
// it belongs to another account than the last one) and removed.
function migrate(store: Store): void {
  store.set("ondrel.account.last.v1", null);
  store.set("ondrel.account.earlier.v1", null);
  const last2 = readLast(store, "ondrel.account.last.v2");
  const earlier2 = readEarlier(store, "ondrel.account.earlier.v2");
  if (last2 && !store.get(LAST)) store.set(LAST, JSON.stringify(last2));
  const last = readLast(store, LAST);
  if (earlier2 && !store.get(EARLIER) && !(last && sameFingerprint(last.account, earlier2.account) === true))
    store.set(EARLIER, JSON.stringify(earlier2));
  store.set("ondrel.account.last.v2", null);
  store.set("ondrel.account.earlier.v2", null);
}

// Checks the account a team status shows against the last one: the same
// account refreshes the record (and drops an earlier record that is this
// account after all); another one becomes the last, and what is here now
// is recorded as made under the earlier one.
export function checkAccount(
  status: { account?: unknown; person?: unknown; person_email?: unknown; workspace?: unknown },
  present: { sessions: string[]; projects: string[] },
  store: Store = stores,
): void {
  migrate(store);
  if (typeof status.account !== "string" || !status.account) return;
  const salt = accountSalt(store);
  if (!salt) return;
  const account = accountFingerprint(status.account, salt);
  if (!account) return;
  const name = [status.person, status.person_email, status.workspace].find((n): n is string => typeof n === "string" && !!n) ?? "";
  const last = readLast(store, LAST);
  const same = last ? sameFingerprint(last.account, account) : null;
  if (last && same === null) return;
  let earlier = readEarlier(store, EARLIER);
  if (!last || same) {
    store.set(LAST, JSON.stringify({ account: last ? mergeFingerprints(last.account, account) : account, name: name || last?.name || "" }));
    if (earlier && sameFingerprint(earlier.account, account) === true) earlier = null;
  } else {
    store.set(LAST, JSON.stringify({ account, name }));
    const base = earlier ?? { account: last.account, name: last.name, sessions: [], projects: [] };
    earlier = {
      ...base,
      sessions: [...base.sessions, ...present.sessions.filter((s) => !base.sessions.includes(s))],
      projects: [...base.projects, ...present.projects.filter((p) => !base.projects.includes(p))],
    };
  }
  store.set(EARLIER, earlier && (earlier.sessions.length || earlier.projects.length) ? JSON.stringify(earlier) : null);
}

// What is here now (the sessions' ids and the projects' roots), as the
// sessions view tells it once the workspace is restored; until then no
// account is checked, so that a status read early in the boot does not
// record an account switch with nothing made under the account before.
let present: () => { sessions: string[]; projects: string[] } | null = () => null;
export function setAccountPresent(fn: () => { sessions: string[]; projects: string[] }): void {
  present = fn;
}

// A team status arrived: the account it shows is checked.
export function noteAccountStatus(status: Parameters<typeof checkAccount>[0]): void {
  const here = present();
  if (here) checkAccount(status, here);
}
