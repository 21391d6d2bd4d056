import { describe, expect, it } from "vitest";
import { windowTitle, titleGroupText } from "../../src/app/nav";

describe("titles", () => {
  it("words the window title", () => {
    expect(windowTitle({ view: "overview" })).toBe("Ondrel Code — Sessions");
    expect(windowTitle({ view: "session", project: "shop", sessionTitle: "Fix login" })).toBe("Ondrel Code — shop — Fix login");
    expect(windowTitle({ view: "settings" })).toBe("Ondrel Code — Settings");
    expect(titleGroupText({ view: "overview" }, true)).toBe("Sessions");
    expect(titleGroupText({ view: "overview", project: "shop" }, false)).toBe("Ondrel Code — shop");
  });
});
