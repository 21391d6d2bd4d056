import { describe, expect, it } from "vitest";
import {
  directReceiver,
  buildItems,
  busItem,
  chooserEntries,
  convTitle,
  conversations,
  defaultTarget,
  hostFolders,
  hostNote,
  hostRoots,
  matchesConversation,
  isLong,
  shownText,
  convFacts,
  cloudBadge,
  linkedVaults,
  teamTarget,
  newMessageEntries,
  REPLY_HEADER,
  transcriptReplies,
  sendNote,
  sendPlan,
  shortenTaskText,
  taskButtons,
  teamBadgeRecord,
  refusalText,
  rowLine,
  toastReason,
  type BusMessage,
  type Item,
  type Recipient,
  type Target,
} from "../../../src/features/bus/logic";

const T0 = Date.parse("2025-03-01T10:00:00Z");

function msg(o: Partial<BusMessage>): BusMessage {
  return {
    id: "m",
    from: "a",
    to: null,
    category: "info",
    message: "hi",
    timestamp: new Date(T0).toISOString(),
    from_session: null,
    to_session: null,
    read_by: [],
    thread: null,
    remote: false,
    remote_address: null,
    task_action: null,
    ...o,
  };
}

const ctx = {
  agents: [
    { agent_id: "a", alive: true, session: "s-a" },
    { agent_id: "b", alive: false, session: "s-b", display_name: "Bee" },
  ],
  session: (id: string) => (id === "s-a" ? { id, name: "Alpha" } : null),
};

function rec(o: Partial<Recipient>): Recipient {
  return {
    key: "k",
    name: "n",
    label: "n",
    agentId: "ag",
    host: "",
    folder: null,
    project: null,
    root: "/p",
    running: true,
    ended: false,
    reason: null,
    ...o,
  };
}

describe("message items", () => {
  it("names senders, keys conversations and keeps task buttons of task senders only", () => {
    const i = busItem(msg({ from: "a", to: "b", read_by: ["a", "b", "b"] }), ctx);
    expect(i).toMatchObject({ from: "Alpha", fromRaw: "a", to: "Bee", readers: ["Bee"], conv: "dm:Alpha::Bee" });
    // The sender links to its session only while the interface knows it.
    expect(i.fromSession).toBe("s-a");
    expect(busItem(msg({ from: "b" }), ctx).fromSession).toBeNull();
    expect(busItem(msg({ from: "b", from_session: "s-a" }), ctx).fromSession).toBe("s-a");
    // An agent shown by its own name is marked ended when its record is not alive.
    expect(busItem(msg({ from: "b" }), ctx).fromEnded).toBe(true);
    expect(busItem(msg({ from: "a" }), ctx).fromEnded).toBeUndefined();
    expect(busItem(msg({ from: "b", from_session: "s-a" }), ctx).fromEnded).toBeUndefined();
    // A worker on another computer goes by its presence name and counts as live.
    const team = { ...ctx, workers: [{ worker_id: "w-9", display_name: "Ana on laptop" }] };
    expect(busItem(msg({ from: "w-9" }), team).from).toBe("Ana on laptop");
    expect(busItem(msg({ from: "w-9" }), team).fromEnded).toBeUndefined();
    expect(busItem(msg({ from: "w-9" }), ctx).from).toBe("w-9");
    expect(busItem(msg({ from: "cloud-person", to: "a" }), ctx).from).toBe("You");
    expect(busItem(msg({ remote_address: "#t/v", remote: true }), ctx).conv).toBe("cloud:#t/v");
    expect(busItem(msg({ thread: "needs-you" }), ctx).conv).toBe("needs-you");
    expect(busItem(msg({}), ctx).conv).toBe("broadcast");
    const action = { task: 7, actions: ["decline", "show", "x"] };
    expect(taskButtons("local-tasks", action)).toEqual({ task: 7, actions: ["show", "decline"], kind: "local", project: null });
    expect(taskButtons("cloud", action, "/p")).toEqual({ task: 7, actions: ["show", "decline"], kind: "cloud", project: "/p" });
    expect(taskButtons("a", action)).toBeNull();
    expect(taskButtons("cloud", { task: 1.5, actions: ["show"] })).toBeNull();
    expect(shortenTaskText("cloud", "Ondrel Cloud task #12 is ready: read it with ctx_tasks action=show number=12 now")).toBe(
      "Task #12 is ready.",
    );
    expect(shortenTaskText("a", "x: read it with ctx_tasks action=show number=1")).toBe("x: read it with ctx_tasks action=show number=1");
    const inside = "Task #5 is ready: read it with ctx_tasks action=show number=5\nPlease look today";
    expect(shortenTaskText("cloud", inside)).toBe(inside);
  });

  it("shows one text to three sessions once, in To everyone", () => {
    const items = ["b", "c", "d"].map((to, n) =>
      busItem(msg({ id: `m${n}`, from: "a", to, message: "Please rebase.", timestamp: new Date(T0 + n * 60_000).toISOString() }), ctx),
    );
    const built = buildItems(items, []);
    expect(built).toHaveLength(1);
    expect(built[0]).toMatchObject({ conv: "broadcast", to: null, fanout: ["d", "c", "Bee"] });
    // Two recipients, or a gap of more than 20 minutes, stay apart.
    const far = items.map((i, n) => ({ ...i, t: T0 + n * 21 * 60_000 }));
    expect(buildItems(far, [])).toHaveLength(3);
  });

  it("shows a direct message the bus also carried once", () => {
    const bus = busItem(msg({ id: "b1", from: "a", to: "b", message: "Done with the parser." }), ctx);
    const same = { id: "d1", from: "Alpha", to: "Bee", text: "  Done with the parser.  ", t: T0 + 90_000 };
    const other = { id: "d2", from: "Alpha", to: "Bee", text: "Another thing", t: T0 };
    const late = { ...same, id: "d3", t: T0 + 5 * 60_000 };
    expect(
      buildItems([bus], [same, other, late])
        .map((i) => i.id)
        .sort(),
    ).toEqual(["b1", "d2", "d3"]);
  });

  it("counts unread and searches conversations", () => {
    const items: Item[] = buildItems(
      [
        busItem(msg({ id: "x", from: "a", to: "b", timestamp: new Date(T0 + 1000).toISOString() }), ctx),
        busItem(msg({ id: "y", from: "cloud-person", to: "a", timestamp: new Date(T0 + 2000).toISOString() }), ctx),
      ],
      [],
    );
    const convs = conversations(items, T0, new Set());
    expect(convs.map((c) => [c.title, c.unread])).toEqual([
      ["Alpha · You", 0],
      ["Alpha · Bee", 1],
    ]);
    expect(conversations(items, T0, new Set(["x"]))[1]!.unread).toBe(0);
    expect(matchesConversation(convs[1]!, "bee")).toBe(true);
    expect(matchesConversation(convs[1]!, "zebra")).toBe(false);
  });
});

describe("host notes", () => {
  it("words failures, degraded reads and lost links", () => {
    const failed = hostNote("rig", "rig", { ok: false, error: "error: unrecognized subcommand 'presence'" })!;
    expect(failed.tone).toBe("error");
    expect(failed.toast).toBe("Your computer rig (over SSH): messages are not coming in. Ondrel there is too old for this app.");
    expect(hostNote("rig", "rig", { ok: false, error: "offline: rig is not reachable" })).toBeUndefined();
    expect(hostNote("rig", "rig", { ok: false, error: "\n  offline:   lost" })).toBeUndefined();
    expect(hostNote("rig", "rig", { ok: true })).toBeNull();
    const d = hostNote("rig", "rig", { ok: true, degraded: { reason: "no --all", roots: 1, failed: [{ root: "/a", error: "locked" }] } })!;
    expect(d.body).toBe(
      "Ondrel on rig refused the every-project read: no --all\nReading 1 project folder there one by one instead.\nNot readable: /a (locked)",
    );
    expect(toastReason("Permission denied (publickey)")).toBe("The SSH sign-in to it failed");
    expect(toastReason("ssh: connect: Connection refused")).toBe("Ondrel there did not answer");
    expect(hostRoots([" /a/ ", "/a", "rel", "~/b", ""])).toEqual(["/a", "~/b"]);
  });

  it("takes each host's folders there from projects and live sessions", () => {
    const projects = [
      { root: "/home/me/app", runsOn: "box", remoteRoot: "~/src/app" },
      { root: "/srv/lib", host: "rig" },
      { root: "/home/me/web", runsOn: "edge" },
      { root: "/home/me/here" },
      { root: "/x", host: "local" },
    ];
    const sessions = [
      { host: "box", cwd: "/home/me/app/sub", rcwd: "~/src/app/sub", live: true },
      { host: "rig", cwd: "/srv/lib/b", live: true },
      { host: "rig", cwd: "/srv/old", live: false },
      { host: "gone", cwd: "/g", live: false },
      { cwd: "/home/me/here", live: true },
    ];
    expect([...hostFolders(projects, sessions)]).toEqual([
      ["box", ["~/src/app", "~/src/app/sub"]],
      ["rig", ["/srv/lib", "/srv/lib/b"]],
      ["edge", []],
      ["gone", []],
    ]);
  });
});

describe("send plan", () => {
  it("groups a project's sessions by host and folder", () => {
    const list = [
      rec({ key: "1", name: "one", label: "one", agentId: "a1", project: "/p", root: "/p/x" }),
      rec({ key: "2", name: "two", label: "two", agentId: "a1", project: "/p", root: "/p/y" }),
      rec({ key: "3", name: "three", label: "three", agentId: "h1", host: "rig", project: "/p", root: "~/p" }),
      rec({ key: "4", name: "four", label: "four", agentId: "h2", host: "alt", project: "/p", root: "/srv/p" }),
      rec({ key: "5", name: "five", label: "five", agentId: "a5", project: "/p", reason: "five needs you. Answer it first, then write." }),
    ];
    const plan = sendPlan({ kind: "project", root: "/p", name: "P" }, list);
    expect(plan.posts).toEqual([
      { host: null, to: ["a1"], projectRoot: "/p/x", labels: ["one"] },
      { host: "rig", to: ["h1"], projectRoot: "~/p", labels: ["three"] },
      { host: "alt", to: ["h2"], projectRoot: "/srv/p", labels: ["four"] },
    ]);
    expect(plan.thread).toBe("project:/p");
    expect(plan.skipped).toEqual([{ label: "five", reason: "five needs you. Answer it first, then write." }]);
    const two = sendPlan({ kind: "project", root: "/p", name: "P" }, [
      list[0]!,
      rec({ key: "6", name: "six", label: "six", agentId: "a6", project: "/p", root: "/p/z" }),
    ]);
    expect(two.posts).toEqual([{ host: null, to: ["a1", "a6"], projectRoot: null, labels: ["one", "six"] }]);
    expect(sendPlan({ kind: "folder", id: "f", name: "F" }, []).error).toBe("F has no sessions.");
    expect(sendPlan({ kind: "folder", id: "f", name: "F" }, [rec({ folder: "f", ended: true })]).error).toBe("No session in F is running.");
    expect(sendPlan({ kind: "session", to: "ghost" }, list).error).toBe("ghost is not a running session here.");
    expect(sendPlan({ kind: "session", to: "one" }, list)).toMatchObject({ conv: "dm:You::one", thread: null });
    expect(sendPlan({ kind: "thread", conv: "dm:one::two", to: "one" }, list).thread).toBe("dm:one::two");
  });

  it("writes the note after a send", () => {
    expect(sendNote(["one"], [{ labels: ["two"], error: "Queue full." }], [])).toBe("Not sent to two: Queue full. Sent to one.");
    expect(
      sendNote(
        [],
        [
          { labels: ["two"], error: "x" },
          { labels: ["three"], error: "x" },
        ],
        [],
      ),
    ).toBe("Not sent: x");
    expect(sendNote(["one"], [], [{ label: "five", reason: "five has ended." }])).toBe("Not delivered to five (five has ended.)");
    expect(sendNote(["one"], [], [])).toBeNull();
  });

  it("chooses the default target and lists the To chooser", () => {
    const items = buildItems([busItem(msg({ id: "z", from: "a", to: "cloud-person" }), ctx)], []);
    expect(defaultTarget("dm:Alpha::You", undefined, items, { folder: () => null, project: () => null })).toEqual({
      kind: "thread",
      conv: "dm:Alpha::You",
      to: "Alpha",
    });
    expect(defaultTarget("all", undefined, items, { folder: () => null, project: () => null })).toBeNull();
    const entries = chooserEntries(
      "dm:Alpha::You",
      null,
      [rec({ name: "Alpha", label: "Alpha", reason: "Alpha needs you. Answer it first, then write.", project: "/p" })],
      [{ root: "/p", name: "P" }],
      [],
    );
    expect(entries.map((e) => [e.label, e.note ?? "", !!e.disabled])).toEqual([
      ["Reply in this thread", "", false],
      ["Alpha", "Alpha needs you. Answer it first, then write.", true],
      ["", "", false],
      ["A session", "", false],
      ["Alpha", "Alpha needs you. Answer it first, then write.", true],
      ["Every session of a project", "", false],
      ["P", "0 of 1 can take it now", true],
    ]);
    expect(entries[1]!.icon).toBe("reply");
    expect(entries[2]!.separator).toBe(true);
    // The headings hint at the current target of their kind.
    const rs = [rec({ name: "Alpha", label: "Alpha", project: "/p" })];
    const hints = (t: Target) =>
      chooserEntries("all", t, rs, [{ root: "/p", name: "P" }], [])
        .filter((e) => e.heading)
        .map((e) => e.hint ?? "");
    expect(hints({ kind: "session", to: "Alpha" })).toEqual(["Alpha", ""]);
    expect(hints({ kind: "project", root: "/p", name: "P" })).toEqual(["", "P"]);
  });

  it("offers only running sessions under A session", () => {
    const off = rec({ name: "Off", label: "Off", running: false, project: "/p", reason: "Off is not running." });
    const gone = rec({ name: "Gone", label: "Gone", ended: true, project: "/p", reason: "Gone has ended." });
    const session = (rs: Recipient[]) =>
      chooserEntries("all", null, rs, [{ root: "/p", name: "P" }], [])
        .slice(0, -2)
        .map((e) => [e.label, e.note ?? "", !!e.disabled]);
    expect(session([off, gone])).toEqual([["A session", "No session is running", true]]);
    expect(session([off, rec({ name: "On", label: "On", project: "/p" })])).toEqual([
      ["A session", "", false],
      ["On", "", false],
    ]);
  });

  it("titles a folder's or a project's conversation by its name, else by its members", () => {
    const names = { folder: (id: string) => (id === "f1" ? "api" : null), project: (root: string) => (root === "/p" ? "Pay" : null) };
    expect(convTitle("folder:f1", ["You", "w1"], names)).toBe("api");
    expect(convTitle("project:/p", ["You", "w1"], names)).toBe("Pay");
    expect(convTitle("folder:gone", ["You", "w1"], names)).toBe("You · w1");
  });

  it("words team send failures", () => {
    expect(refusalText({ ok: false, code: "signature_required" })).toBe("Update Ondrel on this computer to send team messages.");
    expect(refusalText({ ok: false, error: "x [ondrel gateway: content withheld by policy] y" })).toMatch(
      /^Ondrel on that computer held the message back/,
    );
    expect(refusalText({ ok: false })).toBe("Ondrel did not take the message.");
  });
});

describe("new message menu", () => {
  it("lists folders with their running counts, then sessions, each disabled when nobody can take it", () => {
    const rs = [
      rec({ key: "1", name: "Ann", label: "Ann", folder: "f1" }),
      rec({ key: "2", name: "Bob", label: "Bob", folder: "f2", reason: "Bob needs you. Answer it first, then write." }),
      rec({ key: "3", name: "Cy", label: "Cy", folder: "f2", ended: true, reason: "Cy has ended." }),
      rec({ key: "4", name: "Di", label: "Di", folder: "f3", running: false, reason: "Di is not running." }),
    ];
    const e = newMessageEntries(rs, [
      { id: "f1", name: "Build", project: "app" },
      { id: "f2", name: "Docs", project: null },
      { id: "f3", name: "Empty", project: "app" },
    ]);
    expect(e.map((x) => [x.id, x.note ?? null, x.hint ?? null, !!x.disabled])).toEqual([
      ["folder:f1", "app", "1 running", false],
      ["folder:f2", null, "1 running", true],
      ["folder:f3", "app", "none running", true],
      ["sep", null, null, false],
      ["dm:Ann::You", null, null, false],
      ["dm:Bob::You", null, null, true],
      ["dm:Cy::You", null, null, true],
      ["dm:Di::You", null, null, true],
    ]);
    expect(newMessageEntries([], [])).toEqual([{ id: "none", label: "No session is running", disabled: true }]);
  });
});

describe("replies from transcripts", () => {
  const at = (s: number) => new Date(T0 + s * 1000).toISOString();
  const mine = (id: string, text: string, s: number, conv = "dm:Ann::You"): Item => ({
    id,
    kind: "bus",
    from: "You",
    to: "Ann",
    fromSession: null,
    readers: [],
    category: "info",
    text,
    t: T0 + s * 1000,
    conv,
    remote: null,
    machine: null,
    task: null,
  });
  const asked = (text: string, s: number) => ({ kind: "user", text: `${REPLY_HEADER}\n\n${text}`, ts: at(s) });
  const said = (text: string, s: number) => ({ kind: "assistant", text, ts: at(s) });

  it("answers the matching message, in its conversation, never before it", () => {
    const items = [mine("m1", "Status?", 0), mine("m2", "Rebase please", 100, "folder:f1")];
    const r = transcriptReplies(
      "Ann",
      [asked("Status?", 5), said("All green.", 9), asked("Rebase please", 99), said("Done.", 50)],
      items,
      "s-ann",
    );
    expect(r.map((i) => [i.from, i.fromSession, i.to, i.conv, i.text, i.t - T0])).toEqual([
      ["Ann", "s-ann", "You", "dm:Ann::You", "All green.", 9000],
      ["Ann", "s-ann", "You", "folder:f1", "Done.", 100_001],
    ]);
  });

  it.each([
    ["no assistant turn follows", [asked("Status?", 5)]],
    ["another user turn follows", [asked("Status?", 5), { kind: "user", text: "hi", ts: at(6) }]],
    ["the turn lacks the header", [{ kind: "user", text: "Status?", ts: at(5) }, said("ok", 6)]],
    ["the message was sent over a minute after the turn", [asked("Status?", -61), said("ok", -60)]],
    ["the text differs", [asked("Status now?", 5), said("ok", 6)]],
  ])("gives nothing when %s", (_why, turns) => {
    expect(transcriptReplies("Ann", turns, [mine("m1", "Status?", 0)])).toEqual([]);
  });

  it("does not repeat what the session already said there", () => {
    const items = [mine("m1", "Status?", 0), { ...mine("b1", "All green.", 10), from: "Ann", to: "You" }];
    expect(transcriptReplies("Ann", [asked("Status?", 5), said("All green.", 9)], items)).toEqual([]);
    expect(
      transcriptReplies("Ann", [asked("Status?", 5), said("ok", 9), asked("Status?", 20), said("ok", 21)], [mine("m1", "Status?", 0)]),
    ).toHaveLength(1);
  });
});

describe("team channels", () => {
  const ps = [
    { root: "/a", name: "a", host: null },
    { root: "/b", name: "b", host: "rig", folder: "/srv/b" },
    { root: "/c", name: "c", host: null },
    { root: "/d", name: "d", host: null },
  ];
  const st: Record<string, unknown> = {
    "/a": { account: "other", project: { vault: "acme/api" } },
    "/b": { account: "me", project: { vault: "acme/api" } },
    "/c": { account: "me", project: { vault: "-bad/x" } },
    "/d": { account: "other", project: { vault: "acme/web" } },
  };
  const vs = linkedVaults(
    ps,
    (p) => st[p.root] as never,
    (acc) => acc === "me",
  );

  it("links a vault to the first project of this account and tells why others cannot send", () => {
    expect(vs).toEqual([
      { address: "#acme/api", root: "/b", folder: "/srv/b", host: "rig", foreign: false },
      { address: "#acme/web", root: "/d", folder: "/d", host: null, foreign: true },
    ]);
    expect(teamTarget("cloud:#acme/api", vs)).toEqual({ vault: vs[0] });
    expect(teamTarget("cloud:#acme/web", vs)).toEqual({
      disabled: "This channel belongs to another account. Sign in to that account to write here.",
    });
    expect(teamTarget("cloud:#acme/none", vs)).toEqual({
      disabled: "No project here is linked to this vault, so no computer can send to it.",
    });
  });

  it.each([
    [null, 0, "Cloud state unknown", "This Ondrel does not say whether the message leaves this computer."],
    [
      { state: "queued", reason: "awaiting_cloud" },
      119_000,
      "Waiting for your team",
      "Waiting: your team has not received it yet. It is kept on this computer until then.",
    ],
    [
      { state: "queued", reason: "awaiting_cloud" },
      120_000,
      "Not delivered yet",
      "Your team has not received this message yet. It is kept on this computer and goes out once your team can receive it.",
    ],
    [{ state: "queued", reason: null }, 0, "Sent to your team", "Queued for the team's vault bus."],
    [{ state: "withheld", reason: "policy" }, 0, "Withheld", "Withheld: policy"],
    [
      { state: "local", reason: "not_enrolled" },
      0,
      "Stays on this computer",
      "Stays on this computer: this computer is not enrolled in your team",
    ],
    [{ state: "local", reason: null }, 0, "Stays on this computer", "Stays on this computer"],
    [{ state: "withheld", reason: "constructor" }, 0, "Withheld", "Withheld: constructor"],
    [{ state: "local", reason: "toString" }, 0, "Stays on this computer", "Stays on this computer: toString"],
  ])("badges %j after %i ms", (cloud, age, label, title) => {
    expect(cloudBadge(cloud, T0, T0 + age)).toMatchObject({ label, title });
  });

  it.each([
    ["the person's own post", { id: "p1", from: "You", conv: "cloud:#acme/api" }, "own"],
    ["the Orchestrator's post", { id: "p1", from: "Orchestrator", conv: "cloud:#acme/api" }, undefined],
    ["a teammate's message", { id: "x", from: "ada", conv: "cloud:#acme/api" }, undefined],
    ["the person's post id outside a team conversation", { id: "p1", from: "You", conv: "dm:You::a" }, undefined],
    ["someone else's message under the person's id", { id: "p1", from: "ada", conv: "cloud:#acme/api" }, undefined],
  ])("the badge of %s", (_, item, expected) => {
    expect(teamBadgeRecord(item, new Map([["p1", "own"]]))).toBe(expected);
  });
});

describe("conversation facts", () => {
  const rs = [
    { ...rec({ key: "1", name: "Ann", folder: "f1", project: "/p" }), role: "lead" },
    rec({ key: "2", name: "Bob", folder: "f1", project: "/p", reason: "Bob needs you. Answer it first, then write." }),
    rec({ key: "3", name: "Cy", folder: "f1", ended: true, reason: "Cy has ended." }),
    rec({ key: "4", name: "Dee", reason: "Dee is not running." }),
    rec({ key: "5", name: "Eve", project: "/q" }),
  ];
  const vs = [
    { address: "#t/a", root: "/p", folder: "/p", host: "rig", foreign: false },
    { address: "#t/b", root: "/q", folder: "/q", host: null, foreign: true },
  ];
  it.each([
    ["folder:f1", 0, ["2 sessions", "1 can take a message now"]],
    ["project:/q", 0, ["1 sessions", "1 can take a message now"]],
    ["project:/none", 0, ["0 sessions", "None can take a message now"]],
    ["dm:Ann::You", 1, ["Ann: lead", "1 message"]],
    ["dm:Dee::Eve", 3, ["Dee: not running", "Eve: in Ondrel", "3 messages"]],
    ["dm:Cy::You", 2, ["Cy: not running", "2 messages"]],
    ["cloud:#t/a", 0, ["Team channel", "Sent from rig"]],
    ["cloud:#t/b", 0, ["Team channel", "Belongs to another account"]],
    ["cloud:#t/c", 0, ["Team channel", "No project here is linked to it"]],
    ["schema-talk", 4, ["4 messages"]],
  ])("%s", (conv, count, facts) => {
    expect(convFacts(conv, count, rs, vs)).toEqual(facts);
  });
});

describe("message text", () => {
  it.each([
    ["Ann -> Bob, Cy: Please rebase.", "Please rebase."],
    ["Ann → Bob: ok", "ok"],
    ["Note: a -> b is fine", "Note: a -> b is fine"],
    ["plain", "plain"],
  ])("shows %j as %j", (raw, shown) => expect(shownText(raw)).toBe(shown));

  it.each([
    ["Docs-writer-7f2a", "Docs-writer-7f2a: **Done** with the guide\nmore", "7f2a: Done with the guide"],
    ["You", "\n## Please rebase", "You: Please rebase"],
    ["The reviewer of the payment flow", "ok", "The reviewer of the…: ok"],
    ["worker", "x".repeat(95), `worker: ${"x".repeat(89)}…`],
  ])("a list row names %j by its short name", (from, text, line) => {
    const item: Item = {
      id: "m",
      kind: "bus",
      from,
      to: null,
      fromSession: null,
      readers: [],
      category: "info",
      text,
      t: T0,
      conv: "broadcast",
      remote: null,
      machine: null,
      task: null,
    };
    expect(rowLine(item)).toBe(line);
  });

  it("folds texts over 800 characters or 12 lines", () => {
    expect([isLong("x".repeat(800)), isLong("x".repeat(801)), isLong("a\n".repeat(11) + "a"), isLong("a\n".repeat(12) + "a")]).toEqual([
      false,
      true,
      false,
      true,
    ]);
  });
});

describe("the receiver of a direct message", () => {
  const recent = [{ id: "Conv-1", cwd: "/home/p/garden", name: "Fix the gate" }];
  const project = (cwd: string) => (cwd === "/home/p/garden" ? "Garden" : "");
  it("names the live session, else the recent conversation, else a plain agent session", () => {
    const on = (live: boolean, claudeSessionId = "conv-1") => [{ claudeSessionId, name: "Gate work", live }];
    const cases: Array<[string, string, ReturnType<typeof on>, Record<string, string>, typeof recent, string]> = [
      ["a live session on it", "conv-1", on(true), {}, recent, "Gate work"],
      ["an ended session on it, recent", "Conv-1", on(false), {}, recent, "Fix the gate (Garden)"],
      ["an ended session on it, not recent", "conv-1", on(false), { "conv-1": "My gate" }, [], "Agent session"],
      ["a live session on another conversation", "conv-1", on(true, "conv-9"), {}, [], "Agent session"],
      ["recent, with the person's name", "conv-1", [], { "CONV-1": "My gate" }, recent, "My gate"],
      ["recent, with a blank name", "conv-1", [], { "conv-1": "  " }, recent, "Fix the gate (Garden)"],
      ["recent, without a project", "conv-1", [], {}, [{ ...recent[0], cwd: "" }], "Fix the gate"],
      ["named by the person but not recent", "conv-2", [], { "conv-2": "Old gate" }, recent, "Agent session"],
    ];
    for (const [what, to, sessions, names, rec, want] of cases) expect(directReceiver(to, sessions, names, rec, project), what).toBe(want);
  });
});
