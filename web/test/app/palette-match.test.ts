import { describe, expect, it } from "vitest";
import { matchEntry, orderEntries, type PaletteEntry } from "../../src/app/palette-match";

const SECTIONS = ["Needs you", "Sessions", "Projects", "Commands", "Ended"];
const cmd = (label: string, extra: Partial<PaletteEntry> = {}): PaletteEntry => ({ id: label, section: "Commands", label, ...extra });

describe("palette matcher", () => {
  it("scores the start of the label, a word start, inside, and note or section", () => {
    expect(matchEntry(cmd("Tasks"), "ta")!.score).toBe(0);
    expect(matchEntry(cmd("Next that needs you"), "needs")!.score).toBe(1);
    expect(matchEntry(cmd("Settings › Account"), "acc")!.score).toBe(1);
    expect(matchEntry(cmd("Messages"), "ssa")!.score).toBe(2);
    expect(matchEntry(cmd("Plugins", { note: "MCP servers" }), "mcp")!.score).toBe(3);
    expect(matchEntry(cmd("Plugins"), "comm")!.score).toBe(3);
    expect(matchEntry(cmd("Settings", { words: ["account"] }), "acc")!.score).toBe(3);
    expect(matchEntry(cmd("Tasks"), "ta")!.marks).toEqual([0, 1]);
  });

  it("marks characters, a character outside the BMP counting as one", () => {
    expect(matchEntry(cmd("🚀 deploy"), "dep")!.marks).toEqual([2, 3, 4]);
    expect(matchEntry(cmd("🚀 deploy 🚀 now"), "dpn")!.marks).toEqual([2, 4, 11]);
  });

  it("msg matches Messages only fuzzily and loosely", () => {
    const m = matchEntry(cmd("Messages"), "msg")!;
    expect(m).toMatchObject({ fuzzy: true, loose: true, marks: [0, 2, 5] });
    expect(m.score).toBeCloseTo(4 + 3 / 8);
    expect(matchEntry(cmd("Messages"), "x")).toBeNull();
    expect(matchEntry(cmd("Messages"), "mz")).toBeNull();
  });

  it("drops loose matches when something matched plainly", () => {
    const entries = [cmd("Messages"), cmd("Send msg to all")];
    expect(orderEntries(entries, "msg", SECTIONS)[0]!.entries.map((x) => x.entry.label)).toEqual(["Send msg to all"]);
    expect(orderEntries([cmd("Messages")], "msg", SECTIONS)[0]!.entries).toHaveLength(1);
  });

  it("set acc lists Settings › Account before Settings", () => {
    const entries = [cmd("Settings", { words: ["account", "appearance"] }), cmd("Settings › Account"), cmd("Tasks")];
    expect(orderEntries(entries, "set acc", SECTIONS).flatMap((g) => g.entries.map((x) => x.entry.label))).toEqual([
      "Settings › Account",
      "Settings",
    ]);
  });

  it("browses with limits and orders sections by their best entry while searching", () => {
    const sessions = Array.from({ length: 8 }, (_, i): PaletteEntry => ({ id: `s${i}`, section: "Sessions", label: `Session ${i}` }));
    const projects = Array.from({ length: 5 }, (_, i): PaletteEntry => ({ id: `p${i}`, section: "Projects", label: `Project ${i}` }));
    const ended = Array.from({ length: 5 }, (_, i): PaletteEntry => ({ id: `e${i}`, section: "Ended", label: `Old ${i}` }));
    const commands = Array.from({ length: 30 }, (_, i) => cmd(`Command ${i}`));
    const all = [...ended, ...commands, ...projects, ...sessions];
    const browse = orderEntries(all, "", SECTIONS);
    expect(browse.map((g) => [g.section, g.entries.length])).toEqual([
      ["Sessions", 5],
      ["Projects", 3],
      ["Commands", 30],
      ["Ended", 3],
    ]);
    const search = orderEntries([...all, cmd("Project settings")], "proj", SECTIONS);
    expect(search.map((g) => g.section)).toEqual(["Projects", "Commands"]);
    expect(search[0]!.entries).toHaveLength(5);
    expect(orderEntries(all, "zzzz", SECTIONS)).toEqual([]);
  });
});
