// "Share…": the identity step, the confirmation, the account read again,
// the project id given only when needed, then the share run, which for a
// share that waits for the person's yes is its consent page.
import { describe, expect, it } from "vitest";
import { accountEpoch, observeStatus, resetAccountScopeForTests } from "../../../src/features/account_scope/scope";
import {
  confirmDialog,
  consentKey,
  noRepositoryDialog,
  runningDialog,
  saidShared,
  shareFlow,
  shareOffered,
  type ShareDeps,
  type ShareDialog,
} from "../../../src/features/stop_sharing/share_flow";

// A status as the cloud answered it: the flow sees its summary, the account
// scope its account.
type Status = NonNullable<ReturnType<ShareDeps["status"]>> & { account: string; available?: boolean; code?: string };
const TEAM: Status = { ok: true, connected: true, account: "i=1;o=2", team: "Acme" };

function rig(o: {
  picks: Array<string | null>;
  recognised?: boolean | "throw";
  before?: Status | null;
  after?: Status;
  // What the forced read observed, when it is not the status it left.
  seen?: Status;
  giveId?: string;
  running?: boolean;
  waiting?: string;
}) {
  const asked: ShareDialog[] = [];
  const log: string[] = [];
  let status: Status | null = o.before === undefined ? TEAM : o.before;
  resetAccountScopeForTests();
  if (status) observeStatus(status);
  const d: ShareDeps = {
    ask: async (dlg) => {
      asked.push(dlg);
      return o.picks.shift() ?? null;
    },
    identity: async () => {
      if (o.recognised === "throw") throw new Error("no job");
      return o.recognised ?? true;
    },
    giveId: async (root) => {
      log.push(`give ${root}`);
      if (o.giveId) throw new Error(o.giveId);
      return null;
    },
    refreshStatus: async () => {
      if (o.seen) observeStatus(o.seen);
      if (o.after !== undefined) observeStatus((status = o.after));
    },
    status: () => status,
    epoch: accountEpoch,
    running: () => o.running ?? false,
    stopRun: (root) => log.push(`stop ${root}`),
    startRun: (p) => log.push(`run ${p.root}`),
    waitingKey: () => o.waiting ?? null,
    startConsent: (p, key) => log.push(`consent ${p.root} ${key}`),
    askOrchestrator: (t) => log.push(`ask ${t}`),
    error: (t) => log.push(`error ${t}`),
  };
  return { d, asked, log };
}

const P = { root: "/home/ada/work/app/", name: "App" };

describe("sharing a project", () => {
  it("a recognised folder is confirmed and shared without a project id", async () => {
    const r = rig({ picks: ["share"] });
    expect(await shareFlow(P, r.d)).toBe("started");
    expect(r.asked.map((a) => a.title)).toEqual(["Share “app” with Acme?"]);
    expect(r.asked[0]!.lines[1]).toBe(
      "Acme also sees which of your agents work here, what they are doing and the tasks they take on. Your code stays in your repository.",
    );
    expect(r.log).toEqual(["run /home/ada/work/app/"]);
  });

  it("a folder without an identity is asked about first, then given its id", async () => {
    const r = rig({ picks: ["share", "share"], recognised: false });
    expect(await shareFlow(P, r.d)).toBe("started");
    expect(r.asked.map((a) => a.title)).toEqual(["Share “app” without an online repository?", "Share “app” with Acme?"]);
    expect(r.log).toEqual(["give /home/ada/work/app/", "run /home/ada/work/app/"]);
  });

  it("a failed identity check counts as recognised", async () => {
    const r = rig({ picks: ["share"], recognised: "throw" });
    expect(await shareFlow(P, r.d)).toBe("started");
    expect(r.log).toEqual(["run /home/ada/work/app/"]);
  });

  it("asking the Orchestrator puts the folder into her draft and ends the flow", async () => {
    const r = rig({ picks: ["ask"], recognised: false });
    expect(await shareFlow(P, r.d)).toBe("asked");
    expect(r.log).toEqual([
      "ask Put the folder /home/ada/work/app/ into a git repository with an online remote named origin, so I can share it with my team. Ask me where it should live first (for example GitHub or GitLab).",
    ]);
  });

  const ANOTHER = "This computer is now signed in to another account. Check the project, then share it again.";
  const OUT: Status = { ok: true, connected: false, available: true, account: "", team: "" };
  it.each([
    ["another account now", { after: { ok: true, connected: true, account: "i=9;o=2", team: "Other" } }, ANOTHER],
    [
      "the status cannot be read",
      { after: { ok: false, connected: false, account: "", team: "" } },
      "Couldn't reach your account to check it. Try again later.",
    ],
    ["signed out", { after: OUT }, "This computer is signed out. Sign in, then share the project again."],
    ["signed in since the dialog opened signed out", { before: OUT, after: TEAM }, ANOTHER],
    [
      "the read ended as the account changed under it",
      {
        seen: { ok: true, connected: true, account: "i=9", team: "" },
        after: { ok: false, connected: false, account: "", code: "account_changed", team: "" },
      },
      ANOTHER,
    ],
  ] as const)("after the confirmation, %s: nothing runs", async (_, o, text) => {
    const r = rig({ picks: ["share", "share"], recognised: false, ...o });
    expect(await shareFlow(P, r.d)).toBe("refused");
    expect(r.log).toEqual([`error ${text}`]);
  });

  it("the same account that shows one more piece now is still the same account", async () => {
    const r = rig({ picks: ["share"], after: { ...TEAM, account: "i=1;o=2;s=acme" } });
    expect(await shareFlow(P, r.d)).toBe("started");
  });

  it.each([
    ["inside", "“app” was not shared: it lies inside another project folder. Share that folder instead."],
    [
      "write: read-only file system",
      "“app” was not shared: the app could not save the project id in the folder. Check that you may write to it, then choose Share again.",
    ],
  ])("a refused id (%s) is said and nothing runs", async (word, text) => {
    const r = rig({ picks: ["share", "share"], recognised: false, giveId: word });
    expect(await shareFlow(P, r.d)).toBe("refused");
    expect(r.log).toEqual(["give /home/ada/work/app/", `error ${text}`]);
  });

  it("a share that still runs is offered to stop, and only stopped on Stop", async () => {
    const keep = rig({ picks: ["wait"], running: true });
    expect(await shareFlow(P, keep.d)).toBe("running");
    expect(keep.asked[0]).toMatchObject({ title: "Sharing “app”", lines: ["The share of this project is still going on."] });
    expect(keep.log).toEqual([]);
    const stop = rig({ picks: ["stop"], running: true });
    expect(await shareFlow(P, stop.d)).toBe("stopped");
    expect(stop.log).toEqual(["stop /home/ada/work/app/"]);
  });

  it("a share waiting for the person's yes goes through the same steps, then runs as its consent page", async () => {
    const r = rig({ picks: ["share", "share"], recognised: false, waiting: "cns_abcdefgh234567qr" });
    expect(await shareFlow(P, r.d)).toBe("consent");
    expect(r.asked.map((a) => a.title)).toEqual(["Share “app” without an online repository?", "Share “app” with Acme?"]);
    expect(r.log).toEqual(["give /home/ada/work/app/", "consent /home/ada/work/app/ cns_abcdefgh234567qr"]);
    // Not now, or an account that changed meanwhile, opens nothing.
    expect(await shareFlow(P, rig({ picks: [null], waiting: "cns_abcdefgh234567qr" }).d)).toBe("cancelled");
    const moved = rig({ picks: ["share"], waiting: "cns_abcdefgh234567qr", after: { ...TEAM, account: "i=7" } });
    expect(await shareFlow(P, moved.d)).toBe("refused");
    expect(moved.log).toEqual(["error This computer is now signed in to another account. Check the project, then share it again."]);
    // A consent page still open counts as the folder's share going on.
    const open = rig({ picks: ["wait"], running: true, waiting: "cns_abcdefgh234567qr" });
    expect(await shareFlow(P, open.d)).toBe("running");
    expect(open.log).toEqual([]);
  });

  it.each([
    ["running share", runningDialog("app"), "wait"],
    ["no repository", noRepositoryDialog("app"), "share"],
    ["confirmation", confirmDialog("app", "Acme"), "share"],
  ])("the %s dialog's default takes the focus, so Enter chooses it", (_, dlg, id) => {
    expect(dlg.actions.find((a) => a.primary)?.id).toBe(id);
    expect(dlg.actions.filter((a) => a.focus).map((a) => a.id)).toEqual([id]);
  });

  it.each([
    ["waiting for your yes (cns_abcdefgh234567qr)", "cns_abcdefgh234567qr"],
    ["cns_abcdefgh234567qr", "cns_abcdefgh234567qr"],
    ["waiting for your yes: ondrel cloud consent cns_zzzzzzzzzzzzzzzz.", "cns_zzzzzzzzzzzzzzzz"],
    ["waiting for your yes", null],
    // Upper case, 0/1/8/9, a longer run or another prefix is no key.
    ["waiting (cns_ABCDEFGH234567QR)", null],
    ["waiting (cns_abcdefgh23456789)", null],
    ["waiting (cns_abcdefgh234567qrs)", null],
    ["waiting (xcns_abcdefgh234567qr)", null],
    [null, null],
  ])("the consent key of %j is %j", (note, key) => {
    expect(consentKey(note)).toBe(key);
  });

  it.each([
    ["Shared. acme/web now syncs with its vault.", true],
    ["acme/web now syncs\nwith its vault", true],
    ["Sharing cancelled. Nothing changed.", false],
    ["", false],
    ["resyncs without asking", false],
  ])("a run that printed %j shared the project: %s", (output, shared) => {
    expect(saidShared(output)).toBe(shared);
  });

  it("Not now ends it at either question", async () => {
    expect(await shareFlow(P, rig({ picks: [null], recognised: false }).d)).toBe("cancelled");
    expect(await shareFlow(P, rig({ picks: [null] }).d)).toBe("cancelled");
  });
});

describe("where Share is offered", () => {
  const on = { ok: true, connected: true };
  it.each([
    ["a folder here that is not shared", null, on, { ok: true, project: { shared: false } }, true],
    ["one shared under another account", null, on, { ok: true, project: { shared: false, foreign: "other/app" } }, true],
    ["one shared with this account", null, on, { ok: true, project: { shared: true } }, false],
    ["one whose status is not read yet", null, on, null, false],
    ["one on a host", "rig", on, { ok: true, project: { shared: false } }, false],
    ["any, while this computer is signed out", null, { ok: true, connected: false }, { ok: true, project: {} }, false],
  ])("%s", (_what, host, computer, status, want) => {
    expect(shareOffered({ host }, computer, status)).toBe(want);
  });
});
