import { describe, expect, it, vi } from "vitest";

const changed: string[] = [];
vi.mock("../../../src/features/hygiene/commands", () => ({
  qvHealth: () => Promise.resolve({}),
  qvServices: () => Promise.resolve({}),
  qvVersions: () => Promise.resolve({}),
  qvPosture: () => Promise.resolve({}),
  qvQuietAction: () => Promise.resolve(null),
  qvInstanceChanged: () => {
    changed.push("changed");
    return Promise.reject(new Error("core gone"));
  },
}));

const view = await import("../../../src/features/hygiene/view");

describe("the end of a repair session", () => {
  it("tells the core once and makes every card of the tab ask again, also after a failed notice", async () => {
    let others = 0;
    let drawn = 0;
    view.setHooks({ rerender: () => drawn++, toast: () => undefined, runAction: () => undefined, extraStale: () => others++ });
    for (const c of Object.values(view.caches)) c.at = Date.now();
    view.actionEnded("s-unknown");
    view.actionStarted("s1", "setup-fix");
    view.actionEnded("s1");
    view.actionEnded("s1");
    await new Promise((res) => setTimeout(res, 0));
    expect(changed).toEqual(["changed"]);
    expect(others).toBe(1);
    expect(drawn).toBe(1);
    for (const c of Object.values(view.caches)) expect(c.at).toBe(0);
  });
});
