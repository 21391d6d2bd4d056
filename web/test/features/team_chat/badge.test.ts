// The navigation's "Chat" counts the questions that wait, connected or not.
import { describe, expect, it, vi } from "vitest";

const counts = { teamUnread: 0 };
const store = { computer: { status: null as Record<string, unknown> | null } };
let feed: Array<Record<string, unknown>> = [];
vi.mock("../../../src/app/frame", () => ({ counts, requestRender: () => undefined }));
vi.mock("../../../src/features/tasks/store", () => ({ store }));
vi.mock("../../../src/features/bus/feed", () => ({
  messageFeed: () => feed,
  teamVaults: () => [{ address: "#acme/app", root: "/w/app", folder: "/w/app", host: null, foreign: false }],
}));

const { updateBadge } = await import("../../../src/features/team_chat/badge");

function question(id: string): Record<string, unknown> {
  return {
    id,
    kind: "bus",
    conv: "cloud:#acme/app",
    from: "Bo",
    category: "question",
    text: "Which schema?",
    t: Date.now() - 60_000,
    machine: null,
  };
}

describe("the Chat badge", () => {
  it("follows the open questions whatever the connection state", () => {
    const steps: Array<[status: Record<string, unknown> | null, questions: number, badge: number]> = [
      [null, 1, 1],
      [{ ok: true, connected: false }, 2, 2],
      [{ ok: true, connected: true }, 1, 1],
      [{ ok: true, connected: false }, 0, 0],
      [{ ok: true, connected: false }, 1, 1],
    ];
    for (const [status, questions, badge] of steps) {
      store.computer.status = status;
      feed = Array.from({ length: questions }, (_, i) => question(`q${i}`));
      updateBadge();
      expect([status, counts.teamUnread]).toEqual([status, badge]);
    }
  });
});
