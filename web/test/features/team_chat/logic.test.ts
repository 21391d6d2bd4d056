// Team chat's rules: the offer, the channel list in pages with its cap, the
// records, the Orchestrator's name, the length limit and the wording.
import { describe, expect, it } from "vitest";
import {
  PAGE_CAP,
  chatTitle,
  dmTitle,
  isQuestion,
  keptOnAccountChange,
  listed,
  lockedAfter,
  namesOrchestrator,
  offReason,
  readChannel,
  readChannelPages,
  readOffer,
  readPage,
  readViewer,
  readWording,
  sendWording,
  tooLong,
  unreadText,
} from "../../../src/features/team_chat/logic";

describe("offer", () => {
  it("counts a route only with the table's method", () => {
    const offer = readOffer({
      ok: true,
      routes: [
        { kind: "chat.channels", method: "get" },
        { kind: "chat.mentions", method: "POST" },
        { kind: "tasks.list", method: "GET" },
      ],
    });
    expect([...offer.routes]).toEqual(["chat.channels"]);
    expect(offReason(offer, "chat.mentions")).toBe("Needs Ondrel cloud update");
    expect(offReason(offer, "chat.channels")).toBeNull();
    expect(offReason(readOffer(null), "chat.channels")).toBe("Ondrel is not running on this computer");
    expect(offReason({ reach: "checking", routes: new Set() }, "chat.channels")).toBe("Asking Ondrel what it offers…");
  });
});

describe("channel pages", () => {
  it("stops at a page without a next cursor or with a repeated one", async () => {
    const pages = [
      { items: [{ id: "a" }, { id: "b", name: "old" }], next_cursor: "1", viewer: { can_post: false, reason: "locked" } },
      { items: [{ id: "b", name: "new" }, { name: "no id" }], next_cursor: "1" },
    ];
    const asked: Array<string | null> = [];
    const r = await readChannelPages(async (cursor) => {
      asked.push(cursor);
      return { ok: true, doc: pages[asked.length - 1] };
    });
    expect(asked).toEqual([null, "1"]);
    expect(r.ok && [...r.list.channels.values()].map((c) => c.name)).toEqual([undefined, "new"]);
    expect(r.ok && r.list.viewer).toEqual({ canPost: false, canManage: false, reason: "locked" });
    expect(r.ok && r.list.cut).toBe(false);
  });

  it("keeps what 20 pages held and marks the list cut", async () => {
    let n = 0;
    const r = await readChannelPages(async () => ({ ok: true, doc: { items: [{ id: `c${n}` }], next_cursor: `k${++n}` } }));
    expect(n).toBe(PAGE_CAP);
    expect(r.ok && r.list.cut).toBe(true);
    expect(r.ok && r.list.channels.size).toBe(20);
  });

  it("ends with a failed page", async () => {
    const r = await readChannelPages(async (c) =>
      c ? { ok: false, code: "plan_required" } : { ok: true, doc: { items: [], next_cursor: "x" } },
    );
    expect(r).toEqual({ ok: false, code: "plan_required" });
  });
});

describe("records", () => {
  it("reads channels, messages and viewers defensively", () => {
    const c = readChannel({
      id: 7,
      kind: "dm",
      members: [{ id: "me", name: "Me" }, { id: "u", name: "  " }, { name: "x" }],
      unread: "3",
      last_seq: 12,
    })!;
    expect(c).toMatchObject({ id: "7", kind: "dm", unread: 0, lastSeq: 12 });
    expect(dmTitle(c, "Me")).toBe("Someone in your team");
    // Only the person's own entry goes; a teammate of the same name stays.
    const twice = readChannel({
      id: "d",
      kind: "dm",
      members: [
        { id: "a", name: "Ana" },
        { id: "b", name: "Ana" },
        { id: "c", name: "Bo" },
      ],
    })!;
    expect([dmTitle(twice, "Ana"), dmTitle(twice, null), dmTitle(twice, "Cy")]).toEqual(["Ana, Bo", "Ana, Ana, Bo", "Ana, Ana, Bo"]);
    // A pane's title: the channel's name, the direct message's, else "Channel".
    expect([
      chatTitle(readChannel({ id: "g", name: "ops" })!, null),
      chatTitle(readChannel({ id: "g" })!, null),
      chatTitle(twice, "Ana"),
    ]).toEqual(["# ops", "Channel", "Ana, Bo"]);
    expect(readChannel({ kind: "channel" })).toBeNull();
    expect(listed(readChannel({ id: "p", private: true, member: false })!)).toBe(false);
    expect(listed(readChannel({ id: "o", member: false })!)).toBe(true);
    expect(listed(readChannel({ id: "a", archived_at: "2026-01-01" })!)).toBe(false);
    const page = readPage({
      items: [{ id: "m", body: 5, created_at: "2026-01-01T00:00:00Z", deleted_at: "x" }, { body: "no id" }],
      last_seq: 9,
      read_seq: "x",
    });
    expect(page.items).toHaveLength(1);
    expect(page.items[0]).toMatchObject({ body: "5", deleted: true, at: Date.parse("2026-01-01T00:00:00Z") });
    expect(page.readSeq).toBe(0);
    expect(readViewer({ can_post: "yes" })).toBeNull();
    expect(unreadText(100)).toBe("99+");
  });
});

describe("account and plan marks", () => {
  const plan = { ok: false, code: "plan_required" };
  const can = { canPost: true, canManage: false };
  const cannot = { canPost: false, canManage: false };
  it.each([
    // The mentions' refusal comes after the viewer in a refresh, and still
    // the viewer who can post clears the mark.
    [false, [{ ok: true }, plan], can, false],
    [false, [{ ok: true }, plan], cannot, true],
    [false, [plan, null], null, true],
    [true, [{ ok: true }, { ok: true }], cannot, true],
    [true, [{ ok: false, code: "internal" }, null], null, true],
    [false, [{ ok: false, code: "internal" }, null], null, false],
  ] as const)("locked %s, answers %j, viewer %j: %s", (locked, answers, viewer, after) =>
    expect(lockedAfter(locked, [...answers], viewer)).toBe(after),
  );

  it("keeps only a vault channel's draft, note and reconnect offer on an account change", () => {
    const keys = ["cloud:#acme/app", "note:cloud:#acme/app", "chat:c1", "note:chat:c1", "chat:c1\nm1", "note:chat:c1\nm1"];
    expect(keys.filter(keptOnAccountChange)).toEqual(["cloud:#acme/app", "note:cloud:#acme/app"]);
  });
});

describe("texts", () => {
  it("finds the Orchestrator's name and questions", () => {
    expect(namesOrchestrator("hi @Orchestrator, look")).toBe(true);
    expect(namesOrchestrator("@orchestrator")).toBe(true);
    expect(namesOrchestrator("mail me@orchestrator")).toBe(false);
    expect(namesOrchestrator("@@orchestrator")).toBe(false);
    expect(namesOrchestrator("@orchestrators")).toBe(false);
    expect(namesOrchestrator("josé@orchestrator hi")).toBe(false);
    expect(namesOrchestrator("hi @orchestratorñ")).toBe(false);
    expect(namesOrchestrator("¿@orchestrator?")).toBe(true);
    expect(isQuestion("ready? ")).toBe(true);
    expect(isQuestion("done.")).toBe(false);
  });

  it("refuses more than 8000 characters", () => {
    expect(tooLong("é".repeat(8000))).toBeNull();
    expect(tooLong("é".repeat(8001))).toBe("A message holds 8000 characters at most; this one has 8001.");
  });

  it.each([
    [{ code: "not_connected" }, true, "Your team's Ondrel no longer accepts this computer. Reconnect it to your team, then try again."],
    [
      { code: "forbidden", error: "It No Longer Accepts This Machine" },
      false,
      "Your team's Ondrel no longer accepts this computer. Reconnect it to your team, then try again.",
    ],
    [{ code: "not_found" }, true, "Your team's chat is not there for you any more."],
    [{ code: "not_found" }, false, "This channel is gone or you are no longer in it."],
    [{ code: "forbidden" }, false, "You cannot read this channel."],
    [{ code: "odd", error: "went away" }, false, "Went away."],
    [{ code: "odd" }, false, "Ondrel could not load this."],
    [
      { code: "policy_denied", policy: { level: "org" } },
      true,
      "A policy refuses this: set at the level of org. It is not tried again until an admin changes the policy.",
    ],
  ])("read %j", (a, team, t) => expect(readWording(a, team)).toBe(t));

  it.each([
    [{ code: "signature_required", error: "This build cannot sign team messages yet." }, "This build cannot sign team messages yet."],
    [{ code: "signature_required" }, "Update Ondrel on this computer to send team messages."],
    [{ code: "invalid_field", error: "MENTIONS: u1" }, "Someone you mentioned cannot read this channel."],
    [{ code: "invalid_field", error: "up to 5 mentions at most" }, "Up to 5 mentions at most."],
    [{ code: "invalid_field", error: "body" }, "Your team's Ondrel did not accept this message as it was sent. Nothing was posted."],
    [{ code: "forbidden" }, "You cannot post here."],
    [{}, "Ondrel did not take the message."],
    [{ code: "constructor" }, "Ondrel did not take the message."],
  ])("send %j", (a, t) => expect(sendWording(a)).toBe(t));
});
