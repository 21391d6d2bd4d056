// A rejected core command counts as the answer its view words: the
// rejection's own text stands as the error, except where the view has its own
// sentence for a call that failed.
import { describe, expect, it, vi } from "vitest";

vi.mock("../../../src/core/ipc", () => ({
  command: () => Promise.reject(new Error("The device key is not registered.")),
}));

const cmd = await import("../../../src/features/tasks/commands");
const place = { cwd: "/home/me/app", host: null };

describe("a rejected task command", () => {
  const error = "The device key is not registered.";
  it.each<[string, () => Promise<unknown>, Record<string, unknown>]>([
    ["worker_turn_on_signed", () => cmd.workerTurnOnSigned("/home/me/app", ["v1"], null, null), { ok: false }],
    ["task_act", () => cmd.taskAct(place, 7, "decide", true, null), { ok: false, error }],
    ["task_priority", () => cmd.taskPriority(place, false, 7, "high", null), { ok: false, code: "unknown", error }],
  ])("%s answers not ok", async (_, call, answer) => {
    expect(await call()).toEqual(answer);
  });
});
