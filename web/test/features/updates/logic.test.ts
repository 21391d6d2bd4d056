import { describe, expect, it } from "vitest";
import { CommandError } from "../../../src/core/errors";
import type { UpdateFound, UpdateReport } from "../../../src/features/updates/commands";
import { CHECK_EVERY_MS, createUpdateController, MANAGED_UNREADABLE, type UpdateDeps } from "../../../src/features/updates/logic";

// A controller over recorded operations; `over` replaces any of them.
function rig(over: Partial<UpdateDeps> = {}) {
  const told: string[] = [];
  const calls: string[] = [];
  let clock = 1_000;
  const deps: UpdateDeps = {
    check: async () => ({ version: "0.5.3" }) as UpdateFound,
    download: async () => void calls.push("download"),
    install: async () => void calls.push("install"),
    restart: async () => void calls.push("restart"),
    keep: async (to) => (calls.push(`keep ${to}`), true),
    confirm: async () => null,
    skipped: async () => null,
    managed: async () => ({ held: null }),
    logbook: async (kind, summary) => calls.push(`log ${kind} ${summary}`),
    tell: (text) => void told.push(text),
    warn: () => undefined,
    now: () => clock,
    changed: () => undefined,
    released: () => true,
    saveState: () => void calls.push("save"),
    ...over,
  };
  const c = createUpdateController(deps);
  return { c, told, calls, advance: (ms: number) => (clock += ms) };
}

describe("update checks", () => {
  it("downloads a new version once and then only says it is ready", async () => {
    const r = rig();
    await r.c.check(true);
    expect(r.told).toEqual(["Checking for updates…", "Downloading Ondrel Code 0.5.3…"]);
    expect(r.c.state.pending).toBe("0.5.3");
    await r.c.check(true);
    expect(r.told.at(-1)).toBe("Ondrel Code 0.5.3 is ready. Click Restart.");
    expect(r.calls.filter((x) => x === "download")).toHaveLength(1);
  });

  it("never offers again a version that was rolled back here", async () => {
    const r = rig({ skipped: async () => "0.5.3" });
    await r.c.check(true);
    expect(r.told.at(-1)).toBe("Ondrel Code 0.5.3 did not start here before, so it is not offered again. A newer version will be.");
    expect(r.calls).not.toContain("download");
    expect(r.c.state.pending).toBeNull();
  });

  it("holds updates on a managed device, also when its configuration cannot be read", async () => {
    for (const [managed, text] of [
      [
        async () => ({ held: "Your organization installs Ondrel updates through its device management." }),
        "Your organization installs Ondrel updates through its device management.",
      ],
      [async () => Promise.reject(new Error("gone")), MANAGED_UNREADABLE],
    ] as const) {
      const r = rig({
        managed,
        check: async () => {
          throw new Error("must not check");
        },
      });
      await r.c.check(true);
      expect(r.told).toEqual([text]);
      expect(r.c.settingsLine()).toBe(text);
    }
  });

  it("words failures for told checks and stays silent otherwise", async () => {
    const cases: Array<[unknown, string]> = [
      [
        new CommandError("platform linux-x86_64 was not found in the update feed.", "unsupported"),
        "No updates are published for this system yet. New versions come from the download page.",
      ],
      [
        "The downloaded update is not signed with Ondrel's key, so it was not installed.",
        "Update check failed. The downloaded update is not signed with Ondrel's key, so it was not installed.",
      ],
    ];
    for (const [error, text] of cases) {
      const told = rig({ download: async () => Promise.reject(error) });
      await told.c.check(true);
      expect(told.told.at(-1)).toBe(text);
      expect(told.c.state.pending).toBeNull();
      const silent = rig({ download: async () => Promise.reject(error) });
      await silent.c.check(false);
      expect(silent.told).toEqual([]);
    }
  });

  it("checks on focus only once six hours have passed since the last check began", async () => {
    let checks = 0;
    const r = rig({ check: async () => (checks++, null) });
    await r.c.checkIfDue();
    expect(checks).toBe(0);
    await r.c.check(false);
    await r.c.checkIfDue();
    expect(checks).toBe(1);
    r.advance(CHECK_EVERY_MS);
    await r.c.checkIfDue();
    expect(checks).toBe(2);
  });
});

describe("install and outcome", () => {
  it("keeps the running version, installs and restarts; a failed keep does not stop it", async () => {
    const r = rig({ keep: async () => Promise.reject("No copy of Ondrel 0.5.2 could be kept: disk full") });
    await r.c.check(false);
    await r.c.restartClicked();
    expect(r.calls).toEqual(["download", "save", "install", "restart"]);
  });

  it("says a failed install and lets the person try again", async () => {
    const r = rig({ install: async () => Promise.reject("The update could not be put in place: permission denied") });
    await r.c.check(false);
    await r.c.restartClicked();
    expect(r.told.at(-1)).toBe("Update failed. The update could not be put in place: permission denied");
    expect(r.c.state.installing).toBe(false);
    expect(r.c.state.pending).toBe("0.5.3");
  });

  it("says a hold that began after the download and keeps Restart usable", async () => {
    const HELD = "Your organization installs Ondrel updates through its device management.";
    let held: string | null = null;
    const r = rig({ managed: async () => ({ held }) });
    await r.c.check(false);
    held = HELD;
    await r.c.restartClicked();
    expect(r.told.at(-1)).toBe(HELD);
    expect(r.c.state.installing).toBe(false);
    expect(r.calls).toEqual(["download", "save"]);
    held = null;
    await r.c.restartClicked();
    expect(r.calls).toEqual(["download", "save", "save", "keep 0.5.3", "install", "restart"]);
  });

  it("does nothing on Restart without a pending version or while unsaved work holds it", async () => {
    const r = rig({ released: () => false });
    await r.c.restartClicked();
    await r.c.check(false);
    await r.c.restartClicked();
    expect(r.calls).toEqual(["download"]);
  });

  it("tells the outcome of the last update and writes it to the logbook", async () => {
    const reports: Array<[UpdateReport, string, string]> = [
      [
        { kind: "updated", from: "0.5.2", to: "0.5.3" },
        "Updated to Ondrel Code 0.5.3. Your sessions and terminals kept running.",
        "log app.updated 0.5.2 to 0.5.3",
      ],
      [
        { kind: "rolled_back", from: "0.5.2", to: "0.5.3", why: "closed while it was opening" },
        "Ondrel Code went back to 0.5.2 because 0.5.3 closed while it was opening. Your sessions kept running, and 0.5.3 is not offered again.",
        "log app.rolled_back 0.5.3 back to 0.5.2: closed while it was opening",
      ],
    ];
    for (const [report, text, log] of reports) {
      const r = rig({ confirm: async () => report });
      await r.c.confirm();
      expect(r.told).toEqual([text]);
      expect(r.calls).toEqual([log]);
    }
    const none = rig({ confirm: async () => Promise.reject("Command update_confirm not found") });
    await none.c.confirm();
    expect(none.told).toEqual([]);
  });
});
