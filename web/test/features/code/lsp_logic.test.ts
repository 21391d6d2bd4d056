import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Text } from "@codemirror/state";
import type { LspAnswer, Place } from "../../../src/features/code/commands";
import { hoverParts, LspTracker, lspStatus, toProblems, type LspCalls } from "../../../src/features/code/lsp_logic";

// Records every call; `open` answers when the test says so.
function fakeCalls() {
  const log: string[] = [];
  const opens: Array<(a: LspAnswer | null) => void> = [];
  const calls: LspCalls = {
    open: (p, path, text) => {
      log.push(`open ${p.cwd} ${path} ${text}`);
      return new Promise((resolve) => opens.push(resolve));
    },
    change: async (p, path, text) => void log.push(`change ${path} ${text}`),
    close: async (p, path) => void log.push(`close ${path}`),
    stop: async (p) => void log.push(`stop ${p.cwd}`),
  };
  return { calls, log, opens };
}
const place = (folder: string): Place => ({ cwd: folder, host: null });
const flush = () => vi.advanceTimersByTimeAsync(0);

describe("the language-server queue", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("sends one change 300 ms after the last keystroke of a long burst", async () => {
    const f = fakeCalls();
    const t = new LspTracker(f.calls, place);
    let text = "a";
    const opened = t.open("/p", "a.ts", () => text);
    await flush();
    f.opens[0]({ state: "ready", lang: "TypeScript" });
    expect(await opened).toEqual({ state: "ready", lang: "TypeScript" });
    for (let ms = 0; ms < 2000; ms += 100) {
      text += "x";
      t.change("/p", "a.ts", () => text);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(f.log.filter((l) => l.startsWith("change"))).toEqual([]);
    await vi.advanceTimersByTimeAsync(200);
    expect(f.log.filter((l) => l.startsWith("change"))).toEqual([`change a.ts ${text}`]);
  });

  it("closes after a running open, never opens a path closed before its turn, and stops last", async () => {
    const f = fakeCalls();
    const t = new LspTracker(f.calls, place);
    const first = t.open("/p", "a.ts", () => "A");
    const second = t.open("/p", "b.ts", () => "B");
    await flush();
    t.close("/p", "a.ts");
    t.close("/p", "b.ts");
    t.stop("/p");
    f.opens[0]({ state: "ready", lang: "TypeScript" });
    await first;
    expect(await second).toEqual({ state: "off", lang: null });
    await flush();
    expect(f.log).toEqual(["open /p a.ts A", "close a.ts", "stop /p"]);
  });

  it("stops wanting a path whose server is not ready and counts a failed open as off", async () => {
    const f = fakeCalls();
    const t = new LspTracker({ ...f.calls, open: async () => Promise.reject(new Error("x")) }, place);
    expect(await t.open("/p", "a.rs", () => "")).toEqual({ state: "off", lang: null });
    expect(t.isWanted("/p", "a.rs")).toBe(false);
    t.change("/p", "a.rs", () => "");
    await vi.advanceTimersByTimeAsync(1000);
    expect(f.log).toEqual([]);
  });
});

describe("problems", () => {
  const doc = Text.of(["let a = 1;", "", "let b = 2;"]);
  it("clamps, swaps and orders the server's records", () => {
    const got = toProblems(doc, [
      { line: 2, character: 8, end_line: 2, end_character: 4, severity: 2, message: " w ", source: "ts" },
      { line: 9, character: 0, end_line: 12, end_character: 3, severity: 1, message: "past the end" },
      { line: 0, character: 99, end_line: 0, end_character: 100, severity: 7, message: "" },
      { line: -1, character: 0, end_line: 0, end_character: 3, severity: 4, message: "hint" },
      { line: 0, character: 0, end_line: 0, end_character: 1, severity: 3, message: 5 },
    ]);
    expect(got).toEqual([
      { from: 10, to: 10, severity: "error", message: "Problem" },
      { from: doc.length, to: doc.length, severity: "error", message: "past the end" },
      { from: 16, to: 20, severity: "warning", message: "w", source: "ts" },
      { from: 0, to: 3, severity: "hint", message: "hint" },
    ]);
  });

  it("tells the status line what to show", () => {
    const ready: LspAnswer = { state: "ready", lang: "Rust" };
    expect(lspStatus(ready, 1, 0)).toEqual({ text: "1 error", counted: true });
    expect(lspStatus(ready, 2, 1)).toEqual({ text: "2 errors, 1 warning", counted: true });
    expect(lspStatus(ready, 0, 3).text).toBe("3 warnings");
    expect(lspStatus(ready, 0, 0).text).toBe("");
    expect(lspStatus(null, 1, 1).text).toBe("");
    expect(lspStatus({ state: "off", lang: "Rust" }, 0, 0).text).toBe("");
    expect(lspStatus({ state: "none", lang: "Rust" }, 0, 0).text).toBe("No language server for Rust");
    expect(lspStatus({ state: "refused", lang: "Rust", note: "No language server for Rust: no" }, 0, 0).text).toBe(
      "No language server for Rust: no",
    );
    expect(lspStatus({ state: "none", lang: null }, 0, 0).text).toBe("");
  });
});

describe("hover text", () => {
  it("splits fenced code from plain prose, at most eight parts", () => {
    const md =
      "```rust\n\nfn add() -> i32  \n```\n\n\n\n**add** adds [two](http://x) `numbers`.\n\n---\n# Note\nan \\* escape\n~~~\nunclosed";
    expect(hoverParts(md)).toEqual([
      { code: true, text: "fn add() -> i32" },
      { code: false, text: "add adds two numbers.\n\nNote\nan * escape" },
      { code: true, text: "unclosed" },
    ]);
    expect(hoverParts(Array.from({ length: 12 }, (_, i) => "```\nc" + i + "\n```").join("\n")).length).toBe(8);
    expect(hoverParts("  \n\n")).toEqual([]);
    // Any punctuation may be escaped; a backslash before a letter stays.
    expect(hoverParts("Vec\\<T\\> and a \\= b, \\@x, C:\\dir")).toEqual([{ code: false, text: "Vec<T> and a = b, @x, C:\\dir" }]);
  });
});
