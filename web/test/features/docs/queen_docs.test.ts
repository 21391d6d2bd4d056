import { describe, expect, it } from "vitest";

import type { DocListAnswer, DocPageAnswer, DocSummary } from "../../../src/features/docs/logic";
import { queenDocs, type DocsPort } from "../../../src/features/docs/queen_docs";

const row = (id: string, title: string, o: Partial<DocSummary> = {}): DocSummary => ({
  id,
  title,
  status: "canonical",
  kind: null,
  anchor_state: "fresh",
  to_verify: 0,
  gone: 0,
  open_notes: 0,
  ...o,
});

function port(list: DocListAnswer, page: (id: string) => DocPageAnswer, current = () => true) {
  const asked: string[] = [];
  const p: DocsPort = { list: async () => list, page: async (id) => (asked.push(id), page(id)), current };
  return { p, asked };
}

describe("cloud_docs", () => {
  const list: DocListAnswer = {
    ok: true,
    vault: "team",
    total: 3,
    matched: 3,
    pages: [row("docs/setup-guide", "Setup Guide"), row("s2", "Setup", { to_verify: 2 }), row("z", "Zed")],
  };

  it("reads the page whose title equals the text before one that only holds it", async () => {
    const { p, asked } = port(list, (id) => ({
      ok: true,
      page: {
        id,
        title: "Setup",
        status: "draft",
        kind: null,
        updated: null,
        anchor_state: "fresh",
        anchors: [],
        notes: [],
        to_verify: 0,
        gone: 0,
        open_notes: 1,
        sections: [
          {
            id: "s0",
            heading: "",
            level: 0,
            text: "x".repeat(6001),
            anchors: [{ kind: "file", path: "a.rs", symbol: "f", line: null, state: "gone" }],
            notes: [{ id: "n0", body: "open one", state: "open", author: null, at: null }],
          },
          // UTF-16 units count: 4000 faces are 8000 units and are cut, 3000 are 6000 and stay whole
          { id: "s1", heading: "Faces", level: 1, text: "😀".repeat(4000), anchors: [], notes: [] },
          { id: "s2", heading: "More", level: 1, text: "😀".repeat(3000), anchors: [], notes: [] },
        ],
      },
    }));
    const r = (await queenDocs(p, "/p", null, " SETUP ")) as {
      page: { sections: Array<{ heading: null; text: string; anchors: string[]; notes: string[] }>; anchors: string[] };
    };
    expect(asked).toEqual(["s2"]);
    expect(r.page.sections[0]!.heading).toBeNull();
    expect(r.page.sections[0]!.text).toBe("x".repeat(6000) + "\n…");
    expect(r.page.sections.slice(1).map((x) => x.text)).toEqual(["😀".repeat(3000) + "\n…", "😀".repeat(3000)]);
    expect(r.page.sections[0]!.anchors).toEqual(["a.rs#f (gone)"]);
    // The page's own anchors only: a section's stay with the section.
    expect(r.page.anchors).toEqual([]);
  });

  it("lists, withholds after an account change and names the pages it could not find", async () => {
    const listed = await queenDocs(port(list, () => ({ ok: false })).p, "/p", "setup", null);
    expect((listed as { pages: unknown[] }).pages[1]).toEqual({
      id: "s2",
      title: "Setup",
      status: "canonical",
      kind: null,
      anchors: "fresh",
      to_verify: 2,
    });
    expect(
      await queenDocs(
        port(
          list,
          () => ({ ok: false }),
          () => false,
        ).p,
        "/p",
        null,
        null,
      ),
    ).toEqual({ known: false, project: "/p", why: "The account changed while Ondrel answered. Try again." });
    const missing = (await queenDocs(port(list, () => ({ ok: false })).p, "/p", null, "nothing")) as { why: string; pages: unknown[] };
    expect(missing.why).toBe('No page "nothing".');
    expect(missing.pages).toHaveLength(3);
    expect(await queenDocs(port({ ok: true, pages: [] }, () => ({ ok: false })).p, "/p", "q", null)).toMatchObject({
      why: "No page matches.",
    });
  });
});
