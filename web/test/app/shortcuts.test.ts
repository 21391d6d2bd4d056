import { describe, expect, it } from "vitest";
import { KEYS, Shortcuts, chordLabel, normalizeChord, type KeyLike } from "../../src/app/shortcuts";

const ev = (key: string, mods: Partial<KeyLike> = {}, code?: string): KeyLike => ({
  key,
  code,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("shortcut table", () => {
  it("has its 45 entries with unique ids, and no two app entries share a chord on either platform", () => {
    expect(KEYS).toHaveLength(45);
    expect(new Set(KEYS.map((k) => k.id)).size).toBe(45);
    expect(new Shortcuts(true).conflicts()).toEqual([]);
    expect(new Shortcuts(false).conflicts()).toEqual([]);
  });

  it.each([
    ["Cmd+P", "mod+p"],
    ["⌘⇧+x", null],
    ["command+shift+K", "mod+shift+k"],
    ["ctrl++", "ctrl++"],
    ["Shift+Enter", "shift+↩"],
    ["opt+ArrowUp", "alt+↑"],
    ["mod+esc", "mod+esc"],
    ["alt+ ", "alt+space"],
    ["mod+F12", "mod+f12"],
    ["ctrl+ctrl+k", null],
    ["mod+pageup", "mod+pageup"],
    ["hyper+k", null],
    ["mod+abc", null],
    ["mod + p", null],
  ])("chord %j reads as %j", (text, want) => {
    expect(normalizeChord(text)).toBe(want);
  });

  it("describes entries with the platform's keys and the person's own", () => {
    const linux = new Shortcuts(true);
    expect(linux.describe("conversation.new")).toBe("New session, like Ctrl+T (in a terminal: previous match)");
    expect(new Shortcuts(false).describe("conversation.new")).toBe("New session, like ⌘T (in a terminal: previous match)");
    linux.own.set("session.new", ["mod+shift+n"]);
    expect(linux.describe("conversation.new")).toBe("New session, like Ctrl+Shift+N (in a terminal: previous match)");
    expect(linux.describe("session.n")).toBe("Switch to session 1–10");
  });

  it("labels chords per platform", () => {
    expect(chordLabel("mod+shift+k", false)).toBe("⇧⌘K");
    expect(chordLabel("ctrl+alt+↩", false)).toBe("⌃⌥↩");
    expect(chordLabel("mod+shift+↩", true)).toBe("Ctrl+Shift+Enter");
    expect(chordLabel("alt+⌫", true)).toBe("Alt+Backspace");
    const lin = new Shortcuts(true);
    expect(lin.label("find")).toBe("Ctrl+Shift+F");
    expect(lin.label("terminal.clear")).toBe("Ctrl+Shift+K");
    expect(lin.label("session.n")).toBe("Ctrl+1 … Ctrl+0");
    expect(lin.label("palette")).toBe("Ctrl+K");
    expect(lin.label("session.step")).toBe("Ctrl+[  Ctrl+]");
    expect(new Shortcuts(false).label("find")).toBe("⌘F");
    expect(() => lin.label("nope")).toThrow('keys.json has no key "nope"');
    expect(Shortcuts.eventForm("mod+shift+↑", true)).toBe("Control+Shift+ArrowUp");
    expect(Shortcuts.eventForm("mod+↩", false)).toBe("Meta+Enter");
  });
});

describe("shortcut matching", () => {
  const lin = new Shortcuts(true);
  const mac = new Shortcuts(false);
  it.each([
    // [shortcuts, event, terminal focused, expected]
    [lin, ev("f", { ctrlKey: true }), true, null],
    [lin, ev("F", { ctrlKey: true, shiftKey: true }), true, { id: "find", index: 0 }],
    [lin, ev("k", { ctrlKey: true }), true, null],
    [lin, ev("k", { ctrlKey: true }), false, { id: "palette", index: 0 }],
    [lin, ev("K", { ctrlKey: true, shiftKey: true }), true, { id: "palette", index: 1 }],
    [mac, ev("!", { metaKey: true, shiftKey: true }, "Digit1"), false, null],
    [mac, ev("1", { metaKey: true }), false, { id: "session.n", index: 0 }],
    [mac, ev("0", { metaKey: true }), false, { id: "session.n", index: 9 }],
    [mac, ev("E", { metaKey: true, shiftKey: true }), false, { id: "tasks", index: 0 }],
    [mac, ev("e", { metaKey: true }), false, { id: "sessions", index: 0 }],
    [mac, ev("J", { metaKey: true, shiftKey: true }), false, { id: "needs.next", index: 0 }],
    [mac, ev("e", { metaKey: true, ctrlKey: true }), false, null],
    [mac, ev("e", { metaKey: true, altKey: true }), false, null],
    [lin, ev("e", { metaKey: true }), false, null],
    // A German layout types "+" where "]" lies; the physical position still steps.
    [lin, ev("+", { ctrlKey: true }, "BracketRight"), false, { id: "session.step", index: 1 }],
    [lin, ev("d", { ctrlKey: true }), false, { id: "split", index: 0 }],
  ] as const)("%#", (s, e, term, want) => {
    expect(s.matchApp(e, term)).toEqual(want);
  });

  it("matches exactly for local handlers and nothing while the switch is off", () => {
    const s = new Shortcuts(true);
    expect(s.matches("followup.steer", ev("Enter", { ctrlKey: true, shiftKey: true }))).toBe(true);
    expect(s.matches("followup.steer", ev("Enter", { ctrlKey: true }))).toBe(false);
    s.enabled = false;
    expect(s.matches("followup.steer", ev("Enter", { ctrlKey: true, shiftKey: true }))).toBe(false);
    expect(s.matchApp(ev("k", { ctrlKey: true }), false)).toBeNull();
  });

  it("own keys replace the defaults, and then find keeps the person's chord", () => {
    const s = new Shortcuts(true);
    s.own.set("find", ["mod+f"]);
    s.own.set("palette", []);
    expect(s.label("find")).toBe("Ctrl+F");
    expect(s.label("palette")).toBe("");
    expect(s.matchApp(ev("k", { ctrlKey: true }), false)).toBeNull();
  });
});
