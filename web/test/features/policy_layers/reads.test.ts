import { describe, expect, it, vi } from "vitest";

type Obj = Record<string, unknown>;
const layerReads: Array<(v: Obj) => void> = [];
const capsAsked = vi.fn(() => Promise.resolve({ service: true, policy_layers: true, policies: true }));
vi.mock("../../../src/features/policy_layers/commands", () => ({
  intelCaps: () => capsAsked(),
  policyLayers: () => new Promise((resolve) => layerReads.push(resolve)),
  policyHistory: () => Promise.resolve({ available: true, doc: { entries: [] } }),
  intelPolicies: () => Promise.resolve({ available: true, doc: { policies: [] } }),
}));

const { readRules, stateOf, takeCaps } = await import("../../../src/features/policy_layers/reads");
const noDraw = () => undefined;
const layersAt = (revision: string) => ({ available: true, doc: { project: { revision } }, caps: { change: true } });
const revisionOf = (root: string, host: string) => (stateOf(root, host).layers?.doc as Obj | undefined)?.project;

describe("the rules' reads", () => {
  it("keep a project on a host apart from the one on this computer at the same path", async () => {
    await Promise.all([readRules("/home/me/app", "", false, noDraw), flush(() => layerReads.shift()!(layersAt("here")))]);
    await readRules("/home/me/app", "box", false, noDraw);
    expect(stateOf("/home/me/app", "box")).toMatchObject({ editable: false, layers: null, canChange: false });
    expect(stateOf("/home/me/app", "box").list).toEqual({
      available: false,
      why: "The rules of a project on another computer are not read here.",
    });
    expect(stateOf("/home/me/app", "")).toMatchObject({ editable: true, canChange: true, list: null });
  });

  it("follow a read under way with the forced read a change asks for, and the caller waits for both", async () => {
    const shown = readRules("/p", "", false, noDraw);
    await vi.waitFor(() => expect(layerReads).toHaveLength(1));
    let ended = false;
    const afterChange = readRules("/p", "", true, noDraw).then(() => (ended = true));
    layerReads.shift()!(layersAt("before"));
    await vi.waitFor(() => expect(layerReads).toHaveLength(1));
    expect(ended).toBe(false);
    layerReads.shift()!(layersAt("after"));
    await Promise.all([shown, afterChange]);
    expect(revisionOf("/p", "")).toEqual({ revision: "after" });
    expect(stateOf("/p", "").busy).toBe(false);
  });

  it("show the changes as soon as they are listed, while the layers are still being read", async () => {
    const read = readRules("/h", "", true, noDraw);
    await vi.waitFor(() => expect(stateOf("/h", "").history).not.toBeNull());
    expect(stateOf("/h", "").layers).toBeNull();
    layerReads.shift()!(layersAt("h1"));
    await read;
    expect(revisionOf("/h", "")).toEqual({ revision: "h1" });
  });

  it("ask what Ondrel offers once a minute at most, one ask at a time, and not at all when handed the answer", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    try {
      vi.setSystemTime(Date.now() + 120_000);
      capsAsked.mockClear();
      const both = Promise.all([readRules("/a", "", true, noDraw), readRules("/b", "", true, noDraw)]);
      await flush(() => layerReads.shift()!(layersAt("a")));
      await flush(() => layerReads.shift()!(layersAt("b")));
      await both;
      expect(capsAsked).toHaveBeenCalledTimes(1);

      vi.setSystemTime(Date.now() + 59_000);
      const inTheMinute = readRules("/a", "", true, noDraw);
      await flush(() => layerReads.shift()!(layersAt("a2")));
      await inTheMinute;
      expect(capsAsked).toHaveBeenCalledTimes(1);

      // A page's kept answer decides, even one that says no layers.
      vi.setSystemTime(Date.now() + 120_000);
      takeCaps({ service: true, policy_layers: false, policies: false });
      await readRules("/c", "", true, noDraw);
      expect(capsAsked).toHaveBeenCalledTimes(1);
      expect(stateOf("/c", "")).toMatchObject({ editable: false, listed: false });
    } finally {
      vi.useRealTimers();
    }
  });
});

// Runs `answer` once the read it answers has been asked for.
async function flush(answer: () => void): Promise<void> {
  await vi.waitFor(() => expect(layerReads.length).toBeGreaterThan(0));
  answer();
}
