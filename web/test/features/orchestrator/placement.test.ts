import { describe, expect, it } from "vitest";

import { placeStart, type PlaceFacts } from "../../../src/features/orchestrator/placement";

const HOSTS = [
  { alias: "box", label: "Build box" },
  { alias: "gpu", label: "" },
];
const facts = (over: Partial<PlaceFacts> = {}): PlaceFacts => ({
  hosts: HOSTS,
  defaultHost: "box",
  pool: { on: true, slots: 2, folders: ["~/build/mac-lanes"] },
  running: 0,
  ...over,
});
const POOL = "/home/p/build/mac-lanes/web";

describe("placing a start", () => {
  it.each([
    // [case, host text, facts, pool folder of cwd, expected]
    ["no remote default: here", "", facts({ defaultHost: "local" }), null, { where: "here" }],
    ["no remote default, mac: here", "This Mac", facts({ defaultHost: null }), null, { where: "here" }],
    ["remote default, folder in the pool: the pool", "", facts(), POOL, { where: "pool", folder: POOL }],
    ["remote default, pool full: the default host", "", facts({ running: 2 }), POOL, { where: "host", alias: "box", label: "Build box" }],
    ["remote default, outside the pool: the default host", "", facts(), null, { where: "host", alias: "box", label: "Build box" }],
    ["the default host by label", "build BOX", facts(), POOL, { where: "host", alias: "box", label: "Build box" }],
    ["mac, in the pool", "mac", facts(), POOL, { where: "pool", folder: POOL }],
  ] as const)("%s", (_c, host, f, inside, expected) => {
    expect(placeStart(host, f, inside)).toEqual(expected);
  });

  it.each([
    ["zeus", facts(), POOL, 'Unknown host "zeus". Use "mac" for this computer or one of: Build box, gpu.'],
    ["zeus", facts({ hosts: [], defaultHost: null }), null, 'Unknown host "zeus". Use "mac" for this computer or one of: no hosts.'],
    ["gpu", facts({ defaultHost: null }), null, `This folder's sessions run on this computer, not on gpu. Leave out host, or use host "mac".`],
    ["gpu", facts(), POOL, `This folder's sessions run on Build box, not on gpu. Leave out host, or use host "box".`],
    ["mac", facts({ pool: { on: false, slots: 2, folders: [] } }), null, "This computer takes no agent sessions: Settings › Remote computers › Also use this computer is off. Turn it on first, or start it on Build box."],
    ["mac", facts(), null, "This folder is not in the allowed folders of Settings › Remote computers › Also use this computer (~/build/mac-lanes). Add it there, or start it on Build box."],
    ["local", facts({ running: 2 }), POOL, "This computer's slots are full (2/2). Start it on Build box, wait for a session on this computer to end, or raise the slots in Settings › Remote computers › Also use this computer."],
  ] as const)("refuses host %s", (host, f, inside, refusal) => {
    expect(placeStart(host, f, inside)).toEqual({ refusal });
  });
});
