import { describe, expect, it, vi } from "vitest";

vi.mock("../../../src/features/hygiene/commands", () => ({
  qvHealth: () => Promise.reject(new Error("The command qv_health failed inside the application.")),
  qvServices: () => Promise.reject(new Error("no service")),
  qvVersions: () => Promise.reject(new Error("no versions")),
  qvPosture: () => Promise.reject(new Error("no posture")),
  qvQuietAction: () => Promise.resolve(null),
  qvInstanceChanged: () => Promise.resolve(null),
}));

const view = await import("../../../src/features/hygiene/view");

describe("the health view's cards", () => {
  it("end On this computer with the page's Connection row and show a failure's own text", async () => {
    let drawn = 0;
    view.setHooks({ rerender: () => drawn++, toast: () => undefined, runAction: () => undefined, extraStale: () => undefined });
    view.healthCards(true);
    await vi.waitFor(() => expect(drawn).toBeGreaterThanOrEqual(4));
    const html = view.healthCards(false, `<div id="set-connection">Connection</div>`);
    const at = (t: string) => html.indexOf(t);
    expect(at("On this computer")).toBeGreaterThanOrEqual(0);
    expect(at("set-connection")).toBeGreaterThan(at("hv-health"));
    expect(at("set-connection")).toBeLessThan(at("Ondrel updates"));
    expect(html).toContain("The command qv_health failed inside the application.");
  });
});
