import { describe, expect, it, vi } from "vitest";

// xterm.js still loading, and no parser to open a terminal without it.
let loadXterm: () => void = () => undefined;
const xterm = {
  loaded: null as unknown,
  load: () =>
    new Promise((done) => {
      loadXterm = () => {
        xterm.loaded = {};
        done(xterm.loaded);
      };
    }),
};
vi.mock("../../../src/app/registry", async (actual) => ({
  ...(await actual<typeof import("../../../src/app/registry")>()),
  onDemand: () => xterm,
}));
vi.mock("../../../src/features/terminals/parser_pool", () => ({
  poolSize: () => 1,
  ParserPool: class {
    port() {
      return null;
    }
    setShown() {}
  },
}));
vi.stubGlobal("navigator", { platform: "Linux", userAgent: "", hardwareConcurrency: 2 });
// What a terminal made for the page would be drawn in.
const made: string[] = [];
vi.stubGlobal("document", {
  createElement: (tag: string) => {
    made.push(tag);
    throw new Error("a terminal was made");
  },
  documentElement: { dataset: {}, style: { setProperty: () => undefined } },
  getElementById: () => null,
  querySelector: () => null,
  activeElement: null,
  body: {},
  addEventListener: () => undefined,
});
vi.stubGlobal("window", { addEventListener: () => undefined });

const { closeTerminal, openTerminal, tapOutput } = await import("../../../src/features/terminals/view");

describe("a terminal closed while it waits for xterm.js", () => {
  it("is never made, and its program never starts", async () => {
    const started: string[] = [];
    openTerminal({ id: "sign-in", name: "Sign in · Codex", folder: "/home", starter: () => void started.push("sign-in") });
    // Its watcher taps it at once, as the sign-in does.
    tapOutput("sign-in", () => undefined);
    closeTerminal("sign-in");
    loadXterm();
    await new Promise((done) => setTimeout(done, 0));
    expect(made).toEqual([]);
    expect(started).toEqual([]);
  });
});
