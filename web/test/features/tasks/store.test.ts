// A project's cloud load: a folder here tells which account is signed in, a
// load that spans an account change keeps nothing, and priority marks of
// tasks that left the list are dropped.
import { beforeEach, describe, expect, it, vi } from "vitest";

const kept = new Map<string, string>();
Object.assign(globalThis, {
  localStorage: {
    getItem: (k: string) => kept.get(k) ?? null,
    setItem: (k: string, v: string) => void kept.set(k, v),
    removeItem: (k: string) => void kept.delete(k),
  },
});

let statusAnswer: Record<string, unknown> = {};
vi.mock("../../../src/features/tasks/commands", () => ({
  cloudStatus: async () => ({ ...statusAnswer }),
  cloudTasks: async () => ({ ok: true, linked: true, tasks: [{ number: 1, state: "open", kind: "cloud" }] }),
  cloudTaskShow: async () => ({ ok: true, task: null }),
}));

const { store, loadCloud, settlePending } = await import("../../../src/features/tasks/store");

const here = { root: "/home/me/app", name: "app", host: null };
const onBox = { root: "/home/me/api", name: "api", host: "box" };
const signedIn = (account: string) => ({ ok: true, connected: true, account, project: { shared: true, vault: "v" } });

describe("project cloud loads", () => {
  beforeEach(() => {
    store.cloud.clear();
    store.prioPending.clear();
    store.account.known = { kind: "id", account: "u=aaaaaaaaaaaa" };
    store.account.generation = 0;
    store.computer.status = { ok: true, connected: true };
  });

  it("a folder here that names another account moves the epoch and stores nothing", async () => {
    statusAnswer = signedIn("u=bbbbbbbbbbbb");
    await loadCloud(here, true);
    expect(store.account.generation).toBe(1);
    expect(store.cloud.get(here.root)).toBeUndefined();
    await loadCloud(here, true);
    expect(store.cloud.get(here.root)?.list?.ok).toBe(true);
  });

  it("a host's status is not this computer's account", async () => {
    statusAnswer = signedIn("u=bbbbbbbbbbbb");
    await loadCloud(onBox, true);
    expect(store.account.generation).toBe(0);
    expect(store.cloud.get(onBox.root)?.status?.ok).toBe(true);
  });

  it("drops a priority mark whose task is no longer listed", async () => {
    statusAnswer = signedIn("u=aaaaaaaaaaaa");
    await loadCloud(here, true);
    const now = Date.now();
    store.prioPending.set(`${here.root}#1`, { priority: "high", labels: null, at: now });
    store.prioPending.set(`${here.root}#9`, { priority: "high", labels: null, at: now });
    settlePending(here, now);
    expect([...store.prioPending.keys()]).toEqual([`${here.root}#1`]);
  });
});
