import { describe, expect, it } from "vitest";

import {
  chipLabel,
  chipTooltip,
  docAnchorSummary,
  docsReason,
  docsStatePanel,
  docTimeMs,
  docUpdatePrompt,
  focusLine,
  groupPages,
  numberedLines,
  pageResolver,
  rowSub,
  titleSlug,
  updateSessionName,
  type DocAnchor,
  type DocPage,
  type DocSummary,
} from "../../../src/features/docs/logic";

const row = (o: Partial<DocSummary>): DocSummary => ({
  id: "a",
  title: "A",
  status: "canonical",
  kind: null,
  anchor_state: "fresh",
  to_verify: 0,
  gone: 0,
  open_notes: 0,
  ...o,
});
const anchor = (o: Partial<DocAnchor>): DocAnchor => ({ kind: "file", path: "", symbol: null, line: null, state: "fresh", ...o });

describe("docs list", () => {
  it("groups, matches every word and words the rows", () => {
    const pages = [
      row({ id: "1", title: "API Guide", status: "draft", summary: "how the api works" }),
      row({ id: "2", title: "Guide", summary: "An API tour" }),
      row({ id: "3", title: "Old", status: "retired" }),
      row({ id: "4", title: "Odd", status: "archived" }),
    ];
    expect(groupPages(pages, "").map((g) => [g.label, g.pages.map((p) => p.id)])).toEqual([
      ["Canonical", ["2"]],
      ["Drafts", ["1"]],
      ["Retired", ["3"]],
    ]);
    expect(groupPages(pages, "api guide").flatMap((g) => g.pages.map((p) => p.id))).toEqual(["2", "1"]);
  });

  it.each([
    // query, ids of the pages it matches
    ["release\u0085ship", ["5"]],
    ["RELEASE\u3000Ship", ["5"]],
    ["release\uFEFFship", []],
    ["release shipping", []],
    ["7", []],
  ])("the query %j matches %j, split at Unicode white space", (query, ids) => {
    const pages = [row({ id: "5", title: "Release Notes", summary: "How we ship" }), row({ id: 7 as unknown as string, title: "Other" })];
    expect(groupPages(pages, query).flatMap((g) => g.pages.map((p) => p.id))).toEqual(ids);
  });

  it("words the rows", () => {
    expect(rowSub(row({ kind: "guide", to_verify: 2, gone: 1, open_notes: 1 }))).toBe("guide · 2 to verify · 1 gone · 1 note");
    expect(rowSub(row({ kind: "page", anchor_state: "gone", open_notes: 2 }))).toBe("anchor gone · 2 notes");
    expect(docAnchorSummary({ anchor_state: "to_verify" })).toBe("to verify");
  });

  it("picks the state panel", () => {
    expect(docsStatePanel(undefined)).toEqual({ kind: "loading" });
    expect(docsStatePanel({ ok: false, needs_update: true, pages: [] })?.kind).toBe("needs_update");
    expect(docsStatePanel({ ok: false, code: "not_synced", pages: [] })?.kind).toBe("not_synced");
    expect(docsStatePanel({ ok: false, code: "no_vault", local: "unavailable", local_reason: "locked", pages: [] })).toEqual({
      kind: "error",
      title: "The docs could not be read",
      text: "locked",
    });
    expect(docsStatePanel({ ok: false, linked: false, local: "needs_update", pages: [] })?.kind).toBe("needs_update");
    expect(docsStatePanel({ ok: false, reason: 3, pages: [] })).toMatchObject({ text: "Ondrel did not answer." });
    expect(docsStatePanel({ ok: true, pages: [] })).toEqual({ kind: "empty" });
    expect(docsStatePanel({ ok: true, pages: [row({})] })).toBeNull();
    expect(docsReason({ ok: false, code: "no_vault", pages: [] })).toContain(
      "Update to Ondrel 3.12.6 or newer to keep docs for projects on this computer.",
    );
  });
});

describe("page reader", () => {
  it.each([
    ["2024-05-01T10:00:00Z", Date.UTC(2024, 4, 1, 10)],
    ["1714557600", Date.UTC(2024, 4, 1, 10)],
    ["1714557600000", Date.UTC(2024, 4, 1, 10)],
    ["yesterday", null],
    ["", null],
  ])("reads the time %j", (text, ms) => expect(docTimeMs(text)).toBe(ms));

  it("labels anchors and finds the focus line", () => {
    const a = anchor({ path: "src/net/conn.rs", symbol: "Conn::open", line: 42, state: "noted" });
    expect(chipLabel(a)).toBe("conn.rs · Conn::open");
    expect(chipTooltip(a)).toBe("src/net/conn.rs · Conn::open:42\nThe code moved; a note accounts for it.\nClick to preview");
    expect(chipTooltip(anchor({ path: "x", state: "gone" }))).toBe("x\nThis file or symbol no longer exists.");
    expect(chipLabel(anchor({}))).toBe("(root)");
    const src = "// open the door\nimpl Conn {\n  fn open(&self) {}\n}\n";
    expect(focusLine(src, { line: null, symbol: "net::Conn::open" })).toBe(3);
    expect(focusLine(src, { line: 0, symbol: "door" })).toBe(1);
    expect(focusLine(src, { line: 7, symbol: null })).toBe(7);
    // Whole words in any script, and a symbol whose last part is empty.
    expect(focusLine("// café helpers\n\nfn café() {\n", { line: null, symbol: "m::café" })).toBe(3);
    expect(focusLine("// cafés\nfn café() {\n", { line: null, symbol: "café" })).toBe(2);
    expect(focusLine(src, { line: null, symbol: "Conn::" })).toBe(1);
    expect(numberedLines("a\r\nb\n")).toEqual([
      [1, "a"],
      [2, "b"],
    ]);
  });

  it("builds the agents' texts", () => {
    expect(updateSessionName("A very long title about the storage engine")).toBe("Docs · A very long title about the stora");
    const page: DocPage = {
      id: "p",
      title: "Store",
      status: "draft",
      kind: "guide",
      updated: null,
      anchor_state: "gone",
      anchors: [anchor({ path: "a.rs", state: "gone" })],
      notes: [],
      sections: [
        {
          id: "s0",
          heading: "",
          level: 0,
          text: "",
          notes: [],
          anchors: [anchor({ path: "b.rs", symbol: "f", state: "to_verify" }), anchor({ path: "a.rs", state: "gone" })],
        },
      ],
      to_verify: 1,
      gone: 2,
      open_notes: 1,
    };
    expect(docUpdatePrompt(page)).toBe(
      "Update the doc page “Store” (id `p`) so it matches the code again.\n\n" +
        "- Read it with ctx_doc (it is a draft page, kind guide).\n" +
        "- Check what moved: `a.rs` (gone), `b.rs#f` (to verify).\n" +
        "- Work the 1 open note into the text where they still hold.\n" +
        "- Write every change through ctx_doc and re-pin the anchors; never edit the vault or its files by hand.\n" +
        "- Keep the page's structure and voice. Finish with a short list of what you changed.",
    );
    expect(titleSlug("Setup Guide_v2 (draft)")).toBe("setup-guide-v2-draft");
    expect(titleSlug("Acme™ Guide")).toBe("acmeTM-guide");
    const r = pageResolver([row({ id: "docs/setup", title: "Other" }), row({ id: "z", title: "Setup" }), row({ id: "x", title: "Ex" })]);
    const cases: [string, string | null][] = [
      ["setup", "docs/setup"],
      ["https://x/setup", null],
      ["cloud-doc:docs/Setup.MD#top", "docs/setup"],
      ["page:x", "x"],
      // Only ".md" is matched without case: "PAGE:x" keeps its prefix and names no page.
      ["PAGE:x", null],
      ["Doc:x", null],
    ];
    for (const [target, id] of cases) expect(r(target)?.id ?? null, target).toBe(id);
  });
});
