// The members row's refresh rules and what it draws.
import { describe, expect, it } from "vitest";
import { MembersRow, membersRows } from "../../../src/features/members/row";

function rig() {
  const t = { now: 0, epoch: 0, calls: 0, draws: 0, answers: [] as Array<unknown | Error> };
  const pending: Array<() => void> = [];
  const row = new MembersRow({
    list: () => {
      t.calls++;
      const a = t.answers.shift();
      return new Promise((res, rej) => pending.push(() => (a instanceof Error ? rej(a) : res(a))));
    },
    now: () => t.now,
    epoch: () => t.epoch,
    changed: () => t.draws++,
  });
  const settle = async () => {
    while (pending.length) pending.shift()!();
    await new Promise((r) => setTimeout(r, 0));
  };
  return { t, row, settle };
}

const LIST = { ok: true, available: true, members: [{ id: "u1", name: "Ann", you: true, email: "ann@x.org" }] };

describe("members row refresh", () => {
  it("asks once at a time, keeps a fresh answer a minute, and redraws only on change", async () => {
    const { t, row, settle } = rig();
    t.answers.push(LIST, LIST, { ...LIST, members: [] });
    const first = row.refresh();
    void row.refresh(true);
    await settle();
    await first;
    expect([t.calls, t.draws]).toEqual([1, 1]);
    t.now = 59_999;
    await row.refresh();
    expect(t.calls).toBe(1);
    t.now = 60_000;
    const same = row.refresh();
    await settle();
    await same;
    expect([t.calls, t.draws]).toEqual([2, 1]);
    const forced = row.refresh(true);
    await settle();
    await forced;
    expect([t.calls, t.draws, row.answer?.members.length]).toEqual([3, 2, 0]);
  });

  it("keeps the last answer on a rejection, uses the empty form without one, and drops answers across an account change", async () => {
    const { t, row, settle } = rig();
    t.answers.push(new Error("gone"));
    let p = row.refresh();
    await settle();
    await p;
    expect(row.answer).toEqual({ ok: true, available: false, members: [] });
    t.answers.push(LIST, new Error("gone"), { ok: true });
    p = row.refresh(true);
    await settle();
    await p;
    p = row.refresh(true);
    await settle();
    await p;
    expect(row.answer).toEqual(LIST);
    p = row.refresh(true);
    t.epoch++;
    await settle();
    await p;
    expect(row.answer).toEqual(LIST);
    row.forget();
    expect(row.answer).toBeNull();
  });
});

describe("members rows", () => {
  it("draws the summary, or the list with one escaped child row per member", () => {
    expect(membersRows(null, "team", "https://team.example", "ca-open")).toContain("Asking Ondrel on this computer.");
    const html = membersRows(
      {
        ok: true,
        available: true,
        members: [
          { id: "a", name: "<b>Bo</b>", you: false, role: "tech_lead", instances_connected: 2 },
          { id: "b", name: null, you: true, email: "me@x.org" },
        ],
      },
      "team",
      "https://team.example",
      "ca-open",
    );
    expect(html).toContain('data-ca-open="https://team.example/app/?to=members"');
    expect(html).toContain("Invite in browser");
    expect(html).toContain("&lt;b&gt;Bo&lt;/b&gt;");
    expect(html).not.toContain("<b>Bo");
    expect(html).toContain("Tech lead");
    expect(html).toContain("2 computers connected now");
    expect(html).toContain("me@x.org (you)");
    expect(html.match(/is-child/g)?.length).toBe(2);
  });
});
