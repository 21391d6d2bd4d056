// The side bar's team heading and Chat row as statuses arrive and the mode
// is turned off.
import { describe, expect, it, vi } from "vitest";

const counts = vi.hoisted(() => ({ teamConnected: false, teamUnread: 0 }));
const store = vi.hoisted(() => ({ computer: { status: null as Record<string, unknown> | null } }));
vi.mock("../../../src/app/frame", () => ({
  counts,
  teamChatHidden: () => !counts.teamConnected && counts.teamUnread === 0,
}));
vi.mock("../../../src/features/tasks/store", () => ({ store }));

const heading = { hidden: true };
const chat = { hidden: true };
Object.assign(globalThis, {
  document: { getElementById: () => heading, querySelector: () => chat },
});

const { drawTeamMode, teamModeOff } = await import("../../../src/features/cloud/team_mode");

const team = () => ({ ok: true, connected: true, account: "s=1", plan: "Team" });

describe("team mode in the side bar", () => {
  it("comes back with the next status after being turned off", () => {
    const steps: Array<[string, () => void, boolean]> = [
      ["a connected team status", () => void (store.computer.status = team()), false],
      ["turned off (a sign-out)", teamModeOff, true],
      ["the same status drawn again", () => undefined, true],
      ["a fresh read, still connected", () => void (store.computer.status = team()), false],
      ["a failed read", () => void (store.computer.status = { ok: false, error: "no" }), false],
      ["a personal plan", () => void (store.computer.status = { ...team(), plan: "Personal" }), true],
    ];
    for (const [what, step, hidden] of steps) {
      step();
      drawTeamMode();
      expect([what, heading.hidden, chat.hidden]).toEqual([what, hidden, hidden]);
    }
  });
});
