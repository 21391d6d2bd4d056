import { describe, expect, it } from "vitest";
import { hostRows, recentlyClosed, remoteAgents } from "../../../src/features/orchestrator/read_tools";

describe("recently closed conversations in the overview", () => {
  it("lists the 15 newest with the folder from home and their sidebar folder", () => {
    const list = Array.from({ length: 20 }, (_, i) => ({ id: `c${i}`, cwd: i ? "/home/u/p" : "/srv/x", name: `n${i}`, updated: i * 1000 }));
    list.push({ id: "never", cwd: "/home/u", name: "old", updated: 0 });
    const rows = recentlyClosed(list, "/home/u", (id) => (id === "c19" ? "Backend" : null));
    expect(rows).toHaveLength(15);
    expect(rows[0]).toEqual({ id: "c19", title: "n19", project: "~/p", updated: new Date(19_000).toISOString(), folder: "Backend" });
    expect(recentlyClosed([list[0]!, list[20]!], "/home/u", () => null).map((r) => [r.project, r.updated])).toEqual([
      ["/srv/x", null],
      ["~", null],
    ]);
    const onHost = recentlyClosed([{ id: "h", cwd: "/w", name: "n", updated: 5, host: "box" }], "/home/u", () => null);
    expect(Object.keys(onHost[0]!)).toEqual(["id", "title", "project", "host", "updated", "folder"]);
  });
});

describe("agents on other machines in the overview", () => {
  it("names, marks and ages each worker, with missing values null", () => {
    const now = Date.UTC(2026, 0, 1, 12);
    const r = remoteAgents(
      [
        {
          worker_id: "w1",
          display_name: "Ada · dev",
          role: "developer",
          state: "active",
          instance: "inst-9",
          vault: "team/app",
          address: "#team/app",
          last_seen: now - 125_000,
        },
        { worker_id: "w2", state: "idle", last_seen: now + 60_000 },
        { worker_id: "w4", last_seen: now - 90_000 },
        { worker_id: "w3", kind: "reviewer" },
      ],
      now,
    );
    expect([r.agents, r.working]).toEqual([4, 1]);
    expect(r.list[0]).toEqual({
      agent: "Ada · dev",
      kind: "agent",
      role: "developer",
      machine: "inst-9",
      vault: "team/app",
      state: "working",
      address: "#team/app",
      last_seen: "2026-01-01T11:57:55.000Z",
      minutes_ago: 2,
    });
    expect(r.list[1]).toMatchObject({ agent: "w2", state: "idle", minutes_ago: 0 });
    expect(r.list[2]).toMatchObject({ agent: "w4", minutes_ago: 2 }); // rounded
    expect(r.list[3]).toMatchObject({ agent: "w3", kind: "reviewer", role: null, state: null, last_seen: null, minutes_ago: null });
  });
});

describe("the computers in the overview", () => {
  const reg = { hosts: [{ alias: "box", label: "Build box" }, { alias: "pi" }], default: "box", mac_agents: { on: true, slots: 3 } };
  const remote = (alias: string) => (alias === "box" ? { running: 2, parked: 1 } : { running: 0, parked: null });

  it("gives this computer its pool slots and each host what runs and is parked there", () => {
    expect(hostRows(reg, 5, remote)).toEqual([
      { host: "this computer", label: "this computer", running_agents: 5, parked_agents: 0, slots: 3, free_slots: 0 },
      { host: "box", label: "Build box", running_agents: 3, parked_agents: 1, slots: null, free_slots: null },
      { host: "pi", label: "pi", running_agents: 0, parked_agents: null, slots: null, free_slots: null },
    ]);
  });

  it.each([
    [{ ...reg, mac_agents: { on: false } }, 0, 0],
    [{ ...reg, default: "local" }, null, null],
    [{ ...reg, default: "gone" }, null, null],
    [{ ...reg, mac_agents: { on: true } }, 4, 3],
    [null, null, null],
  ])("slots of this computer for %j", (r, slots, free) => {
    expect(hostRows(r, 1, remote)[0]).toMatchObject({ slots, free_slots: free });
  });
});
