import { describe, expect, it } from "vitest";
import { EMPTY_KEYS_TEXT, NEEDS_KEYS_OBJECT, checkKeysText, keysTextWith } from "../../../src/features/desktop/keys-file";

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
    [{ "followup.edit": "shift+space" }, '"followup.edit": Shift+Space types a character; use Ctrl or an arrow key.'],
  ])("%j is refused: %s", (keys, message) => {
    const r = check(keys);
    expect(r.messages).toEqual([message]);
    expect(r.own.size).toBe(0);
  });

  it("takes named keys written as one symbol, as the table's own defaults use them", () => {
    expect(check({ "followup.edit": "alt+up" }).own.get("followup.edit")).toEqual(["alt+↑"]);
    expect(check({ "followup.steer": "shift+backspace" }).messages).toEqual([]);
    expect(checkKeysText("", true)).toEqual({ own: new Map(), messages: [], broken: null, conflicts: [] });
  });

  it("words the chord in the macOS style there", () => {
    expect(check({ palette: "alt+p" }, false).messages).toEqual(['"palette": App keys use ⌘, with or without ⇧.']);
    expect(check({ palette: "mod+shift+z" }, false).messages).toEqual(['"palette": ⇧⌘Z is Redo on macOS.']);
  });

  it.each([
    [{ palette: "mod+e" }, true, ['"palette": Ctrl+E is already “Sessions”.']],
    [{ sessions: "mod+k" }, true, ['"sessions": Ctrl+K is already “Search sessions and commands”.']],
    [{ tasks: "mod+y", log: "mod+y" }, false, ['"log": ⌘Y is already “Tasks”.']],
    [{ palette: "mod+f" }, false, ['"palette": ⌘F is already “Find in the terminal”.']],
    // Elsewhere find has moved to Ctrl+Shift+F.
    [{ palette: "mod+f" }, true, []],
    [{ tasks: "mod+j", "needs.next": "mod+shift+e" }, true, []],
  ])("own keys %j (Control %s) that share a chord are reported, and still apply", (keys, control, conflicts) => {
    const r = check(keys, control);
    expect(r.conflicts).toEqual(conflicts);
    expect(r.messages).toEqual([]);
    expect([...r.own.keys()]).toEqual(Object.keys(keys));
  });

  it("skips a faulty entry and still applies the others", () => {
    const r = check({ settings: "mod+p", palette: "mod+p", tasks: ["mod+y", "mod+y"] });
    expect(r.messages).toHaveLength(1);
    expect([...r.own]).toEqual([
      ["palette", ["mod+p"]],
      ["tasks", ["mod+y"]],
    ]);
  });

  it.each([
    ["[1, 2]", NEEDS_KEYS_OBJECT],
    ['{"keys": []}', NEEDS_KEYS_OBJECT],
    ['{\n  "keys": {\n    "palette": mod\n  }\n}', "It is not valid JSON at line 3, column 16."],
    ['{"keys": {"a": "\\q"}}', "It is not valid JSON at line 1, column 18."],
    ['{"keys": {}} x', "It is not valid JSON at line 1, column 14."],
    ["\n", "It is not valid JSON at line 2, column 1."],
  ])("a broken file %j applies no key: %s", (text, why) => {
    const r = checkKeysText(text, true);
    expect(r.broken).toBe(why);
    expect(r.own.size).toBe(0);
  });

  it("writes known entries in table order, one chord as a string (but session.step as a list), unknown ones after", () => {
    const before = JSON.stringify({ keys: { zzz: "mod+q", tasks: ["mod+y"], palette: "mod+p" } });
    const text = keysTextWith(before, "session.step", ["mod+u", "mod+o"]);
    expect(text).toBe(
      '{\n  "keys": {\n    "session.step": [\n      "mod+u",\n      "mod+o"\n    ],\n    "palette": "mod+p",\n    "tasks": [\n      "mod+y"\n    ],\n    "zzz": "mod+q"\n  }\n}\n',
    );
    const after = keysTextWith(text, "sessions", ["mod+shift+y"]);
    expect(JSON.parse(after).keys).toEqual({
      "session.step": ["mod+u", "mod+o"],
      palette: "mod+p",
      sessions: "mod+shift+y",
      tasks: ["mod+y"],
      zzz: "mod+q",
    });
    expect(Object.keys(JSON.parse(keysTextWith(after, "palette", null)).keys)).toEqual(["session.step", "sessions", "tasks", "zzz"]);
    expect(EMPTY_KEYS_TEXT).toBe('{\n  "keys": {}\n}\n');
  });
});
