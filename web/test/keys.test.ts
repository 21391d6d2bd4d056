import { describe, expect, it } from "vitest";
import { EMPTY_KEYS_TEXT, NEEDS_KEYS_OBJECT, checkKeysText, keysTextWith } from "../src/lib/keys-file";
import { KEYS, Shortcuts, chordLabel, normalizeChord, type KeyLike } from "../src/lib/shortcuts";

const ev = (key: string, mods: Partial<KeyLike> = {}, code?: string): KeyLike => ({ key, code, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });

describe("shortcut table", () => {
  it("has its 45 entries with unique ids, and no two app entries share a chord on either platform", () => {
    expect(KEYS).toHaveLength(45);
    expect(new Set(KEYS.map((k) => k.id)).size).toBe(45);
    expect(new Shortcuts(true).conflicts()).toEqual([]);
    expect(new Shortcuts(false).conflicts()).toEqual([]);
  });

  it.each([
    ["Cmd+P", "mod+p"], ["⌘⇧+x", null], ["command+shift+K", "mod+shift+k"], ["ctrl++", "ctrl++"], ["Shift+Enter", "shift+↩"],
    ["opt+ArrowUp", "alt+↑"], ["mod+esc", "mod+esc"], ["alt+ ", "alt+space"], ["mod+F12", "mod+f12"], ["ctrl+ctrl+k", null],
    ["mod+pageup", "mod+pageup"], ["hyper+k", null], ["mod+abc", null],
  ])("chord %j reads as %j", (text, want) => {
    expect(normalizeChord(text)).toBe(want);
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

describe("keys file", () => {
  const check = (keys: unknown, control = true) => checkKeysText(JSON.stringify({ keys }), control);

  it("reads spellings into the normal form", () => {
    expect(check({ palette: "Cmd+P" }).own.get("palette")).toEqual(["mod+p"]);
    expect(check({ palette: [] }).own.get("palette")).toEqual([]);
    expect(check({ palette: null }).own.get("palette")).toEqual([]);
    expect(check({ "session.step": ["mod+shift+[", "mod+shift+]"] }).own.get("session.step")).toEqual(["mod+shift+[", "mod+shift+]"]);
  });

  it.each([
    [{ settings: "mod+p" }, '"settings" (Settings) keeps its key.'],
    [{ nope: "mod+p" }, '"nope" is no command.'],
    [{ palette: 3 }, '"palette": write a key as "mod+p", a list of keys, or [] for none.'],
    [{ "session.step": ["mod+["] }, '"session.step" needs 2 keys, one per position.'],
    [{ "session.step": ["mod+u", "mod+U"] }, '"session.step": Ctrl+U is on two positions; each needs its own key.'],
    [{ palette: "mod+hyper" }, '"palette": "mod+hyper" is no key.'],
    [{ palette: "mod+q" }, '"palette": Ctrl+Q is Quit on macOS.'],
    [{ palette: "mod+shift+z" }, '"palette": Ctrl+Shift+Z is Redo on macOS.'],
    [{ palette: "alt+p" }, '"palette": App keys use Ctrl, with or without Shift.'],
    [{ palette: "mod+←" }, '"palette": Ctrl+← moves through or selects text in every text box.'],
    [{ "followup.edit": "p" }, '"followup.edit": Use a key with Ctrl, Alt or Shift.'],
    [{ "followup.edit": "shift+tab" }, '"followup.edit": Shift+Tab moves focus or selects text in the message box.'],
    [{ "followup.edit": "alt+↩" }, '"followup.edit": Alt+Enter starts a new line in the message box.'],
    [{ "followup.steer": "ctrl+↩" }, '"followup.steer": Ctrl+Enter sends the message.'],
    [{ "followup.edit": "ctrl+e" }, '"followup.edit": Ctrl+E edits text in the message box on macOS.'],
    [{ "followup.edit": "shift+p" }, '"followup.edit": Shift+P types a character; use Ctrl or an arrow key.'],
  ])("%j is refused: %s", (keys, message) => {
    const r = check(keys);
    expect(r.messages).toEqual([message]);
    expect(r.own.size).toBe(0);
  });

  it("words the chord in the macOS style there", () => {
    expect(check({ palette: "alt+p" }, false).messages).toEqual(['"palette": App keys use ⌘, with or without ⇧.']);
    expect(check({ palette: "mod+shift+z" }, false).messages).toEqual(['"palette": ⇧⌘Z is Redo on macOS.']);
  });

  it("skips a faulty entry and still applies the others", () => {
    const r = check({ settings: "mod+p", palette: "mod+p", tasks: ["mod+y", "mod+y"] });
    expect(r.messages).toHaveLength(1);
    expect([...r.own]).toEqual([["palette", ["mod+p"]], ["tasks", ["mod+y"]]]);
  });

  it.each([
    ["[1, 2]", NEEDS_KEYS_OBJECT],
    ['{"keys": []}', NEEDS_KEYS_OBJECT],
    ['{\n  "keys": {\n    "palette": mod\n  }\n}', "It is not valid JSON at line 3, column 16."],
    ['{"keys": {"a": "\\q"}}', "It is not valid JSON at line 1, column 18."],
    ['{"keys": {}} x', "It is not valid JSON at line 1, column 14."],
  ])("a broken file %j applies no key: %s", (text, why) => {
    const r = checkKeysText(text, true);
    expect(r.broken).toBe(why);
    expect(r.own.size).toBe(0);
  });

  it("writes known entries in table order, one chord as a string (but session.step as a list), unknown ones after", () => {
    const before = JSON.stringify({ keys: { zzz: "mod+q", tasks: ["mod+y"], palette: "mod+p" } });
    const text = keysTextWith(before, "session.step", ["mod+u", "mod+o"]);
    expect(text).toBe('{\n  "keys": {\n    "session.step": [\n      "mod+u",\n      "mod+o"\n    ],\n    "palette": "mod+p",\n    "tasks": [\n      "mod+y"\n    ],\n    "zzz": "mod+q"\n  }\n}\n');
    const after = keysTextWith(text, "sessions", ["mod+shift+y"]);
    expect(JSON.parse(after).keys).toEqual({ "session.step": ["mod+u", "mod+o"], palette: "mod+p", sessions: "mod+shift+y", tasks: ["mod+y"], zzz: "mod+q" });
    expect(Object.keys(JSON.parse(keysTextWith(after, "palette", null)).keys)).toEqual(["session.step", "sessions", "tasks", "zzz"]);
    expect(EMPTY_KEYS_TEXT).toBe('{\n  "keys": {}\n}\n');
  });
});
