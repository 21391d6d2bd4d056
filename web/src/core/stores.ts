// Small per-computer records in the web view's local storage. They may be
// lost without harm: every read that fails gives the key's default, every
// write that fails is ignored.

export interface StorageLike {
  getItem(k: string): string | null;
  setItem(k: string, v: string): void;
  removeItem(k: string): void;
  readonly length?: number;
  key?(i: number): string | null;
}

export function storeOf(storage: () => StorageLike | null) {
  const get = (k: string): string | null => {
    try {
      return storage()?.getItem(k) ?? null;
    } catch {
      return null;
    }
  };
  const set = (k: string, v: string | null): void => {
    try {
      const s = storage();
      if (!s) return;
      if (v === null) s.removeItem(k);
      else s.setItem(k, v);
    } catch {
      // Storage may be full or unavailable.
    }
  };
  const json = <T>(k: string, check: (v: unknown) => T | null, d: T): T => {
    const raw = get(k);
    if (raw === null) return d;
    try {
      return check(JSON.parse(raw)) ?? d;
    } catch {
      return d;
    }
  };
  const oneOf = <T extends string>(k: string, values: readonly T[], d: T): T => {
    const v = get(k);
    return values.includes(v as T) ? (v as T) : d;
  };
  const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
  const strings = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : null);

  return {
    get,
    set,
    // A stored object of name → value: another form gives an empty object,
    // members whose value `keep` refuses are left out.
    objectOf<T>(k: string, keep: (v: unknown) => v is T): Record<string, T> {
      const m = json(k, (v) => (isObj(v) ? v : null), {} as Record<string, unknown>);
      return Object.fromEntries(Object.entries(m).filter((e): e is [string, T] => keep(e[1])));
    },
    // The stored keys that begin with `prefix`.
    keys(prefix: string): string[] {
      const out: string[] = [];
      try {
        const s = storage();
        for (let i = 0; s?.key && i < (s.length ?? 0); i++) {
          const k = s.key(i);
          if (k?.startsWith(prefix)) out.push(k);
        }
      } catch {
        // Unavailable storage holds no keys.
      }
      return out;
    },
    sessionsLayout: () => oneOf("cloud.sessions.layout", ["list", "tasks", "state"] as const, "list"),
    reviewMode: () => oneOf("cloud.review.mode", ["unified", "split"] as const, "unified"),
    modelSource: () => oneOf("ondrel.model-source", ["own", "balance"] as const, "own"),
    suspendMin: (): number => Number(oneOf("cloud.lazy.suspendMin", ["0", "15", "30", "60", "120", "240"] as const, "30")),
    lazyBusy: (): string[] => json("cloud.lazy.busy", strings, []),
    setLazyBusy: (ids: string[]) => set("cloud.lazy.busy", JSON.stringify(ids)),

    // A list that keeps its last `max` entries.
    pushCapped(k: string, item: string, max: number): void {
      const list = json(k, strings, []).filter((x) => x !== item);
      list.push(item);
      set(k, JSON.stringify(list.slice(-max)));
    },
    list: (k: string): string[] => json(k, strings, []),

    // Delivery state of published plan updates; "sending" older than 2 minutes counts as failed.
    planSent(id: string, now: number): "sent" | "failed" | "sending" | null {
      const m = json("ondrel.plan-sent.v1", (v) => (isObj(v) ? v : null), {} as Record<string, unknown>);
      const v = m[id];
      if (v === "sent" || v === "failed") return v;
      if (typeof v === "string" && v.startsWith("sending@")) return now - Number(v.slice(8)) > 120_000 ? "failed" : "sending";
      return null;
    },
    setPlanSent(id: string, state: "sent" | "failed" | "sending", now: number): void {
      const m = json("ondrel.plan-sent.v1", (v) => (isObj(v) ? v : null), {} as Record<string, unknown>);
      delete m[id];
      m[id] = state === "sending" ? `sending@${now}` : state;
      const keys = Object.keys(m);
      for (const k of keys.slice(0, Math.max(0, keys.length - 500))) delete m[k];
      set("ondrel.plan-sent.v1", JSON.stringify(m));
    },

    // The landing choice last made for each item; names must be plain.
    landTag(item: string): string | null {
      if (!LAND_NAME.test(item)) return null;
      const m = json("ondrel.tamber-land-tags.v1", (v) => (isObj(v) ? v : null), {} as Record<string, unknown>);
      const v = m[item];
      return typeof v === "string" && LAND_NAME.test(v) ? v : null;
    },
    setLandTag(item: string, tag: string): boolean {
      if (!LAND_NAME.test(item) || !LAND_NAME.test(tag)) return false;
      const m = json("ondrel.tamber-land-tags.v1", (v) => (isObj(v) ? v : null), {} as Record<string, unknown>);
      delete m[item];
      m[item] = tag;
      const keys = Object.keys(m);
      for (const k of keys.slice(0, Math.max(0, keys.length - 500))) delete m[k];
      set("ondrel.tamber-land-tags.v1", JSON.stringify(m));
      return true;
    },

    // Hand-overs that wait to be confirmed.
    handovers: (now: number): Array<Record<string, unknown>> => pendingHandovers(now),
    // Keeps a hand-over until its receiver confirms it got the message.
    addHandover(entry: { rec: Record<string, unknown>; saved: boolean; fromKey: string; toKey: string; at: number }): void {
      const list = pendingHandovers(entry.at).filter((h) => (h.rec as Record<string, unknown>).id !== entry.rec.id);
      list.push({ ...entry, done: false });
      set("cloud.handovers", JSON.stringify(list.slice(-40)));
    },
    // The receiver got it: the hand-over leaves the list.
    handoverDone(id: string, now: number): void {
      const list = pendingHandovers(now);
      const left = list.filter((h) => (h.rec as Record<string, unknown>).id !== id);
      set("cloud.handovers", left.length ? JSON.stringify(left) : null);
    },
  };

  function pendingHandovers(now: number): Array<Record<string, unknown>> {
    const list = json("cloud.handovers", (v) => (Array.isArray(v) ? v : null), [] as unknown[]);
    return list
      .filter((h): h is Record<string, unknown> => isObj(h) && isObj(h.rec) && h.rec.v === HANDOVER_VERSION)
      .filter((h) => h.done !== true && typeof h.at === "number" && now - h.at <= 6 * 3600_000)
      .slice(-40);
  }
}

const LAND_NAME = /^[A-Za-z0-9._:-]{1,128}$/;
export const HANDOVER_VERSION = "cloud.handover/1";

export const stores = storeOf(() => (typeof localStorage === "undefined" ? null : localStorage));
