import { describe, expect, it } from "vitest";
import { recentlyClosed, remoteAgents } from "../../../src/features/orchestrator/read_tools";

describe("recently closed conversations in the overview", () => {
  it("lists the 15 newest with the folder from home and their sidebar folder", () => {
    const list = Array.from({ length: 20 }, (_, i) => ({ id: `c${i}`, cwd: i ? "/home/u/p" : "/srv/x", name: `n${i}`, updated: i * 1000 }));
    list.push({ id: "never", cwd: "/home/u", name: "old", updated: 0 });
    const rows = recentlyClosed(list, "/home/u", (id) => (id === "c19" ? "Backend" : null));
    expect(rows).toHaveLength(15);
    expect(rows[0]).toEqual({ id: "c19", title: "n19", project: "~/p", updated: new Date(19_000).toISOString(), folder: "Backend" });
    expect(recentlyClosed([list[0]!, list[20]!], "/home/u", () => null).map((r) => [r.project, r.updated])).toEqual([["/srv/x", null], ["~", null]]);
  });
});

describe("agents on other machines in the overview", () => {
  it("names, marks and ages each worker, with missing values null", () => {
    const now = Date.UTC(2026, 0, 1, 12);
    const r = remoteAgents(
      [
        { worker_id: "w1", display_name: "Ada · dev", role: "developer", state: "active", instance: "inst-9", vault: "team/app", address: "#team/app", last_seen: now - 125_000 },
        { worker_id: "w2", state: "idle", last_seen: now + 60_000 },
        { worker_id: "w3", kind: "reviewer" },
      ],
      now,
    );
    expect([r.agents, r.working]).toEqual([3, 1]);
    expect(r.list[0]).toEqual({ agent: "Ada · dev", kind: "agent", role: "developer", machine: "inst-9", vault: "team/app", state: "working", address: "#team/app", last_seen: "2026-01-01T11:57:55.000Z", minutes_ago: 2 });
    expect(r.list[1]).toMatchObject({ agent: "w2", state: "idle", minutes_ago: 0 });
    expect(r.list[2]).toMatchObject({ agent: "w3", kind: "reviewer", role: null, state: null, last_seen: null, minutes_ago: null });
  });
});
