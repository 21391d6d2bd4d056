import { describe, expect, it } from "vitest";
import {
  confirmDialog,
  connectionRow,
  installJobId,
  neededAction,
  olderSentence,
  parseVersionLine,
  progressText,
} from "../../../src/features/companion/tool";

describe("companion tool status", () => {
  it("needs an action only when missing or old", () => {
    expect(neededAction({ state: "missing" })).toBe("install");
    expect(neededAction({ state: "old" })).toBe("update");
    expect(neededAction({ state: "unknown" })).toBeNull();
    expect(neededAction(null)).toBeNull();
    expect(olderSentence("3.12.15")).toBe("Older than this app needs. This app works with Ondrel 3.12.15 or newer.");
    expect(olderSentence()).toBe("Older than this app needs.");
  });

  it("reads version lines", () => {
    expect(parseVersionLine("ondrel 3.12.17 (official, https://example.org/ondrel)")).toMatchObject({
      short: "3.12.17 · official source",
      source: "https://example.org/ondrel",
    });
    expect(parseVersionLine("ondrel v3.12.16-beta").short).toBe("3.12.16-beta");
    expect(parseVersionLine("WARNING: modified redistribution of ondrel").modified).toBe(true);
    // Anything else is shown as it stands.
    for (const line of ["something else", "Ondrel 3.12.17 (official)", "ONDREL V3.12.17", "ondrel 3.12.17 nightly extra"])
      expect(parseVersionLine(line)).toEqual({ modified: false, short: line });
    expect(parseVersionLine("3.12.17(Official)").short).toBe("3.12.17 · official source");
  });

  it("words the connection row", () => {
    const answer = {
      calls: {
        kinds: [
          { key: "socket GET a", calls: 12, avg_ms: 8 },
          { key: "cli x", calls: 3, avg_ms: 100 },
        ],
      },
    };
    expect(connectionRow(answer, { live: false, types: [], version: null })).toEqual({
      text: "The app reads through this computer's local service and checks for changes on a timer. Since start: 12 through the service (≈ 8 ms), 3 through the command line.",
      badge: "Service",
      tone: "plain",
    });
    expect(connectionRow(answer, { live: true, types: [], version: "3.12.17" }).badge).toBe("Live · 3.12.17");
    const cli = connectionRow({}, { live: false, types: [], version: null });
    expect(cli.badge).toBe("Command line");
    expect(cli.text.endsWith("switches over by itself.")).toBe(true);
  });

  it("words progress and the dialogs", () => {
    expect(progressText(1572864, 3145728)).toEqual({ percent: 50, label: "1.5 of 3.0 MB" });
    expect(progressText(10, 0)).toBeNull();
    expect(installJobId(36)).toBe("qv-local-10");
    const upd = confirmDialog(
      { state: "old", version: "ondrel 3.12.10", need: "3.12.15", pin: "3.12.17", path: "~/.local/bin/ondrel" },
      "update",
    );
    expect(upd.lines[0]).toBe(
      "This app has no Ondrel of its own: its agents use the one in ~/.local/bin/ondrel, which your terminal uses too. That one is 3.12.10; this app needs 3.12.15 or newer.",
    );
    expect(upd.lines[1]).toBe(
      "The update to 3.12.17 replaces ~/.local/bin/ondrel in one step, then restarts Ondrel once, for a few seconds. Agents that are running keep working.",
    );
    expect(confirmDialog({ state: "missing", pin: "3.12.17" }, "install").lines[1]).toContain("installs Ondrel 3.12.17 for your user");
  });
});
