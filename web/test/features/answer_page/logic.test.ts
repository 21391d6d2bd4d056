import { describe, expect, it } from "vitest";

import {
  PageCache,
  acceptedSvg,
  diagramDocument,
  diagramTitle,
  pageDocument,
  NO_WEBRTC,
  pagePolicy,
  pageTitle,
  saveName,
  sizeText,
  sourceKey,
  splitAnswer,
  withoutMetas,
} from "../../../src/features/answer_page/logic";

const PAGE = "<!DOCTYPE HTML>\n<html><head><title>Q3 &amp; more</title></head><body><h1>Ignored</h1></body></html>";
const fence = (tag: string, body: string, f = "```") => `${f}${tag}\n${body}\n${f}`;

describe("splitting an answer", () => {
  it("turns an upper-case doctype block into a page, and leaves a block without one as code", () => {
    const s = splitAnswer(`Here it is:\n${fence("html", PAGE)}\nDone.`);
    expect(s.parts.map((p) => p.kind)).toEqual(["md", "page", "md"]);
    expect(s.parts[1]).toMatchObject({ kind: "page", title: "Q3 & more", key: sourceKey(PAGE), source: PAGE });
    const code = `x\n${fence("html", "<div>just a div</div>")}\n<html> mentioned`;
    expect(splitAnswer(code).parts).toEqual([{ kind: "md", text: code }]);
  });

  it("takes a page after comments and a byte-order mark, in an untagged or tilde fence; an unclosed fence stays Markdown", () => {
    const src = "\uFEFF <!-- made by hand -->\n<html lang=en><p>x</p></html>";
    expect(splitAnswer(fence("", src, "~~~~")).parts.map((p) => p.kind)).toEqual(["page"]);
    const open = "a\n```html\n<!doctype html><p>never closed";
    expect(splitAnswer(open).parts).toEqual([{ kind: "md", text: open }]);
    // A shorter closing fence does not close it.
    expect(splitAnswer("````mermaid\ngraph TD\n```\nA-->B\n````").parts.map((p) => p.kind)).toEqual(["diagram"]);
  });

  it("makes diagrams of mermaid blocks that are not blank, keyed apart from pages", () => {
    const s = splitAnswer(`${fence("Mermaid", "sequenceDiagram\n  A->>B: hi")}\n${fence("mermaid", "   ")}`);
    expect(s.parts.map((p) => [p.kind, "title" in p ? p.title : ""])).toEqual([
      ["diagram", "Sequence diagram"],
      ["md", ""],
    ]);
    expect((s.parts[0] as { key: string }).key).toBe(`mmd-${sourceKey("sequenceDiagram\n  A->>B: hi")}`);
  });

  it("names up to three HTML files: links first, then mentions of files the turn wrote", () => {
    const written = ["/w/app/out/report.html", "/w/app/b.html", "/w/app/c.htm", "/w/app/d.html"];
    const s = splitAnswer(
      "See [the report](out/report.html), [web](https://x.org/a.html), [home](~/x.html).\nAlso out/report.html, app/b.html, c.htm and /w/app/d.html.",
      written,
    );
    expect(s.files).toEqual(["out/report.html", "/w/app/b.html", "/w/app/d.html"]);
    // Mentions are not only of ASCII letters.
    expect(splitAnswer("I wrote Relatório/página.html.", ["/home/ana/Relatório/página.html"]).files).toEqual([
      "/home/ana/Relatório/página.html",
    ]);
    // A bare file name never matches; nothing found is plain Markdown.
    expect(splitAnswer("wrote c.htm", written)).toEqual({ parts: [{ kind: "md", text: "wrote c.htm" }], files: [] });
  });
});

describe("titles and names", () => {
  it.each([
    ["---\ntitle: Release flow\n---\nflowchart LR\n A-->B", "Release flow"],
    ['---\ntitle: "Quoted flow"\n---\nflowchart LR\n A-->B', '"Quoted flow"'],
    ["---\nconfig:\n  title: nested\n---\nflowchart LR\n A-->B", "Flowchart"],
    ["%% note\nsequenceDiagram\n A->>B: x", "Sequence diagram"],
    ['pie title Pets\n "Dogs": 3', "Pets"],
    ["gantt\n  title Plan for Q3\n  section A", "Plan for Q3"],
    ["graph TD\naccTitle: Reach\nA-->B", "Reach"],
    ["notADiagram foo", "Diagram"],
    ["C4Context\n title System", "System"],
  ])("diagram %j is %j", (src, want) => expect(diagramTitle(src)).toBe(want));

  it.each([
    ["<html><title>  </title><h1>Big <i>news</i> &#x263A;</h1>", "Big news ☺"],
    ["<html><p>none</p>", "Page"],
    [`<title>${"a".repeat(130)}</title>`, "a".repeat(119) + "…"],
  ])("page %j is %j", (src, want) => expect(pageTitle(src)).toBe(want));

  it("sizes and save names", () => {
    expect([sizeText(1023), sizeText(1024), sizeText(10_000)]).toEqual(["1023 bytes", "1 KB", "10 KB"]);
    expect([saveName("Q3 & More!", false), saveName("", true), saveName("Über flow", true)]).toEqual([
      "q3-more.html",
      "diagram.svg",
      "ber-flow.svg",
    ]);
  });
});

describe("the page cache", () => {
  it("keeps one entry per key and drops the least recently used past the cap", () => {
    const c = new PageCache(10);
    const put = (k: string, n: number) => c.put(k, { source: "x".repeat(n), title: k, diagram: false });
    put("a", 4);
    put("b", 4);
    put("a", 4); // only marks it used
    put("c", 4); // over 10: "b" goes, the oldest
    expect([c.get("a")?.title, c.get("b"), c.get("c")?.title]).toEqual(["a", undefined, "c"]);
    put("big", 50); // never drops itself
    expect([c.get("a"), c.get("big")?.title]).toEqual([undefined, "big"]);
  });

  it("keys by both hashes and the length", () => {
    expect(sourceKey("")).toBe("811c9dc5" + "9747b28c" + "0");
    expect(sourceKey("ab")).not.toBe(sourceKey("ba"));
    expect(sourceKey("x".repeat(300)).endsWith("12c")).toBe(true);
  });
});

describe("the frames", () => {
  it("takes out metas that move the page, keeps the harmless ones, and holds back what never settles", () => {
    expect(withoutMetas('<meta http-equiv="refresh" content="0;url=https://x"><meta http-equiv=Content-Type content="text/html">')).toEqual(
      {
        text: '<meta http-equiv=Content-Type content="text/html">',
        held: false,
      },
    );
    // Each pass can uncover a new one; past 32 passes the page is held back.
    const nest = (n: number) => {
      let s = "<meta http-equiv=refresh>";
      for (let i = 1; i < n; i++) s = `<me${s}ta http-equiv=refresh>`;
      return s;
    };
    expect(withoutMetas(nest(30))).toEqual({ text: "", held: false });
    expect(withoutMetas(nest(40)).held).toBe(true);
  });

  it("allows https only with the network switch on", () => {
    expect(pagePolicy(false)).toContain("connect-src 'none'");
    expect(pagePolicy(false)).not.toContain("https:");
    expect(pagePolicy(true)).toContain("script-src 'unsafe-inline' https:");
    expect(pagePolicy(true)).toContain("connect-src https:");
    expect(pagePolicy(true)).not.toContain("http:");
  });

  it("follows the theme only when the page asks for it", () => {
    expect(pageDocument("<p>x</p>", { theme: "dark", network: false })).toMatch(
      /^<!doctype html><html data-theme="light">.*content="light">/,
    );
    expect(pageDocument("<style>@media (prefers-color-scheme: dark){}</style>", { theme: "dark", network: false })).toContain(
      'content="light dark"',
    );
  });

  it("takes every WebRTC constructor from the frame's window", () => {
    const body = /^<script>([\s\S]*)<\/script>$/.exec(NO_WEBRTC)![1]!;
    const names = [
      "RTCPeerConnection",
      "webkitRTCPeerConnection",
      "RTCDataChannel",
      "RTCIceTransport",
      "RTCRtpSender",
      "RTCRtpTransceiver",
    ];
    const win: Record<string, unknown> = Object.fromEntries(names.map((n) => [n, class {}]));
    new Function("window", body)(win);
    for (const n of names) {
      expect(win[n], n).toBeUndefined();
      expect(Object.getOwnPropertyDescriptor(win, n)).toMatchObject({ writable: false, enumerable: false, configurable: false });
    }
  });

  it("draws strictly, and no diagram text can close its script", () => {
    const faces = '@font-face { font-family: "Plex"; src: local("</style><script>x()</script>"); }';
    const doc = diagramDocument("/*lib*/", "graph TD\nA[</script><b>]-->B", "T<x>", { theme: "light", font: "Plex", faces, palette: null });
    expect(doc.match(/<\/style/gi)!.length).toBe(1);
    expect(doc).toContain('"securityLevel":"strict"');
    expect(doc).toContain('"htmlLabels":false');
    expect(doc).toContain('"theme":"default"');
    expect(doc.match(/<\/script/gi)!.length).toBe(4); // WebRTC, guard, library, drawing
    expect(doc).toContain("<title>T&#60;x&#62;</title>");
  });

  it.each([
    ["<svg xmlns='http://www.w3.org/2000/svg'></svg>", "<svg xmlns='http://www.w3.org/2000/svg'></svg>"],
    ["", ""],
    ["<svgx>", null],
    [" <svg></svg>", null],
    [42, null],
  ])("keeps the drawing %j as %j", (v, want) => expect(acceptedSvg(v)).toBe(want));
});
