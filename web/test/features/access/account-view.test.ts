import { describe, expect, it, vi } from "vitest";

let release: (v: unknown) => void = () => undefined;
const opened: string[] = [];
let status: unknown = null;
let statusReads = 0;
vi.mock("../../../src/features/access/commands", () => ({
  cloudUsage: () => new Promise((r) => (release = r)),
  cloudStatus: async () => (statusReads++, status),
  openPage: async (url: string) => {
    opened.push(url);
    throw new Error("no browser");
  },
}));
const toasts: string[] = [];
vi.mock("../../../src/ui/toast", () => ({ toast: (text: string) => toasts.push(text) }));
vi.mock("../../../src/app/state", () => ({ ws: { state: { projects: [], sessions: [] } } }));

const { observeStatus } = await import("../../../src/features/account_scope/scope");
const { refreshAccount, refreshUsage, setComputerStatusReader, state, openAccountPage } =
  await import("../../../src/features/access/account-view");

const usage = { ok: true, available: true, plan: "team", read_only: false, quotas: [], model_credit: null };

describe("the Account tab's usage state", () => {
  it("drops a usage answer read for the account before a change, and forgets the old one", async () => {
    observeStatus({ ok: true, connected: true, account: "u=a" });
    const first = refreshUsage();
    release(usage);
    await first;
    expect(state.usage).toEqual(usage);

    const second = refreshUsage(true);
    observeStatus({ ok: true, connected: true, account: "u=b" });
    expect(state.usage).toBeNull();
    release(usage);
    await second;
    expect(state.usage).toBeNull();
    expect(state.usageBusy).toBe(false);
  });

  it("answers a caller that asks while a read runs once that read lands", async () => {
    observeStatus({ ok: true, connected: true, account: "u=c" });
    const first = refreshUsage(true);
    let seen: unknown = "not yet";
    const second = refreshUsage().then(() => (seen = state.usage));
    await Promise.resolve();
    expect(seen).toBe("not yet");
    release(usage);
    await Promise.all([first, second]);
    expect(seen).toEqual(usage);
  });

  it("reads this computer's status only through the page's one reader of it", async () => {
    status = { ok: true, connected: true, available: true, account: "u=e", plan: "Team" };
    let read = refreshAccount();
    release(usage);
    await read;
    expect(statusReads).toBe(0);
    expect(state.connected).toBe(false);

    const reads: boolean[] = [];
    setComputerStatusReader(async () => (reads.push(true), { ok: true, connected: true, plan: "Team" }));
    read = refreshAccount();
    release(usage);
    await read;
    expect(reads).toHaveLength(1);
    expect(statusReads).toBe(0);
    expect(state.connected).toBe(true);
    expect(state.plan).toBe("Team");
  });

  it("says so when the browser does not open the page", async () => {
    openAccountPage({ dataset: { acOpen: "https://ondrel.dev/app/?to=billing" } } as unknown as HTMLElement);
    await new Promise((r) => setTimeout(r, 0));
    expect(opened).toEqual(["https://ondrel.dev/app/?to=billing"]);
    expect(toasts[0]).toMatch(/^Could not open the page in the browser/);
  });
});
