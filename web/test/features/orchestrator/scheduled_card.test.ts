import { describe, expect, it } from "vitest";
import type { Trigger } from "../../../src/features/orchestrator/schedule";
import { PendingRemoval, UNDO_MS, scheduledRows } from "../../../src/features/orchestrator/scheduled_card";

const trig = (o: Partial<Trigger> & { id: string }): Trigger =>
  ({
    owner: "queen",
    for: "queen",
    text: "x",
    conversation: "cloud",
    created: "2026-01-01T00:00:00Z",
    fires: 0,
    on: { event: "app.front", repeat: false },
    ...o,
  }) as Trigger;
const names = { session: () => null, folder: () => null };

describe("the Scheduled card's rows", () => {
  it("puts reminders before jobs and names a job by its head", () => {
    const rows = scheduledRows(
      [
        trig({ id: "j1", owner: "consolidation", text: "Weekly clean-up: tidy   folders and notes" }),
        trig({ id: "r1", text: "Check  the\nrelease", for: "person" }),
        trig({ id: "j2", owner: "automation", text: "No head here" }),
        trig({ id: "j3", owner: "automation", text: "`code`: not a name" }),
        trig({ id: "r2", text: "Ping the team" }),
      ],
      names,
      0,
    );
    expect(rows.map((r) => [r.id, r.title, r.sub])).toEqual([
      ["r1", "Check the release", "Reminder for you · When you come back"],
      ["r2", "Ping the team", "Reminder · When you come back"],
      ["j1", "Weekly clean-up", "Job · When you come back"],
      ["j2", "No head here", "Job · When you come back"],
      ["j3", "`code`: not a name", "Job · When you come back"],
    ]);
    expect(rows[2]!.hover).toBe("Weekly clean-up: tidy   folders and notes\nWhen you come back");
  });
});

describe("removing with undo", () => {
  function world() {
    const cancelled: string[] = [];
    const notices: Array<[string, () => void]> = [];
    const timers: Array<{ fn: () => void; ms: number; live: boolean }> = [];
    const r = new PendingRemoval({
      cancel: (id) => void cancelled.push(id),
      notice: (t, undo) => void notices.push([t, undo]),
      after: (ms, fn) => {
        const t = { fn, ms, live: true };
        timers.push(t);
        return () => (t.live = false);
      },
      changed: () => undefined,
    });
    const elapse = () => timers.filter((t) => t.live).forEach((t) => ((t.live = false), t.fn()));
    return { r, cancelled, notices, timers, elapse };
  }

  it("cancels after six seconds, or never after Undo", () => {
    const w = world();
    w.r.remove({ id: "r1", job: false });
    expect([w.r.hidden("r1"), w.notices[0]![0], w.timers[0]!.ms]).toEqual([true, "Reminder removed.", UNDO_MS]);
    w.elapse();
    expect(w.cancelled).toEqual(["r1"]);
    w.r.remove({ id: "j1", job: true });
    expect(w.notices[1]![0]).toBe("Job removed.");
    w.notices[1]![1]();
    w.elapse();
    expect([w.cancelled, w.r.hidden("j1")]).toEqual([["r1"], false]);
  });

  it("makes a waiting removal take effect at the next one or on leaving, once", () => {
    const w = world();
    w.r.remove({ id: "a", job: false });
    w.r.remove({ id: "b", job: false });
    expect(w.cancelled).toEqual(["a"]);
    w.notices[0]![1]();
    expect(w.r.hidden("b")).toBe(true);
    w.r.commit();
    w.r.commit();
    w.elapse();
    expect(w.cancelled).toEqual(["a", "b"]);
  });
});
