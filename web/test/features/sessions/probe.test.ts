// Host probes: one at a time per host, but a forced probe is never answered
// by an unforced one that happens to run.
import { describe, expect, it, vi } from "vitest";

type Asked = { alias: string; force: boolean; answer: (ms: number) => void };
const asked: Asked[] = [];

vi.mock("../../../src/app/frame", () => ({ requestRender: () => undefined }));
vi.mock("../../../src/app/state", () => ({ ws: { state: { sessions: [], projects: [] } } }));
vi.mock("../../../src/features/sessions/records", () => ({ records: () => [] }));
vi.mock("../../../src/features/sessions/commands", () => ({
  remoteProbe: (alias: string, force: boolean) =>
    new Promise((done) =>
      asked.push({ alias, force, answer: (ms) => done({ alias, reachable: true, signed_in: "unknown", ms, ready: false }) }),
    ),
}));

const { probeHost, probes, hostProbing } = await import("../../../src/features/sessions/hosts");

describe("probeHost", () => {
  it("makes a forced probe while an unforced one runs, and keeps the forced answer", async () => {
    const unforced = probeHost("box", false);
    expect(probeHost("box", false)).toBe(unforced);
    const forced = probeHost("box", true);
    expect(forced).not.toBe(unforced);
    expect(probeHost("box", false)).toBe(forced);
    expect(probeHost("box", true)).toBe(forced);
    expect(asked.map((a) => a.force)).toEqual([false, true]);

    asked[1]!.answer(2);
    expect((await forced).ms).toBe(2);
    asked[0]!.answer(1);
    expect((await unforced).ms).toBe(1);
    expect(probes.get("box")?.ms).toBe(2);
    expect(hostProbing("box")).toBe(false);
  });
});
