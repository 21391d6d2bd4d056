import { describe, expect, it } from "vitest";

import {
  RequestCache,
  cutNote,
  groupCandidates,
  mediaUrl,
  moreMenuGroups,
  moreTitle,
  offText,
  pageRequestWidth,
  pageShownWidth,
  pagesText,
  resolveAgainst,
  rowLayout,
  sessionMediaList,
  sizeText,
  splitKeyHint,
  trapTarget,
  viewerPlace,
  withoutFrontMatter,
  zoomIn,
  zoomOut,
  type MediaCandidate,
  type MediaInfo,
} from "../../../src/features/media/logic";

describe("media tiles and sizes", () => {
  it("lays a row out with a more button only when tiles are hidden", () => {
    expect(rowLayout(500, 10)).toEqual({ shown: 3, more: 7 });
    expect(moreTitle(7)).toBe("7 more files");
    expect(moreTitle(1)).toBe("1 more file");
    // Room for one tile only: that tile, and no more button.
    expect(rowLayout(100, 5)).toEqual({ shown: 1, more: 0 });
    expect(rowLayout(120, 1)).toEqual({ shown: 1, more: 0 });
    expect(rowLayout(232, 10)).toEqual({ shown: 1, more: 9 });
    expect(rowLayout(500, 4)).toEqual({ shown: 4, more: 0 });
  });

  it.each([
    [5, 5, true, "The first 5 lines. Open shows the whole file."],
    [20, 20, true, "The first 20 lines. Open shows the whole file."],
    [20, 8, true, null],
    [5, 5, false, null],
  ])("notes a cut excerpt of %d lines with %d shown (cut: %s)", (lines, shown, cut, note) => expect(cutNote(lines, shown, cut)).toBe(note));

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "2 KB"],
    [3 * 1048576 + 104858, "3.1 MB"],
    [41943041, "40 MB"],
  ])("writes %d bytes as %s", (n, text) => expect(sizeText(n)).toBe(text));

  it("names what a tile without a picture shows", () => {
    const base: MediaInfo = {
      path: "/p/a.png",
      name: "a.png",
      kind: "image",
      size: 41943041,
      token: "",
      v: "",
      pages: null,
      aspect: null,
      missing: false,
      too_large: false,
      hidden: null,
      note: null,
    };
    expect(offText({ ...base, missing: true })).toBe("Gone");
    expect(offText({ ...base, hidden: "Ondrel does not show this file." })).toBe("Withheld");
    expect(offText({ ...base, too_large: true })).toBe("40 MB");
    expect(offText({ ...base, kind: "pdf", note: "Pages show on macOS only — open the PDF instead." })).toBe("No preview");
    expect(pagesText(null)).toBe("PDF");
    expect(pagesText(1)).toBe("1 page");
    expect(pagesText(3)).toBe("3 pages");
    expect(mediaUrl({ token: "ab", v: "1f-2" }, "thumb=320")).toBe("cloudmedia://localhost/ab?v=1f-2&thumb=320");
  });
});

describe("the viewer's zoom and pages", () => {
  it("steps zoom between 0.1 and 8", () => {
    expect(zoomIn(0.6)).toBe(0.75);
    expect(zoomIn(0.7505)).toBe(1);
    expect(zoomIn(8)).toBe(8);
    expect(zoomOut(0.1)).toBe(0.1);
    expect(zoomOut(1)).toBe(0.75);
  });

  it("asks for page widths in steps of 200 within 200 and 2400", () => {
    expect(pageRequestWidth(700, 2)).toBe(1400);
    expect(pageRequestWidth(701, 1)).toBe(800);
    expect(pageRequestWidth(100, 1)).toBe(200);
    expect(pageRequestWidth(980, 4)).toBe(2400);
    expect(pageShownWidth(1200, null)).toBe(980);
    expect(pageShownWidth(100, 0.1)).toBe(160);
    expect(pageShownWidth(548, 2)).toBe(1000);
  });
});

describe("tiles and cards per conversation item", () => {
  it("groups media before PDFs, cards up to six, and mine only when all were attached", () => {
    const c = (path: string, at: number, via: MediaCandidate["via"] = "read"): MediaCandidate => ({ path, at, via });
    const media = [c("/p/doc.pdf", 2), c("/p/a.png", 2), c("/p/a.png", 2), c("/p/b.JPG", 2, "attached"), c("/p/x.png", 4, "attached")];
    for (let i = 0; i < 8; i++) media.push(c(`/p/n${i}.md`, 5, "attached"));
    media.push(c("/p/r.md", 6, "attached"), c("/p/r.png", 6, "written"));
    const { tiles, cards } = groupCandidates(media);
    expect(tiles.get(2)).toEqual({ at: 2, paths: ["/p/a.png", "/p/b.JPG", "/p/doc.pdf"], mine: false });
    expect(tiles.get(4)?.mine).toBe(true);
    expect(cards.get(5)?.paths.length).toBe(6);
    expect(cards.get(5)?.mine).toBe(true);
    expect(cards.get(6)?.mine).toBe(true);
    expect(tiles.get(6)?.mine).toBe(false);
  });

  it("lists a session's media: candidates in order, then artifacts newest first, each once", () => {
    const media: MediaCandidate[] = [
      { path: "/p/b.png", at: 1, via: "read" },
      { path: "/p/notes.md", at: 2, via: "written" },
      { path: "/p/a.pdf", at: 3, via: "result" },
    ];
    const artifacts = [
      { path: "/p/old.svg", ts: "2026-01-01T10:00:00Z" },
      { path: "/p/b.png", ts: "2026-01-01T12:00:00Z" },
      { path: "/p/new.jpg", ts: "2026-01-01T11:00:00Z" },
      { path: "/p/report.txt", ts: "2026-01-01T13:00:00Z" },
    ];
    expect(sessionMediaList(media, artifacts, "/p")).toEqual(["/p/b.png", "/p/a.pdf", "/p/new.jpg", "/p/old.svg"]);
    expect(sessionMediaList([], [], "/p")).toEqual([]);
    // A relative artifact counts from the session's folder, once.
    const relative = [...artifacts, { path: "out/chart.png", ts: "2026-01-01T14:00:00Z" }, { path: "b.png", ts: "2026-01-01T09:00:00Z" }];
    expect(sessionMediaList(media, relative, "/p/")).toEqual(["/p/b.png", "/p/a.pdf", "/p/out/chart.png", "/p/new.jpg", "/p/old.svg"]);
  });

  it("drops a Markdown file's front matter and resolves opener paths", () => {
    const cases: Array<[string, string, string]> = [
      ["/p/a.md", "---\ntitle: x\n---\n# Head\nbody", "# Head\nbody"],
      ["/p/a.md", "---\n---\n# Head", "# Head"],
      ["/p/A.MARKDOWN", "---\r\ntitle: x\r\ntags: [a]\r\n---\r\n# Head\r\n", "# Head\r\n"],
      ["/p/a.mdx", "---\r\n---\r\nbody", "body"],
      ["/p/a.md", "---\ntitle: x\n---", ""],
      ["/p/a.md", "---\ntitle: x\nno end", "---\ntitle: x\nno end"],
      ["/p/a.md", "# Head\n---\nx\n---\n", "# Head\n---\nx\n---\n"],
      ["/p/a.txt", "---\nx\n---\nbody", "---\nx\n---\nbody"],
    ];
    for (const [path, text, want] of cases) expect(withoutFrontMatter(path, text), JSON.stringify(text)).toBe(want);
    expect(resolveAgainst("/p/", "./img/a.png")).toBe("/p/img/a.png");
    expect(resolveAgainst("/p", "/q/a.png")).toBe("/q/a.png");
  });
});

describe("request caches", () => {
  it("reuses answers for 20 seconds, drops failures and keeps 600 keys", async () => {
    let now = 0;
    const cache = new RequestCache<number>(20000, 600, () => now);
    let asked = 0;
    const ask = () => Promise.resolve(++asked);
    await cache.get("k", ask);
    await cache.get("k", ask);
    expect(asked).toBe(1);
    now = 20000;
    expect(await cache.get("k", ask)).toBe(2);
    expect(await cache.get("k", ask, true)).toBe(3);
    await cache.get("bad", () => Promise.reject(new Error("no"))).catch(() => {});
    expect(await cache.get("bad", ask)).toBe(4);
    for (let i = 0; i < 700; i++) void cache.get(`x${i}`, ask);
    expect(cache.size()).toBe(600);
  });
});

describe("the viewer's place", () => {
  const shown = { cwd: "/p", host: null, session: "c1" };
  it.each([
    ["no folder: the session's own place", shown, "", null, { cwd: "/p", host: null, session: "c1" }],
    ["the session's folder", shown, "/p", null, { cwd: "/p", host: null, session: "c1" }],
    ["a folder inside the session's", shown, "/p/sub", null, { cwd: "/p/sub", host: null, session: null }],
    ["another folder", shown, "/q", "box", { cwd: "/q", host: "box", session: null }],
    ["no session shown", null, "/p", null, { cwd: "/p", host: null, session: null }],
  ] as const)("%s", (_, cur, folder, host, want) => {
    expect(viewerPlace(cur, folder, host)).toEqual(want);
  });
});

describe("the viewer's head and focus", () => {
  it("lists the folded buttons in two groups with their keys as hints", () => {
    expect(splitKeyHint("Previous (←)")).toEqual({ label: "Previous", hint: "←" });
    expect(splitKeyHint("Back to fit (0)")).toEqual({ label: "Back to fit", hint: "0" });
    expect(splitKeyHint("Fit")).toEqual({ label: "Fit", hint: null });
    const groups = moreMenuGroups([
      [
        { id: "prev", label: "Previous (←)", disabled: true },
        { id: "next", label: "Next (→)", disabled: false },
      ],
      [
        { id: "out", label: "Zoom out (−)", disabled: false },
        { id: "fit", label: "Fit", disabled: false },
        { id: "in", label: "Zoom in (+)", disabled: false },
      ],
    ]);
    expect(groups.map((g) => g.map((e) => [e.id, e.label, e.hint, e.disabled]))).toEqual([
      [
        ["prev", "Previous", "←", true],
        ["next", "Next", "→", false],
      ],
      [
        ["out", "Zoom out", "−", false],
        ["fit", "Fit", null, false],
        ["in", "Zoom in", "+", false],
      ],
    ]);
    // A single file has no navigation group; a file without a token no zoom.
    expect(moreMenuGroups([[], [{ id: "fit", label: "Fit", disabled: false }]])).toHaveLength(1);
    expect(moreMenuGroups([[], []])).toEqual([]);
  });

  it("keeps Tab inside the trap, wrapping at both ends", () => {
    const cases: Array<[number, number, boolean, number]> = [
      [4, 0, false, 1],
      [4, 3, false, 0],
      [4, 0, true, 3],
      [4, 2, true, 1],
      [4, -1, false, 0],
      [4, -1, true, 3],
      [1, 0, false, 0],
      [0, -1, false, -1],
    ];
    for (const [count, at, back, want] of cases) expect(trapTarget(count, at, back), `${count} ${at} ${back}`).toBe(want);
  });
});
