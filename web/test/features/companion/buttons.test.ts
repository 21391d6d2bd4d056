import { describe, expect, it, vi } from "vitest";

// The confirmation is answered "Cancel"; no installation runs.
vi.mock("../../../src/features/companion/commands", () => ({
  instanceVersion: () => Promise.resolve("ondrel 3.12.17"),
  ondrelLocalStatus: () => Promise.resolve({ state: "missing" }),
  ondrelLocalInstall: () => Promise.reject(new Error("not expected")),
  setupCancel: () => Promise.resolve(null),
}));
vi.mock("../../../src/core/ipc", () => ({ listen: () => Promise.resolve(() => undefined) }));
const asked: Array<Record<string, unknown>> = [];
let askFails = false;
vi.mock("../../../src/ui/toast", () => ({
  ask: (o: Record<string, unknown>) => {
    asked.push(o);
    if (askFails) {
      askFails = false;
      return Promise.reject(new Error("The dialog could not open."));
    }
    return Promise.resolve(null);
  },
  showToast: () => undefined,
}));

const clicks: Array<(ev: unknown) => void> = [];
vi.stubGlobal("document", {
  addEventListener: (type: string, fn: (ev: unknown) => void) => type === "click" && clicks.push(fn),
});
const view = await import("../../../src/features/companion/view");
view.installCompanionUi();

function click(data: Record<string, string>): void {
  const b = { dataset: data, disabled: false };
  const target = { closest: (sel: string) => (sel === "[data-qv-install]" ? b : null) };
  for (const fn of clicks) fn({ target });
}

describe("an install button drawn before the status is known", () => {
  it("asks for it, and an answer that needs an action redraws every panel that draws the button", async () => {
    const redrawn: string[] = [];
    const offs = ["tasks", "signin"].map((caller) => view.onInstallPanel(caller, { redraw: () => redrawn.push(caller) }));
    expect(view.installButton("tasks")).toBe("");
    // A panel that always offers its action draws it while the status is not known.
    expect(view.installButton("account", { install: true })).toContain('data-qv-install="install"');
    expect(view.installButton("account", { update: true })).toContain('data-qv-install="update"');
    await vi.waitFor(() => expect(redrawn).toEqual(["tasks", "signin"]));
    expect(view.installButton("tasks")).toContain("Install Ondrel");
    // A panel that words the button itself keeps its words; the click installs.
    const worded = view.installButton("tasks", { update: true, label: "Update Ondrel" });
    expect([worded.includes("Update Ondrel"), worded.includes("Install Ondrel"), worded.includes('data-qv-install="install"')]).toEqual([
      true,
      false,
      true,
    ]);
    for (const off of offs) off();
  });
});

describe("an install button's click", () => {
  it("redraws the panel that drew it and runs its follow-up, however the flow ended", async () => {
    const seen: string[] = [];
    view.onInstallPanel("tasks", { redraw: () => seen.push("tasks redraw"), then: () => seen.push("tasks then") });
    const off = view.onInstallPanel("knowledge", { redraw: () => seen.push("knowledge"), then: () => seen.push("knowledge") });
    click({ qvInstall: "install", qvCaller: "tasks" });
    await vi.waitFor(() => expect(seen).toContain("tasks then"));
    expect(seen).toEqual(["tasks redraw", "tasks then"]);

    // A panel that left gets nothing.
    off();
    seen.length = 0;
    click({ qvInstall: "install", qvCaller: "knowledge" });
    await new Promise((r) => setTimeout(r, 10));
    expect(seen).toEqual([]);
  });
});

describe("an install button's click that fails", () => {
  it("says in a dialog that nothing was installed, and why", async () => {
    askFails = true;
    asked.length = 0;
    click({ qvInstall: "install", qvCaller: "tasks" });
    await vi.waitFor(() => expect(asked).toHaveLength(2));
    expect(asked[1]).toMatchObject({ title: "Ondrel is not installed", cancel: "Close" });
    expect(String(asked[1]!.body)).toContain("Ondrel was not installed. The dialog could not open.");
  });
});
