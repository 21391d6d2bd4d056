import { describe, expect, it } from "vitest";
import {
  afterAnswer,
  bringButton,
  bringStep,
  driftTooltip,
  freshPace,
  hostOwner,
  mayRead,
  sentence,
  stepLine,
  syncTargets,
  targetMovedHere,
  tickRead,
  vaultBanner,
  type Drift,
  type ProjectRecord,
  type SyncState,
  type Vault,
} from "../../../src/features/host_sync/logic";

const hosts = [{ alias: "box", label: "Box" }, { alias: "tiny" }];

describe("host sync targets and rows", () => {
  it("takes projects with a host folder on a registered host, their own host first", () => {
    const t = syncTargets(
      [
        { root: "/p/a", runsOn: "tiny", remoteRoot: "~/src/a" },
        { root: "/p/b", remoteRoot: "~/src/b" }, // the default host
        { root: "/p/c", runsOn: "gone", remoteRoot: "~/src/c" }, // not registered
        { root: "/p/d", runsOn: "box" }, // no host folder
        { root: "/p/e", runsOn: "local", remoteRoot: "~/src/e" },
      ],
      hosts,
      "box",
    );
    expect(t).toEqual([
      { alias: "tiny", label: "tiny", root: "/p/a", remote_root: "~/src/a" },
      { alias: "box", label: "Box", root: "/p/b", remote_root: "~/src/b" },
    ]);
    expect(syncTargets([{ root: "/p/b", remoteRoot: "~/src/b" }], hosts, "local")).toEqual([]);
  });

  it("sees a target whose project runs on this computer now", () => {
    const before = syncTargets([{ root: "/p/b", remoteRoot: "~/src/b" }], hosts, "box");
    const cases: Array<[ProjectRecord[], string | null, boolean]> = [
      [[{ root: "/p/b", remoteRoot: "~/src/b" }], "local", true], // the default became this computer
      [[{ root: "/p/b", remoteRoot: "~/src/b" }], null, true],
      [[{ root: "/p/b", runsOn: "local", remoteRoot: "~/src/b" }], "box", true],
      [[{ root: "/p/b", remoteRoot: "~/src/b" }], "tiny", false], // another host
      [[{ root: "/p/b", runsOn: "box", remoteRoot: "~/src/b" }], "local", false], // its own host
      [[], "local", false], // the project is gone
    ];
    for (const [projects, def, here] of cases)
      expect([projects, def, targetMovedHere(before, projects, def)]).toEqual([projects, def, here]);
  });

  const d = (o: Partial<Drift>): Drift => ({
    alias: "box",
    root: "/p/a",
    path: "/p/a",
    host_path: "/home/u/src/a",
    branch: "main",
    kind: "host_ahead",
    commits: 1,
    text: "box has 1 commit this computer doesn't",
    blocked: null,
    ...o,
  });

  it("words the step line, the row text and the tooltip", () => {
    expect(stepLine(0, "Box")).toBe("In step with Box");
    expect(stepLine(1, "Box")).toBe("1 difference with Box");
    expect(stepLine(3, "Box")).toBe("3 differences with Box");
    expect(sentence("this computer has changes Box doesn't..")).toBe("This computer has changes Box doesn't.");
    expect(driftTooltip([d({})])).toEqual(["Box has 1 commit this computer doesn't"]);
    expect(driftTooltip([d({ branch: "feat/x", blocked: "Merge them." }), d({ branch: "", text: "it could not fetch." })])).toEqual([
      "feat/x: Box has 1 commit this computer doesn't — Merge them.",
      ": It could not fetch",
    ]);
  });

  it("disables a blocked difference's button and tells its note or a missing host worktree instead of bringing", () => {
    expect(bringButton(d({ blocked: "Merge them." }))).toMatchObject({ disabled: true, title: "Merge them.", data: { bring: "/p/a" } });
    expect(bringButton(d({}))).not.toHaveProperty("disabled");
    expect(bringStep(d({ blocked: "main is pushed by the lead only." }), "Box")).toEqual({ say: "main is pushed by the lead only." });
    expect(bringStep(d({ host_path: null, branch: "feat/m" }), "Box")).toEqual({ say: "Box has no worktree on feat/m." });
    expect(bringStep(d({}), "Box")).toEqual({ bring: { alias: "box", label: "Box", path: "/p/a", hostPath: "/home/u/src/a" } });
  });

  it("finds the target whose root or mirror holds a folder", () => {
    const t = syncTargets([{ root: "/p/a", runsOn: "box", remoteRoot: "~/src/a" }], hosts, null);
    const mirrors: Array<[string, string]> = [["/p/a", "/w/a-feat"]];
    expect(hostOwner("/p/a/src", t, mirrors)?.alias).toBe("box");
    expect(hostOwner("/w/a-feat", t, mirrors)?.alias).toBe("box");
    expect(hostOwner("/p/ab", t, mirrors)).toBeNull();
  });
});

const NOW = Date.parse("2026-12-28T12:00:00Z");
const vault = (o: Partial<Vault>): Vault => ({
  vault: "acme/shop",
  vault_id: null,
  failures: 0,
  pending: 0,
  rejected: 0,
  last_ok_at: null,
  last_sync_at: null,
  next_attempt_at: null,
  parked: false,
  needs_login: false,
  error: "boom",
  problem: {
    code: "other",
    resource: null,
    limit: null,
    used: null,
    reset_at: null,
    retry_after_s: null,
    reason: null,
    next_step: null,
    cloud_code: null,
  },
  ...o,
});
const answer = (...vaults: Vault[]): SyncState => ({
  ok: true,
  available: true,
  running: true,
  interval_s: 60,
  last_pass_at: null,
  vaults,
});
const team = { slug: "acme", personal: false };
const problem = (o: Partial<NonNullable<Vault["problem"]>>) => ({ ...vault({}).problem!, ...o });

describe("the vault-sync banner", () => {
  it("shows nothing without a failed vault or a usable answer", () => {
    expect(vaultBanner(answer(vault({ error: null, problem: null })), team, NOW)).toBeNull();
    expect(vaultBanner({ ok: true, available: false, vaults: [] }, team, NOW)).toBeNull();
    expect(vaultBanner(null, team, NOW)).toBeNull();
  });

  it("puts the sign-in first and counts the other vaults", () => {
    const b = vaultBanner(
      answer(vault({ vault: "acme/other" }), vault({ needs_login: true, failures: 1234, last_ok_at: "2026-12-01T00:00:00Z" })),
      team,
      NOW,
    )!;
    expect(b.title).toBe("Vault sync stopped: sign in again");
    expect(b.body).toBe(
      "Project “shop”. The cloud no longer accepts this computer's sign-in. It checks again on its own after 6 hours, then once a day. " +
        "Sign in again to sync now. 1,234 tries failed since Dec 1. 1 more vault stopped too.",
    );
    expect(b.button).toEqual({ label: "Sign in again", act: "signin" });
  });

  it("words each state and code", () => {
    const cases: Array<[Partial<Vault>, string, string]> = [
      [
        { parked: true, problem: problem({ cloud_code: "not_found" }) },
        "Vault sync stopped: connect this computer again",
        "Project “shop”. The cloud no longer knows this computer. Sync stays stopped until you connect this computer again.",
      ],
      [
        { parked: true, problem: problem({ cloud_code: "not_found", code: "storage_quota_exceeded", limit: 10 * 1024 ** 3 }) },
        "Vault sync stopped: connect this computer again",
        "Project “shop” · Limit 10 GiB. The cloud no longer knows this computer. Sync stays stopped until you connect this computer again.",
      ],
      [
        { problem: problem({ code: "storage_quota_exceeded", used: 5 * 1024 ** 3, limit: 20 * 1024 ** 3 }) },
        "Vault sync paused: Storage limit reached",
        "Project “shop” · 5.0 GiB of 20 GiB used.",
      ],
      [
        { next_attempt_at: "2026-12-28T12:05:00Z", problem: problem({ code: "rate_limited", retry_after_s: 30 }) },
        "Vault sync paused: Your team's Ondrel asked this computer to wait",
        "Project “shop”. Next attempt in 5 min.",
      ],
      [
        { problem: problem({ code: "upload_rate_limited", retry_after_s: 90 }) },
        "Vault sync paused: Your team's Ondrel asked to slow down",
        "Project “shop”. Next attempt in 1 min.",
      ],
      [
        {
          problem: problem({ code: "quota_exceeded", resource: "bus_messages", used: 1000, limit: 1000, reset_at: "2027-01-01T00:00:00Z" }),
        },
        "Vault sync paused: Monthly messages limit reached",
        "Project “shop” · 1000 of 1000 messages this month · resets on Jan 1.",
      ],
      [
        { error: "vault sync failed acme/shop: Ondrel Cloud answered 403 for acme/shop", problem: problem({ next_step: "contact" }) },
        "Vault sync stopped: the cloud refused it",
        "Project “shop”. The cloud answered 403 for “shop”.",
      ],
      [{ parked: true, vault: "@", error: "x" }, "Vault sync stopped: the cloud refused it", "A project. X."],
      [{ parked: true, error: "refused acme/shop!" }, "Vault sync stopped: the cloud refused it", "Project “shop”. Refused “shop”!."],
      [{ error: "" }, "Vault sync paused", "Project “shop”."],
    ];
    for (const [v, title, body] of cases) {
      const b = vaultBanner(answer(vault(v)), team, NOW)!;
      expect([b.title, b.body]).toEqual([title, body]);
    }
    expect(vaultBanner(answer(vault({ problem: problem({ next_step: "contact" }) })), team, NOW)!.button).toEqual({
      label: "Contact us",
      act: "contact",
    });
  });

  it("offers sharing for a project of another team", () => {
    const b = vaultBanner(answer(vault({ vault: "@other/shop" })), team, NOW)!;
    expect(b.title).toBe("Project shared from another account");
    expect(b.button?.act).toBe("share");
    // Only the vault's account is lower-cased; an empty one is another too.
    expect(vaultBanner(answer(vault({ vault: "acme/shop" })), { slug: "Acme", personal: false }, NOW)!.title).toBe(b.title);
    expect(vaultBanner(answer(vault({ vault: "@/shop" })), team, NOW)!.title).toBe(b.title);
    expect(vaultBanner(answer(vault({ vault: "@ACME/shop" })), team, NOW)!.title).not.toBe(b.title);
    expect(vaultBanner(answer(vault({ vault: "@other/shop" })), { slug: "acme", personal: true }, NOW)!.title).not.toBe(b.title);
    expect(vaultBanner(answer(vault({ vault: "@other/shop" })), { slug: "p-0123456789abcdef", personal: false }, NOW)!.title).not.toBe(
      b.title,
    );
  });
});

describe("the pace of vault reads", () => {
  const login = answer(vault({ needs_login: true }));
  const wait = answer(vault({ problem: problem({ code: "rate_limited" }) }));
  const fine = answer();

  it("holds reads for an hour after an unforced sign-in answer, unless forced or the connection changes", () => {
    const p = afterAnswer(freshPace(), login, false, "c1", NOW);
    expect(mayRead(p, false, false, "c1", NOW + 59 * 60_000)).toBe(false);
    expect(mayRead(p, false, true, "c1", NOW + 1000)).toBe(false); // an attempt waits too
    expect(mayRead(p, true, false, "c1", NOW + 1000)).toBe(true);
    expect(mayRead(p, false, false, "c2", NOW + 1000)).toBe(true);
    expect(tickRead(p, login, "c1", NOW + 59 * 60_000).read).toBe(false);
    expect(tickRead(p, login, "c1", NOW + 60 * 60_000).read).toBe(true);
    expect(tickRead(p, login, "c2", NOW + 1000).read).toBe(true);
    const due = answer(vault({ needs_login: true, next_attempt_at: "2026-12-28T12:00:30Z" }));
    expect(tickRead(p, due, "c1", NOW + 60_000)).toEqual({ read: false, attempt: null });
  });

  it("backs off from a minute, doubling to an hour, and clears on a good answer", () => {
    let p = freshPace();
    const gaps: number[] = [];
    for (let i = 0; i < 8; i++) {
      p = afterAnswer(p, wait, false, "c", NOW);
      gaps.push(p.backoff / 60_000);
    }
    expect(gaps).toEqual([1, 2, 4, 8, 16, 32, 60, 60]);
    expect(mayRead(p, false, false, "c", NOW + 30 * 60_000)).toBe(false);
    expect(mayRead(p, false, true, "c", NOW + 30 * 60_000)).toBe(true);
    expect(afterAnswer(p, login, true, "c", NOW).backoff).toBe(60_000);
    expect(afterAnswer(p, fine, false, "c", NOW).backoff).toBe(0);
  });

  it("reads once for each next attempt that has come", () => {
    const at = "2026-12-28T11:59:00Z";
    const s = answer(vault({ next_attempt_at: at, problem: problem({ code: "rate_limited" }) }));
    const p = afterAnswer(freshPace(), s, false, "c", NOW);
    expect(tickRead(p, s, "c", NOW)).toEqual({ read: true, attempt: at });
    expect(tickRead({ ...p, attempts: [at] }, s, "c", NOW)).toEqual({ read: false, attempt: null });
    // A vault the banner does not show counts too.
    expect(tickRead(freshPace(), answer(vault({ next_attempt_at: at, error: null, problem: null })), "c", NOW)).toEqual({
      read: true,
      attempt: at,
    });
  });
});
