import { describe, expect, it } from "vitest";

import { noHostFolderRefusal, placeStart, type PlaceFacts } from "../../../src/features/orchestrator/placement";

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
    ["project runs on a host: there", "", facts({ defaultHost: null, runsOn: "gpu" }), null, { where: "host", alias: "gpu", label: "gpu" }],
    [
      "project runs on a host, named by alias",
      "GPU",
      facts({ defaultHost: null, runsOn: "gpu" }),
      null,
      { where: "host", alias: "gpu", label: "gpu" },
    ],
    ["project's host before the default", "", facts({ runsOn: "gpu" }), null, { where: "host", alias: "gpu", label: "gpu" }],
    ["project's host, folder in the pool: the pool", "", facts({ runsOn: "gpu" }), POOL, { where: "pool", folder: POOL }],
    ["a host no longer registered: the default", "", facts({ runsOn: "gone" }), null, { where: "host", alias: "box", label: "Build box" }],
  ] as const)("%s", (_c, host, f, inside, expected) => {
    expect(placeStart(host, f, inside)).toEqual(expected);
  });

  it.each([
    ["zeus", facts(), POOL, 'Unknown host "zeus". Use "mac" for this computer or one of: Build box, gpu.'],
    ["zeus", facts({ hosts: [], defaultHost: null }), null, 'Unknown host "zeus". Use "mac" for this computer or one of: no hosts.'],
    [
      "gpu",
      facts({ defaultHost: null }),
      null,
      `This folder's sessions run on this computer, not on gpu. Leave out host, or use host "mac".`,
    ],
    ["gpu", facts(), POOL, `This folder's sessions run on Build box, not on gpu. Leave out host, or use host "box".`],
    [
      "mac",
      facts({ pool: { on: false, slots: 2, folders: [] } }),
      null,
      "This computer takes no agent sessions: Settings › Remote computers › Also use this computer is off. Turn it on first, or start it on Build box.",
    ],
    [
      "mac",
      facts(),
      null,
      "This folder is not in the allowed folders of Settings › Remote computers › Also use this computer (~/build/mac-lanes). Add it there, or start it on Build box.",
    ],
    [
      "mac",
      facts({ defaultHost: "gpu", pool: { on: false, slots: 2, folders: [] } }),
      null,
      "This computer takes no agent sessions: Settings › Remote computers › Also use this computer is off. Turn it on first, or start it on gpu.",
    ],
    [
      "mac",
      facts({ defaultHost: null, runsOn: "gpu" }),
      POOL,
      `This folder's sessions run on gpu, not on this computer. Leave out host, or use host "gpu".`,
    ],
    [
      "box",
      facts({ defaultHost: null, runsOn: "gpu" }),
      null,
      `This folder's sessions run on gpu, not on Build box. Leave out host, or use host "gpu".`,
    ],
    [
      "local",
      facts({ running: 2 }),
      POOL,
      "This computer's slots are full (2/2). Start it on Build box, wait for a session on this computer to end, or raise the slots in Settings › Remote computers › Also use this computer.",
    ],
  ] as const)("refuses host %s", (host, f, inside, refusal) => {
    expect(placeStart(host, f, inside)).toEqual({ refusal });
  });

  it("names the folder's want of a folder on the host by whether it is an allowed folder here", () => {
    expect(noHostFolderRefusal("Build box", POOL, ["~/build/mac-lanes"])).toBe(
      'This folder is an allowed folder on this computer (Settings › Remote computers › Also use this computer) with no folder on Build box. Leave out host, or use host "mac".',
    );
    expect(noHostFolderRefusal("Build box", null, [])).toBe(
      "This folder is not in the allowed folders of Settings › Remote computers › Also use this computer (none), and it has no folder on Build box. Add it to the allowed folders there, or clone it onto Build box.",
    );
  });
});
