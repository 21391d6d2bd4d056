import { describe, expect, it } from "vitest";
import { changeSender, dataThemeFor, groundLightFor, nativeThemeFor, normalizeChoice } from "../../src/app/theme";

describe("theme", () => {
  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["system", "auto"],
    ["Light", "auto"],
    ["DARK", "auto"],
    [null, "auto"],
  ])("stored %j gives data-theme %s", (stored, want) => expect(dataThemeFor(normalizeChoice(stored))).toBe(want));
  it("decides the native theme and the ground", () => {
    expect(nativeThemeFor("auto")).toBeNull();
    expect(nativeThemeFor("dark")).toBe("dark");
    expect(groundLightFor("auto", true)).toBe(true);
    expect(groundLightFor("auto", false)).toBe(false);
    expect(groundLightFor("dark", true)).toBe(false);
    expect(groundLightFor("light", false)).toBe(true);
  });
  it("sends a value only when it changed, and again after a failure", async () => {
    const sent: boolean[] = [];
    let fail = false;
    const send = changeSender<boolean>((v) => {
      sent.push(v);
      return fail ? Promise.reject(new Error("no")) : Promise.resolve();
    });
    send(true);
    send(true);
    send(false);
    send(true);
    expect(sent).toEqual([true, false, true]);
    fail = true;
    send(false);
    await Promise.resolve();
    await Promise.resolve();
    fail = false;
    send(false);
    expect(sent).toEqual([true, false, true, false, false]);
  });
});
