// The "Stop sharing…" flow: what runs, in which order, and what it says.
import { describe, expect, it } from "vitest";
import { offersStopSharing, stopSharing, type FlowDeps } from "../../../src/features/stop_sharing/flow";

const P = { root: "/w/app", name: " App ", host: null };

function rig(o: { yes?: boolean; unlink?: () => Promise<Record<string, unknown>>; queen?: string } = {}) {
  const log: string[] = [];
  const d: FlowDeps = {
    ask: async (dlg) => {
      log.push(`ask ${dlg.title}`);
      return o.yes ?? true;
    },
    unlink: async (cwd) => {
      log.push(`unlink ${cwd}`);
      return o.unlink ? o.unlink() : { ok: true, removed: "link", link_file: "removed" };
    },
    forget: (root) => log.push(`forget ${root}`),
    orchestratorFolder: async () => o.queen ?? "/q",
    refreshOrchestrator: async () => void log.push("queen"),
    refresh: async () => void log.push("refresh"),
    say: (s) => log.push(`${s.error ? "error" : "say"} ${s.text}`),
    warn: (t) => log.push(`warn ${t}`),
  };
  return { d, log };
}

describe("stop sharing flow", () => {
  it("is offered only for a shared project on this computer", () => {
    expect([offersStopSharing(P, true), offersStopSharing(P, false), offersStopSharing({ ...P, host: "box" }, true)]).toEqual([
      true,
      false,
      false,
    ]);
  });

  it("unlinks, forgets, refreshes, then says one thing", async () => {
    const cases: Array<{ o: Parameters<typeof rig>[0]; log: string[] }> = [
      { o: { yes: false }, log: ["ask Stop sharing “App”?"] },
      {
        o: {},
        log: ["ask Stop sharing “App”?", "unlink /w/app", "forget /w/app", "refresh", "say “App” is no longer shared from this computer."],
      },
      {
        o: { queen: "/w/app", unlink: async () => Promise.reject(new Error("bridge gone")) },
        log: [
          "ask Stop sharing “App”?",
          "unlink /w/app",
          "forget /w/app",
          "queen",
          "refresh",
          "error Ondrel did not answer, so it is not known whether “App” is still shared. Check the project before trying again.",
        ],
      },
      {
        o: { unlink: async () => ({ ok: false, code: "failed", error: " disk full " }) },
        log: [
          "ask Stop sharing “App”?",
          "unlink /w/app",
          "forget /w/app",
          "refresh",
          "warn cloud.unlink: disk full",
          "error Could not stop sharing “App”. Part of it may have changed, so check the project before trying again.",
        ],
      },
    ];
    for (const c of cases) {
      const { d, log } = rig(c.o);
      await stopSharing(P, d);
      expect(log).toEqual(c.log);
    }
  });

  it("leaves a second flow for the same folder to the service", async () => {
    const { d, log } = rig();
    await Promise.all([stopSharing(P, d), stopSharing(P, d)]);
    expect(log.filter((l) => l.startsWith("ask") || l.startsWith("unlink"))).toEqual([
      "ask Stop sharing “App”?",
      "ask Stop sharing “App”?",
      "unlink /w/app",
      "unlink /w/app",
    ]);
  });
});
