import { describe, expect, it, vi } from "vitest";

import {
  ComputersCard,
  costLine,
  nameOk,
  planScope,
  refusalSentence,
  stateView,
  type ConfirmOpts,
  type ComputersOptions,
} from "../../../src/features/remote_setup/computers";
import type { ComputersAnswer, WriteAnswer } from "../../../src/features/remote_setup/logic";

const verbs = { create: true, start: true, stop: true };
const list = (computers: ComputersAnswer["computers"], o: Partial<ComputersAnswer> = {}): ComputersAnswer => ({
  ok: true,
  offered: true,
  available: true,
  computers,
  verbs,
  ...o,
});
const terms = { basis: "billed", usd_per_hour: 0.5, free_hours_left: null, topup_usd: 12, topup_state: "low" };

// A card over scripted answers: each write takes the next answer; the
// dialog answers are scripted too; every call is recorded.
function card(
  reads: Array<ComputersAnswer | Error>,
  writes: WriteAnswer[] = [],
  dialogs: Array<boolean | { name: string }> = [],
  o: Partial<ComputersOptions> = {},
) {
  const sent: unknown[] = [];
  const asked: ConfirmOpts[] = [];
  let epoch = 1;
  const c = new ComputersCard({
    read: async () => {
      const r = reads.length > 1 ? reads.shift()! : reads[0]!;
      if (r instanceof Error) throw r;
      return r;
    },
    write: async (a) => {
      sent.push(a);
      return writes.shift() ?? { ok: true };
    },
    confirm: async (d) => {
      asked.push(d);
      return dialogs.shift() ?? false;
    },
    topUp: () => undefined,
    choosePlan: () => undefined,
    trial: () => false,
    scope: () => null,
    rerender: () => undefined,
    epoch: () => epoch,
    requestId: () => "req_1",
    ...o,
  });
  return { c, sent, asked, bump: () => epoch++ };
}

describe("the computers card's rows", () => {
  it.each([
    [{ ok: true, offered: true, available: false, computers: [] }, ""],
    [{ ok: false, offered: true, code: "computer_not_available", computers: [] }, ""],
    [{ ok: true, offered: false, computers: [] }, ""],
    [{ ok: false, offered: true, code: "not_connected", computers: [] }, "Sign in to Ondrel to use computers."],
  ])("shows %o as %s", async (answer, text) => {
    const { c } = card([answer as ComputersAnswer]);
    await c.refresh();
    if (!text) expect(c.html()).toBe("");
    else {
      expect(c.html()).toContain(text);
      expect(c.html()).toContain('data-computers-error="not_connected"');
    }
  });

  it("lists the computers, hides deleted and host ones, and offers only offered actions", async () => {
    const { c } = card([
      list(
        [
          { id: "a", name: "box", state: "stopped", scope: { kind: "personal", team: null }, price: { usd_per_hour: 0.25 } },
          { id: "b", name: "gone", state: "deleted" },
          { id: "c", name: "tamber", state: "running", role: "tamber_host", scope: { kind: "team", team: "t" } },
          {
            id: 'd" x="1',
            name: "<b>",
            state: "suspended_balance",
            balance: { usd: 0, state: "empty", free_hours_left: null, usd_per_hour: null },
          },
        ],
        { verbs: { create: true, start: false, stop: true } },
      ),
    ]);
    await c.refresh();
    const html = c.html();
    expect(html).toContain('data-computer-id="a"');
    expect(html).not.toContain("gone");
    expect(html).not.toContain("tamber");
    expect(html).not.toContain('data-computers="start"');
    expect(html).toContain("Account · It stopped because the top-up balance ran out.");
    expect(html).toContain("&lt;b&gt;");
    expect(html).toContain('data-computer-id="d&quot; x=&quot;1"');
    expect(html).not.toContain("New computer");
    expect(html).toContain("Price: $0.25 per hour.");
    expect(html).toContain("Your top-up balance is $0. A computer cannot run.");
    expect(html).toContain('data-topup-row="yes"');
  });

  it("keeps a good list when a read fails or the service goes away", async () => {
    const good = list([{ id: "a", name: "box", state: "running" }]);
    const { c } = card([good, new Error("down"), { ok: false, offered: false, code: "no_service", computers: [] }]);
    await c.refresh();
    await c.refresh(true);
    expect(c.html()).toContain("Ondrel did not answer. Try again in a moment.");
    await c.refresh(true);
    expect(c.read()).toBe(good);
  });

  it("notes what a computer is under the card", async () => {
    for (const answer of [list([]), { ok: false, offered: true, code: "forbidden", computers: [] } as ComputersAnswer]) {
      const { c } = card([answer]);
      await c.refresh();
      expect(c.html()).toContain("A Ondrel computer is a machine in the cloud that your agents can work on.");
    }
  });

  it("reads one at a time: forced refreshes during a read share one read after it", async () => {
    let pending = 0;
    let most = 0;
    let calls = 0;
    const held: Array<() => void> = [];
    const { c } = card([list([])], [], [], {
      read: () => {
        calls++;
        most = Math.max(most, ++pending);
        return new Promise((done) =>
          held.push(() => {
            pending--;
            done(list([]));
          }),
        );
      },
    });
    const first = c.refresh();
    const forced = [c.refresh(true), c.refresh(true)];
    held.shift()!();
    await vi.waitFor(() => expect(held).toHaveLength(1));
    held.shift()!();
    await Promise.all([first, ...forced]);
    expect(calls).toBe(2);
    expect(most).toBe(1);
  });

  it("reads again when a render finds the last read older than a minute", async () => {
    let calls = 0;
    const { c } = card([list([])], [], [], {
      read: async () => {
        calls++;
        return list([]);
      },
    });
    const now = vi.spyOn(Date, "now").mockReturnValue(1_000_000);
    try {
      await c.refresh();
      c.wire();
      expect(calls).toBe(1);
      now.mockReturnValue(1_061_000);
      c.wire();
      await vi.waitFor(() => expect(calls).toBe(2));
    } finally {
      now.mockRestore();
    }
  });

  it("words states, refusals, costs and names", () => {
    expect(stateView("failed")).toEqual({
      word: "Error",
      dot: "error",
      action: "start",
      note: "It did not start. You can start it again.",
    });
    expect(stateView("stopping").action).toBeNull();
    expect(stateView("odd")).toEqual({ word: "odd", dot: "idle", action: "stop", note: "" });
    expect(refusalSentence("forbidden")).toBe("Your role in this team cannot do this.");
    for (const code of ["weird", "toString", "constructor", "__proto__", undefined])
      expect(refusalSentence(code)).toBe("Ondrel did not accept it. Try again in a moment.");
    expect(refusalSentence("not_offered")).toBe("This Ondrel cannot do this yet. It comes with a Ondrel update.");
    expect(costLine(null, 3)).toBe("Billed from the first minute, from your top-up balance ($3.00 left). Price: not reported.");
    expect(nameOk("box-1")).toBe(true);
    expect(nameOk("Box")).toBe(false);
    expect(nameOk("-x")).toBe(false);
    expect(nameOk("a".repeat(32))).toBe(false);
  });
});

describe("the computers card's actions", () => {
  const empty = list([]);

  it("creates after the cost dialog with the trimmed name and the same request id", async () => {
    const { c, sent, asked } = card([empty], [{ ok: false, code: "confirmation_required", terms }, { ok: true }], [{ name: "  box-2 " }]);
    await c.refresh();
    expect(c.html()).toContain("New computer");
    await c.act("create", null);
    expect(asked[0]!.title).toBe("Create a computer?");
    expect(asked[0]!.lines).toEqual([
      "A new computer: 2 vCPUs, 4 GB memory, 50 GB disk.",
      "Billed from the first minute, from your top-up balance ($12.00 left). Price: $0.50 per hour.",
      "Your top-up balance is low.",
      "A computer runs, and is billed, until you stop it.",
      "Plan credit pays for models only, not for computer time.",
    ]);
    expect(sent).toEqual([
      { action: "create", id: null, name: "computer", requestId: "req_1", yes: false },
      { action: "create", id: null, name: "box-2", requestId: "req_1", yes: true },
    ]);
  });

  it.each([
    ["a cancelled dialog sends nothing more", [{ ok: false, code: "confirmation_required", terms }], [false], 1, null],
    [
      "a capital letter is not sent",
      [{ ok: false, code: "confirmation_required", terms }],
      [{ name: "Box" }],
      1,
      "Use 1 to 31 lowercase letters",
    ],
    [
      "a second confirmation request",
      [
        { ok: false, code: "confirmation_required", terms },
        { ok: false, code: "confirmation_required", terms },
      ],
      [{ name: "box" }],
      2,
      "Ondrel asked for a new confirmation, so nothing was started.",
    ],
    ["balance_empty", [{ ok: false, code: "balance_empty" }], [], 1, "The top-up balance is $0."],
  ])("%s", async (_name, writes, dialogs, calls, note) => {
    const { c, sent } = card([empty], writes as WriteAnswer[], dialogs);
    await c.refresh();
    await c.act("create", null);
    expect(sent).toHaveLength(calls);
    if (note) expect(c.html()).toContain(note);
    else expect(c.html()).not.toContain("data-computers-note");
  });

  it("flags a start the service did without a confirmation, and Keep it forgets it", async () => {
    const { c } = card([list([{ id: "a", name: "box", state: "stopped" }])], [{ ok: true, id: "a", name: "box" }]);
    await c.refresh();
    await c.act("start", { id: "a", name: "box" });
    expect(c.html()).toContain('data-unconfirmed="yes"');
    expect(c.html()).toContain("box was started although you did not confirm its terms.");
    c.click({ closest: () => ({ dataset: { computers: "keep" } }) } as unknown as HTMLElement);
    expect(c.html()).not.toContain("data-unconfirmed");
  });

  it("shows needs_person in place of the last action, and the plan row during a trial", async () => {
    const { c } = card([list([{ id: "a", name: "box", state: "stopped" }])], [{ ok: false, code: "needs_person" }]);
    await c.refresh();
    await c.act("start", { id: "a", name: "box" });
    expect(c.html()).toContain('data-needs-person="yes"');
    expect(c.html()).not.toContain("data-computers-note");
    const trial = card([empty], [{ ok: false, code: "balance_empty" }], [], { trial: () => true });
    await trial.c.refresh();
    await trial.c.act("create", null);
    expect(trial.c.html()).toContain('data-plan-row="yes"');
    expect(trial.c.html()).toContain("Choose a plan");
  });

  it("disables every button of the card while an action is in flight", async () => {
    let answer: (v: boolean) => void = () => undefined;
    const { c } = card(
      [list([{ id: "a", name: "box", state: "running", balance: { usd: 1, state: "low", free_hours_left: null, usd_per_hour: null } }])],
      [{ ok: true, id: "b", name: "other" }],
      [],
      { confirm: () => new Promise((done) => (answer = done)) },
    );
    await c.refresh();
    await c.act("create", null);
    expect(c.html()).toContain('data-computers="keep"');
    const stop = c.act("stop", { id: "a", name: "box" });
    const buttons = c.html().match(/<button[^>]*>/g) ?? [];
    expect(buttons.length).toBeGreaterThanOrEqual(4);
    for (const b of buttons) expect(b).toMatch(/\bdisabled\b/);
    answer(false);
    await stop;
    expect(
      c
        .html()
        .match(/<button[^>]*>/g)
        ?.some((b) => !/\bdisabled\b/.test(b)),
    ).toBe(true);
  });

  it("drops what an account change overtook", async () => {
    const t = card([list([{ id: "a", name: "box", state: "running" }])]);
    await t.c.refresh();
    const stop = t.c.act("stop", { id: "a", name: "box" });
    t.bump();
    await stop;
    expect(t.sent).toHaveLength(0);
    expect(t.asked[0]!.title).toBe("Stop box?");
    expect(t.c.html()).toContain("The account changed while Ondrel answered. Try again.");
  });
});

describe("the plan's scope", () => {
  it.each([
    ["team", "team"],
    ["enterprise-annual", "team"],
    ["personal", "personal"],
    ["personal-pro", "personal"],
    ["Team", "team"],
    ["Personal", "personal"],
    [" personal", null],
    ["free", null],
    [null, null],
  ])("%s", (plan, scope) => expect(planScope(plan)).toBe(scope));
});
