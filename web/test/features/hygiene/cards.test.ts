import { describe, expect, it, vi } from "vitest";

const services = vi.hoisted(() => ({ calls: 0, delay: 0 }));
vi.mock("../../../src/features/hygiene/commands", () => ({
  qvHealth: () => Promise.reject(new Error("The command qv_health failed inside the application.")),
  qvServices: () => {
    services.calls++;
    return new Promise((_, reject) => setTimeout(() => reject(new Error("no service")), services.delay));
  },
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

  // The pin entry is drawn with what the person typed, else the installed
  // version; "Pin" reads what the entry holds on the page.
  it.each([
    ["opened before any version is known, then answered", [["click", "pin"], ["answer", "3.12.1"], ["draw"]], "3.12.1", "3.12.1"],
    [
      "typed, cancelled and opened again",
      [
        ["answer", "3.12.1"],
        ["click", "pin"],
        ["type", "3.11.0"],
        ["click", "cancel"],
        ["click", "pin"],
      ],
      "3.11.0",
      "3.11.0",
    ],
    ["cleared, then drawn again", [["answer", "3.12.4"], ["click", "pin"], ["type", "3.11.0"], ["type", ""], ["draw"]], "3.12.4", "3.12.4"],
    [
      "cleared before any re-render",
      [
        ["answer", "3.12.6"],
        ["click", "pin"],
        ["type", ""],
      ],
      "3.12.6",
      null,
    ],
    [
      "left blank",
      [
        ["answer", "3.12.6"],
        ["click", "pin"],
        ["type", "  "],
      ],
      "  ",
      null,
    ],
    [
      "untouched",
      [
        ["answer", "3.12.6"],
        ["click", "pin"],
      ],
      "3.12.6",
      "3.12.6",
    ],
  ])("keep the pin entry when %s", (_name, steps, shown, pinned) => {
    let toasts = 0;
    const launched: string[] = [];
    const pin = { value: "", oninput: null as null | (() => void) };
    let open = false;
    const root = { querySelector: (sel: string) => (sel === "#ie-pin" && open ? pin : null) } as unknown as HTMLElement;
    // As the page does: draw, let the entry hold what was drawn, wire it.
    const draw = () => {
      const m = /id="ie-pin"[^>]*value="([^"]*)"/.exec(view.healthCards(false));
      open = m !== null;
      pin.value = m?.[1] ?? "";
      view.wireInputs(root);
    };
    view.setHooks({ rerender: draw, toast: () => toasts++, runAction: (a) => launched.push(a), extraStale: () => undefined });
    view.caches.versions.v = undefined;
    const click = (ie: string) => {
      const el = { dataset: { ie }, closest: (sel: string) => (sel === "#hv" ? {} : null) };
      view.handleClick({ closest: () => el } as unknown as Element);
    };
    // A pin that went ahead clears what an earlier row typed.
    click("pin");
    pin.value = "1.0.0";
    pin.oninput?.();
    click("pin-go");
    launched.length = 0;
    toasts = 0;
    for (const [kind, arg] of steps) {
      if (kind === "answer") view.caches.versions.v = { state: "ok", current: arg } as never;
      else if (kind === "click") click(arg!);
      else if (kind === "draw") draw();
      else {
        pin.value = arg!;
        pin.oninput?.();
      }
    }
    expect(view.healthCards(false)).toMatch(new RegExp(`id="ie-pin"[^>]*value="${shown.replace(/\./g, "\\.")}"`));
    click("pin-go");
    expect(launched).toEqual(pinned ? [`update-pin:${pinned}`] : []);
    expect(toasts).toBe(pinned ? 0 : 1);
  });

  // The tick comes every 15 s; an answer that took its time must not make the
  // service row skip every other tick.
  it.each([
    ["answers at once", 0],
    ["answers after 150 ms", 150],
    ["answers after 2 s", 2_000],
  ])("ask the services at every 15-second tick when the command %s", async (_name, delay) => {
    vi.useFakeTimers();
    try {
      view.caches.services.stale();
      view.setHooks({
        rerender: () => view.healthCards(true),
        toast: () => undefined,
        runAction: () => undefined,
        extraStale: () => undefined,
      });
      services.delay = delay;
      services.calls = 0;
      view.healthCards(true);
      for (let tick = 1; tick <= 4; tick++) {
        await vi.advanceTimersByTimeAsync(15_000);
        view.servicesTick();
      }
      await vi.advanceTimersByTimeAsync(delay);
      expect(services.calls).toBe(5);
    } finally {
      services.delay = 0;
      vi.useRealTimers();
    }
  });

  // A call made shortly before a tick (the tab opened, a quiet action's
  // forced call) is not followed by another within 15 s.
  it.each([
    [
      "the tab is opened",
      () => {
        view.caches.services.stale(); // its last answer is old by then
        view.healthCards(true);
      },
    ],
    ["a call is forced", () => view.caches.services.want(() => undefined, true)],
  ])("ask the services 15 s after the last call when %s a second before a tick", async (_name, ask) => {
    vi.useFakeTimers();
    try {
      view.setHooks({
        rerender: () => view.healthCards(true),
        toast: () => undefined,
        runAction: () => undefined,
        extraStale: () => undefined,
      });
      view.caches.services.stale();
      view.healthCards(true);
      await vi.advanceTimersByTimeAsync(29_000);
      services.calls = 0;
      ask();
      await vi.advanceTimersByTimeAsync(1_000);
      view.servicesTick();
      await vi.advanceTimersByTimeAsync(13_999);
      expect(services.calls).toBe(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(services.calls).toBe(2);
    } finally {
      await vi.runOnlyPendingTimersAsync(); // the last call settles
      vi.useRealTimers();
    }
  });
});
