// The team stop controller on a fake clock: the merge of the cloud's, the
// live and this computer's stop, who may stop and release, live polling
// with its backoff, the cloud retry, the start gate and the reminder.
import { describe, expect, it } from "vitest";
import { fakeClock } from "../../fake-clock";
import { KNOWN_KEY, REMINDED_KEY, TeamStopController, type TeamStopCalls } from "../../../src/features/team_stop/controller";
import type { CloudAnswer, LiveAnswer, LocalAnswer } from "../../../src/features/team_stop/commands";
import {
  cloudView,
  livePeriod,
  mayRelease,
  mayStop,
  membership,
  mergeView,
  stopPage,
  type MergeInput,
} from "../../../src/features/team_stop/logic";

type Status = Record<string, unknown> | null;

// Lets the controller's awaited calls settle.
const flush = () => new Promise<void>((r) => setTimeout(r, 0));

function rig(
  status: Status,
  opts: {
    live?: () => Promise<LiveAnswer>;
    cloud?: () => Promise<CloudAnswer>;
    release?: () => Promise<CloudAnswer>;
    thaw?: () => Promise<void>;
    readCloud?: (set: (status: Status) => void) => Promise<void>;
  } = {},
) {
  const { clock, advance } = fakeClock(Date.parse("2026-03-01T10:00:00Z"));
  const store = new Map<string, string>();
  const said: Array<[string, boolean]> = [];
  const opened: string[] = [];
  const calls = { live: 0, cloud: 0, freeze: 0, thaw: 0, stopSessions: 0, refresh: 0, hosts: [] as string[][] };
  let local: LocalAnswer["frozen"] = null;
  const s = { status };
  const api: TeamStopCalls = {
    local: async () => ({ frozen: local }),
    freeze: async (reason, hosts) => {
      calls.freeze++;
      calls.hosts.push(hosts);
      local ??= { v: 1, since: new Date(clock.now()).toISOString(), source: "local", reason, by: "app" };
      return { frozen: local, hosts: {} };
    },
    thaw: async (hosts) => {
      calls.thaw++;
      calls.hosts.push(hosts);
      await opts.thaw?.();
      local = null;
      return { frozen: null, hosts: {} };
    },
    live: async () => {
      calls.live++;
      return opts.live ? opts.live() : { stopped: false };
    },
    cloud: async () => {
      calls.cloud++;
      return opts.cloud ? opts.cloud() : { cloud: "confirmed", since: null, generation: 3 };
    },
    release: async () => (opts.release ? opts.release() : { cloud: "confirmed", since: null, generation: null }),
  };
  const c = new TeamStopController({
    calls: api,
    cloud: () => s.status,
    refreshCloud: async () => {
      calls.refresh++;
    },
    ...(opts.readCloud ? { readCloud: () => opts.readCloud!((v) => (s.status = v)) } : {}),
    stopSessions: async () => {
      calls.stopSessions++;
      return 2;
    },
    hosts: async () => ["h1", "h1"],
    cloudWeb: () => "https://cloud.example",
    open: (u) => opened.push(u),
    say: (t, e = false) => said.push([t, e]),
    changed: () => undefined,
    storage: { get: (k) => store.get(k) ?? null, set: (k, v) => void store.set(k, v), remove: (k) => void store.delete(k) },
    clock,
  });
  return { c, advance, clock, store, said, opened, calls, s, setLocal: (f: LocalAnswer["frozen"]) => (local = f) };
}

const TEAM = {
  ok: true,
  connected: true,
  role: "admin",
  org_slug: "acme",
  org: "Acme",
  web_url: "https://cloud.example",
  instance_id: "i1",
};

describe("merging the stop", () => {
  const base = (over: Partial<MergeInput>): MergeInput => ({
    view: cloudView(TEAM),
    member: "team",
    local: null,
    lastCloudStop: null,
    live: null,
    liveAt: 0,
    clearedGeneration: -1,
    pendingReason: null,
    lastHeard: 0,
    now: 1_000_000,
    ...over,
  });
  it.each([
    ["nothing anywhere", {}, "running", null],
    ["the status's stop", { view: cloudView({ ...TEAM, team_stop: { reason: "r", generation: 4 } }) }, "stopped", "cloud"],
    [
      "a fresh live running does not hide an uncleared stop",
      { view: cloudView({ ...TEAM, team_stop: { generation: 4 } }), live: { running: true }, liveAt: 999_000, clearedGeneration: 3 },
      "stopped",
      "cloud",
    ],
    [
      "a fresh live running hides a cleared stop",
      { view: cloudView({ ...TEAM, team_stop: { generation: 4 } }), live: { running: true }, liveAt: 999_000, clearedGeneration: 4 },
      "running",
      null,
    ],
    ["a local stop", { local: { reason: "mine" } }, "stopped", "local"],
    ["status unknown, cloud checking", { view: cloudView({ ...TEAM, team_stop_unknown: true, team_stop_waiting: true }) }, "unknown", null],
    ["unread and never heard, in a team", { view: cloudView(null), lastHeard: null }, "unknown", null],
    ["unread, heard 16 minutes ago", { view: cloudView(null), lastHeard: 1_000_000 - 16 * 60_000 }, "unknown", null],
    ["unread, personal and never heard", { view: cloudView(null), member: "personal", lastHeard: null }, "running", null],
  ] as const)("%s", (_name, over, state, source) => {
    const v = mergeView(base(over as Partial<MergeInput>));
    expect(v.state).toBe(state);
    expect(v.source).toBe(source);
  });

  it("roles decide who may stop and release when the cloud does not say", () => {
    const stopped = { state: "stopped", source: "cloud", pending: false, checking: false } as const;
    for (const [role, stop, release] of [
      ["viewer", false, false],
      ["contributor", true, false],
      ["admin", true, true],
      ["owner", true, true],
    ] as const) {
      const v = cloudView({ ...TEAM, role });
      expect([role, mayStop("team", v, null)]).toEqual([role, stop]);
      expect([role, mayRelease(stopped, "team", v, null)]).toEqual([role, release]);
    }
    expect(mayStop("team", cloudView({ ...TEAM, role: "viewer", may_stop: true }), null)).toBe(true);
    expect(mayStop("team", cloudView({ ...TEAM, team_stop_offered: false }), null)).toBe(false);
    expect(mayStop("unknown", cloudView(null), null)).toBe(false);
    const personal = cloudView({ ok: true, connected: false });
    expect(membership(personal, null)).toBe("personal");
    expect(mayRelease(stopped, "personal", personal, null)).toBe(false);
    expect(mayRelease({ ...stopped, source: "local" }, "personal", personal, null)).toBe(true);
    expect(stopPage("https://cloud.example/", "a b")).toBe("https://cloud.example/o/a%20b/stop");
    expect(stopPage("http://cloud.example", "a")).toBeNull();
    expect(stopPage("https:// x", "a")).toBeNull();
    expect([0, 1, 2, 3, 4, 9].map(livePeriod)).toEqual([15_000, 2_000, 5_000, 15_000, 60_000, 60_000]);
  });
});

// A team rig whose cloud calls wait for the test: a first stop goes out
// unreachable, and its retry's call is left out (returned) when the test
// takes over. `answerAll` answers every call out as unreachable.
async function retryCallOut() {
  const out: Array<(a: CloudAnswer) => void> = [];
  const offline = { cloud: "unreachable", why: "offline" } as CloudAnswer;
  const r = rig({ ...TEAM }, { cloud: () => new Promise<CloudAnswer>((res) => out.push(res)) });
  const answerAll = async () => {
    for (let i = 0; i < 5; i++) await flush();
    out.splice(0).forEach((res) => res(offline));
    await flush();
  };
  await r.c.start();
  const first = r.c.stopNow("one");
  await answerAll();
  await first;
  await r.advance(30_000);
  await flush();
  return { r, offline, answerAll, left: out.splice(0) };
}

describe("the controller", () => {
  it("starts unknown: agents do not start and nothing may be stopped", async () => {
    const r = rig(null);
    await r.c.start();
    expect(r.c.member()).toBe("unknown");
    expect(r.c.mayStop()).toBe(false);
    expect(await r.c.beforeStart()).toBe("Team stop state unknown: no new agents until the cloud answers.");
    expect(await rig({ ok: false, code: "not_installed" }).c.beforeStart()).toBeNull();
    // A computer remembered as a team's whose tool went missing stays the team's.
    const gone = rig({ ...TEAM });
    await gone.c.start();
    expect(gone.c.member()).toBe("team");
    gone.s.status = { ok: false, code: "not_installed" };
    gone.c.cloudChanged();
    expect(gone.c.member()).toBe("team");
    expect(gone.c.cloudNow().read).toBe(false);
    r.s.status = { ...TEAM, team_stop_unknown: true, team_stop_waiting: true, team_stop_offered: false };
    expect(await r.c.beforeStart()).toBe("Checking team status: new agents start once the cloud answers.");
  });

  it("polls the live stop with backoff after failures and remembers the membership", async () => {
    let fail = true;
    const r = rig(
      { ...TEAM },
      { live: async () => (fail ? Promise.reject(new Error("down")) : { stopped: true, reason: "ci broke", generation: 9 }) },
    );
    await r.c.start();
    r.c.cloudChanged();
    await flush();
    expect(r.calls.live).toBe(1);
    for (const [wait, expected] of [
      [2_000, 2],
      [5_000, 3],
      [15_000, 4],
      [60_000, 5],
      [60_000, 6],
    ] as const) {
      await r.advance(wait - 1);
      expect(r.calls.live).toBe(expected - 1);
      await r.advance(1);
      await flush();
      expect(r.calls.live).toBe(expected);
    }
    fail = false;
    await r.advance(60_000);
    await flush();
    expect(r.c.view()).toMatchObject({ state: "stopped", source: "cloud", reason: "ci broke" });
    expect(r.calls.stopSessions).toBe(1);
    expect(r.said.at(-1)?.[0]).toBe("Team stopped: ci broke. 2 agent sessions held. No new agents start until it is released.");
    await r.advance(15_000);
    await flush();
    expect(r.calls.live).toBe(8);
    expect(JSON.parse(r.store.get(KNOWN_KEY)!)).toMatchObject({ connected: true, role: "admin", slug: "acme" });
    // Another account forgets what the first one learned.
    r.s.status = { ...TEAM, instance_id: "other" };
    fail = true;
    r.c.cloudChanged();
    expect(r.c.lastCloudStop).toBeNull();
  });

  it("a stop the cloud did not get is retried every 30 seconds until it is taken", async () => {
    let reachable = false;
    const r = rig(
      { ...TEAM },
      {
        cloud: async () => (reachable ? { cloud: "confirmed", generation: 5 } : { cloud: "unreachable", why: "offline" }),
      },
    );
    await r.c.start();
    await r.c.stopNow("deploy broke");
    expect(r.calls.freeze).toBe(1);
    expect(r.calls.hosts).toEqual([["h1"]]);
    expect(r.said.at(-1)).toEqual(["Stopped. Cloud: not reachable (local stop only). 2 sessions stopped.", true]);
    expect(r.opened).toEqual(["https://cloud.example/o/acme/stop"]);
    expect(r.c.view()).toMatchObject({ state: "stopped", source: "local", pending: true, reason: "deploy broke" });
    await r.advance(30_000);
    await flush();
    expect(r.calls.cloud).toBe(2);
    expect(r.opened.length).toBe(1);
    reachable = true;
    await r.advance(30_000);
    await flush();
    expect(r.calls.cloud).toBe(3);
    expect(r.c.pendingReason).toBeNull();
    await r.advance(120_000);
    expect(r.calls.cloud).toBe(3);
  });

  it("a retry call still out when its loop ends leaves the next stop one loop", async () => {
    // The retry's call is out when the person stops asking, releases and stops again.
    const { r, offline, answerAll, left: late } = await retryCallOut();
    expect(late.length).toBe(1);
    r.c.cancelRetry();
    const second = r.c.stopNow("two");
    await answerAll();
    await second;
    late[0]!(offline);
    await flush();
    const before = r.calls.cloud;
    for (let i = 0; i < 3; i++) {
      await r.advance(30_000);
      await answerAll();
    }
    expect(r.calls.cloud - before).toBe(3);
  });

  it.each([
    {
      name: "a step-up after the person stopped asking still opens its page",
      again: false,
      late: { cloud: "step-up", url: "https://cloud.example/up" },
      opened: true,
      pending: null,
      reread: 0,
      calls: 0,
    },
    {
      name: "a confirmation for the reason pending again ends the new loop",
      again: true,
      late: { cloud: "confirmed", generation: 6 },
      opened: false,
      pending: null,
      reread: 1,
      calls: 0,
    },
    {
      name: "an unreachable answer leaves the new loop its own timer",
      again: true,
      late: { cloud: "unreachable", why: "offline" },
      opened: false,
      pending: "one",
      reread: 0,
      calls: 1,
    },
  ])("a retry answer after its loop ended: $name", async ({ again, late, opened, pending, reread, calls }) => {
    const { r, answerAll, left: waiting } = await retryCallOut();
    expect(waiting.length).toBe(1);
    r.c.cancelRetry();
    if (again) {
      const second = r.c.stopNow("one");
      await answerAll();
      await second;
    }
    const refreshed = r.calls.refresh;
    waiting[0]!(late as CloudAnswer);
    for (let i = 0; i < 5; i++) await flush();
    expect(r.opened.includes("https://cloud.example/up")).toBe(opened);
    expect(r.c.pendingReason).toBe(pending);
    expect(r.calls.refresh - refreshed).toBe(reread);
    const before = r.calls.cloud;
    await r.advance(30_000);
    await answerAll();
    expect(r.calls.cloud - before).toBe(calls);
  });

  it("a release the cloud reports thaws here; a failed thaw is said and the stop read again", async () => {
    const r = rig(
      { ...TEAM, team_stop: { reason: "x", generation: 2 }, team_stop_offered: false },
      { thaw: () => Promise.reject(new Error("disk full")) },
    );
    r.setLocal({ v: 1, since: "2026-03-01T09:00:00Z", source: "local", reason: "hold", by: "app" });
    await r.c.start();
    r.c.cloudChanged();
    r.s.status = { ...TEAM, team_stop_released: 3, team_stop_offered: false };
    r.c.cloudChanged();
    await flush();
    expect(r.calls.thaw).toBe(1);
    expect(r.said.at(-1)).toEqual(["Could not release the stop. disk full", true]);
    expect(r.c.view()).toMatchObject({ state: "stopped", source: "local" });
  });

  it("the cloud counts as heard at a read of its status, not at a redraw", async () => {
    const r = rig({ ...TEAM, team_stop_offered: false }, { live: () => Promise.reject(new Error("down")) });
    await r.c.start();
    r.c.cloudChanged();
    await r.advance(10 * 60_000);
    expect(r.c.view().state).toBe("running");
    r.s.status = { ok: false, code: "offline" };
    r.c.cloudChanged();
    await r.advance(5 * 60_000 + 1);
    expect(r.c.view().state).toBe("unknown");
  });

  it("a start waits 8 seconds in all for the first status read and the live read after it", async () => {
    let wake: () => void = () => undefined;
    const r = rig(null, {
      readCloud: (set) =>
        new Promise<void>((res) => {
          wake = () => {
            set({ ...TEAM });
            res();
          };
        }),
      live: () => new Promise<LiveAnswer>(() => undefined),
    });
    await r.c.start();
    let answer: string | null | undefined = undefined;
    void r.c.beforeStart().then((a) => (answer = a));
    await r.advance(6_000);
    wake();
    await flush();
    await r.advance(1_999);
    await flush();
    expect(answer).toBeUndefined();
    await r.advance(1);
    await flush();
    expect(answer).toBeNull();
  });

  it("a personal computer stops and releases itself; a confirmed team release thaws", async () => {
    const r = rig({ ok: true, connected: false });
    await r.c.start();
    expect(r.c.mayStop()).toBe(true);
    await r.c.stopNow("lunch");
    expect(r.said.at(-1)).toEqual(["Stopped on this computer. 2 sessions stopped.", false]);
    expect(r.c.title()).toMatch(/^Stopped on this computer since \d\d:\d\d: lunch$/);
    expect(await r.c.beforeStart()).toBe("Team stopped: an admin must release it.");
    await r.c.releaseNow("", "");
    expect(r.said.at(-1)).toEqual(["Released on this computer.", false]);
    expect(r.calls.thaw).toBe(1);
    expect(await r.c.beforeStart()).toBeNull();

    const t = rig({ ...TEAM, team_stop: { reason: "x", generation: 2 }, team_stop_offered: false });
    await t.c.start();
    t.c.cloudChanged();
    expect(t.c.mayRelease()).toBe(true);
    await t.c.releaseNow("acme", "");
    expect(t.said.at(-1)).toEqual(["Released. Agents run again.", false]);
    expect(t.calls.thaw).toBe(1);
  });

  it.each([
    ["a release newer than any stop here", { team_stop_released: 7 }, "The cloud has no stop for the team: released on this computer.", 1],
    ["no release reported", {}, "Could not release: no stop there", 0],
  ] as const)("a refused release of a local stop with %s", async (_name, over, text, thaws) => {
    const r = rig({ ...TEAM, ...over }, { release: async () => ({ cloud: "refused", why: "no stop there" }) });
    r.setLocal({ v: 1, since: "2026-03-01T09:00:00Z", source: "local", reason: "hold", by: "app" });
    await r.c.start();
    r.c.cloudChanged();
    await r.c.releaseNow("acme", "");
    expect(r.said.at(-1)?.[0]).toBe(text);
    expect(r.calls.thaw).toBe(thaws);
  });

  it("reminds at most once a day while stopped and forgets when running", async () => {
    const r = rig({ ok: true, connected: false });
    r.setLocal({ v: 1, since: "2026-03-01T09:00:00Z", source: "local", reason: "hold", by: "app" });
    await r.c.start();
    const reminders = () => r.said.filter(([t]) => t.includes("still stopped")).length;
    expect(reminders()).toBe(0);
    await r.advance(23 * 3_600_000);
    r.c.recompute();
    expect(reminders()).toBe(1);
    expect(r.said.find(([t]) => t.includes("still stopped"))![0]).toMatch(
      /^This computer is still stopped \(since 1\.3\. \d\d:\d\d\): hold\. Only a release lifts it\.$/,
    );
    await r.advance(23 * 3_600_000);
    r.c.recompute();
    expect(reminders()).toBe(1);
    await r.advance(3_600_000);
    r.c.recompute();
    expect(reminders()).toBe(2);
    await r.c.releaseNow("", "");
    expect(r.store.has(REMINDED_KEY)).toBe(false);
  });
});
