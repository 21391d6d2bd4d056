import { describe, expect, it } from "vitest";

import { pageResolver } from "../../src/features/docs/logic";
import { markdownHtml, renderInline, renderMarkdown } from "../../src/ui/markdown";

const resolve = pageResolver([
  { id: "docs/setup-guide", title: "Setup", status: "canonical", kind: null, anchor_state: "fresh", to_verify: 0, gone: 0, open_notes: 0 },
  { id: "x", title: "Setup Guide", status: "draft", kind: null, anchor_state: "fresh", to_verify: 0, gone: 0, open_notes: 0 },
]);

// The tags and attribute names of rendered markup.
const tags = (html: string) => [...html.matchAll(/<([a-z0-9]+)/g)].map((m) => m[1]);
const attrNames = (html: string) =>
  [...html.matchAll(/<[a-z0-9]+((?:\s+[a-z-]+="[^"]*")*)\s*>/g)].flatMap((m) => [...m[1]!.matchAll(/([a-z-]+)="/g)].map((a) => a[1]));

describe("markdown of doc pages", () => {
  it("leaves nothing live that agents could plant", () => {
    const html = renderMarkdown(
      'Hi <img src=x onerror="alert(1)"> and <script>x()</script>\n\n[run](javascript:alert(1)) [f](file:///tmp/a) [d](data:text/html,x)',
      resolve,
    );
    expect(tags(html)).toEqual(["p", "p", "span", "span", "span"]);
    expect(html).toContain("&lt;img src=x onerror=&quot;alert(1)&quot;&gt;");
    expect(new Set(attrNames(html))).toEqual(new Set(["class", "title"]));
    expect(html).not.toContain("data-ext");
  });

  it("keeps http(s) and mailto links for the view to open, and code as text", () => {
    const html = renderMarkdown(
      "See [site](https://e.com/a?b=1&c=2) or [me](mailto:a@b.c).\n\n```\n<b>x</b> [a](https://no)\n```",
      resolve,
    );
    expect([...html.matchAll(/data-ext="([^"]*)"/g)].map((m) => m[1])).toEqual(["https://e.com/a?b=1&amp;c=2", "mailto:a@b.c"]);
    expect(html).toContain('<pre class="doc-code"><code>&lt;b&gt;x&lt;/b&gt; [a](https://no)</code></pre>');
    expect(attrNames(html)).not.toContain("href");
  });

  it("links pages by id, last id part and title slug", () => {
    const html = renderInline("[[setup-guide|the guide]] [[page:docs/setup-guide.md#top]] [x](Setup) [[nope]] `[[x]]`", resolve);
    expect([...html.matchAll(/data-doc-page="([^"]*)"[^>]*>([^<]*)</g)].map((m) => [m[1], m[2]])).toEqual([
      ["docs/setup-guide", "the guide"],
      ["docs/setup-guide", "Setup"],
      ["docs/setup-guide", "x"],
    ]);
    expect(html).toContain("[[nope]]");
    expect(html).toContain("<code>[[x]]</code>");
  });
});

// What the renderer may write: these tags, these attributes, and no "<"
// that does not open or close one of them.
const TAGS = [
  "p",
  "ul",
  "ol",
  "li",
  "blockquote",
  "pre",
  "code",
  "h3",
  "h4",
  "h5",
  "h6",
  "hr",
  "table",
  "thead",
  "tbody",
  "tr",
  "th",
  "td",
  "strong",
  "em",
  "del",
  "a",
  "span",
];
const ATTRS = ["class", "title", "role", "tabindex", "data-ext", "data-doc-page"];
const OPEN = new RegExp(`<(?!/?(?:${TAGS.join("|")})[\\s>])`);

function expectInert(html: string): void {
  expect(OPEN.test(html), html).toBe(false);
  for (const t of tags(html)) expect(TAGS, html).toContain(t);
  for (const a of attrNames(html)) expect(ATTRS, html).toContain(a);
  // Every attribute value is quoted and holds no quote of its own.
  expect(html.replace(/\s[a-z-]+="[^"<>]*"/g, "")).not.toMatch(/<[a-z0-9]+\s/);
}

describe("markdown of agents' answers", () => {
  it.each([
    ["raw script", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"],
    ["event handler", '<img src=x onerror="alert(1)">', "&lt;img src=x onerror=&quot;alert(1)&quot;&gt;"],
    ["svg in a heading", "# <svg onload=alert(1)>", "<h3>&lt;svg onload=alert(1)&gt;</h3>"],
    ["style that loads", "<style>body{background:url(https://t.example/x)}</style>", "&lt;style&gt;"],
    ["raw anchor", '<a href="https://e.example">x</a>', "&lt;a href=&quot;https://e.example&quot;&gt;"],
    ["javascript link", "[go](javascript:alert(1))", '<span class="doc-deadlink" title="javascript:alert(1)">go</span>'],
    ["mixed-case scheme", "[go](JaVaScRiPt:alert`1`)", '<span class="doc-deadlink" title="JaVaScRiPt:alert`1`">go</span>'],
    ["data link", "[go](data:text/html;base64,PHNjcmlwdD4=)", "doc-deadlink"],
    ["file link", "[go](file:///etc/passwd)", "doc-deadlink"],
    ["scheme-relative link", "[go](//evil.example/x)", "doc-deadlink"],
    ["https host missing", "[go](https:///x)", "doc-deadlink"],
    ["quote in a target", '[go](https://e.example/"onmouseover="x)', 'data-ext="https://e.example/&quot;onmouseover=&quot;x"'],
    ["remote image", "![pixel](https://t.example/p.png)", '<span class="md-img" title="https://t.example/p.png">pixel</span>'],
    ["image without text", "![](https://t.example/p.png)", "![](https://t.example/p.png)"],
    [
      "fence closed early",
      "```\n</code></pre><script>x</script>\n```",
      '<pre class="doc-code"><code>&lt;/code&gt;&lt;/pre&gt;&lt;script&gt;',
    ],
    ["never closed fence", "~~~\n<b>rest", '<pre class="doc-code"><code>&lt;b&gt;rest</code></pre>'],
    ["html in a table", "| a | b |\n|---|---|\n| <iframe src=x> | `<b>` |", "<td>&lt;iframe src=x&gt;</td><td><code>&lt;b&gt;</code></td>"],
    ["unknown page", "[[<img src=x>|<b>]]", "[[&lt;img src=x&gt;|&lt;b&gt;]]"],
    ["entity kept as text", "&lt;script&gt; &#60;", "&amp;lt;script&amp;gt; &amp;#60;"],
    ["emphasis around html", "**<u>x</u>** *<i>y</i>* ~~<s>z</s>~~", "<strong>&lt;u&gt;x&lt;/u&gt;</strong>"],
    ["nul and controls", "a\u0000b <\u0000script>", "a\u0000b &lt;\u0000script&gt;"],
  ])("%s stays inert", (_name, md, part) => {
    const html = renderMarkdown(md);
    expectInert(html);
    expect(html).toContain(part);
    expect(attrNames(html)).not.toContain("href");
  });

  it("keeps long runs of brackets as text", () => {
    const md = "[".repeat(20_000) + "](" + "x".repeat(5000) + " [[" + "a|".repeat(5000);
    const html = renderMarkdown(md);
    expectInert(html);
    expect(html.length).toBeGreaterThan(md.length);
  });

  it.each([
    [
      "fences of tildes and longer marks",
      "````md\n```\ninner\n```\n````\nafter",
      '<pre class="doc-code"><code>```\ninner\n```</code></pre><p>after</p>',
    ],
    ["a shorter mark does not close", "~~~~\n~~~\n~~~~", '<pre class="doc-code"><code>~~~</code></pre>'],
    ["headings and a rule", "## Plan\n\n---\n### Steps ##", "<h4>Plan</h4><hr><h5>Steps</h5>"],
    ["a list with a carried line", "- one\n  more\n- two\n\n1. first", "<ul><li>one more</li><li>two</li></ul><ol><li>first</li></ol>"],
    ["a quote of two lines", "> a\n> b\n\nc", "<blockquote>a b</blockquote><p>c</p>"],
    [
      "a table",
      "| File | Why |\n| :--- | ---: |\n| `a.ts` | a \\| b |\n\nend",
      '<table class="md-table"><thead><tr><th>File</th><th>Why</th></tr></thead><tbody><tr><td><code>a.ts</code></td><td>a | b</td></tr></tbody></table><p>end</p>',
    ],
    ["bars without a rule row are text", "a | b\nc | d", "<p>a | b c | d</p>"],
    ["a dash line under text is no rule", "text\n---", "<p>text ---</p>"],
    [
      "a target with parentheses",
      "[w](https://e.example/A_(b))",
      '<p><a class="doc-ext" role="link" tabindex="0" data-ext="https://e.example/A_(b)" title="https://e.example/A_(b)">w</a></p>',
    ],
    [
      "links and code",
      "See [the docs](https://e.example/a) and `x < y`.",
      '<p>See <a class="doc-ext" role="link" tabindex="0" data-ext="https://e.example/a" title="https://e.example/a">the docs</a> and <code>x &lt; y</code>.</p>',
    ],
  ])("%s", (_name, md, html) => {
    expect(renderMarkdown(md)).toBe(html);
  });

  it("gives the same markup for a text drawn again", () => {
    const md = "**a** [b](https://e.example)";
    expect(markdownHtml(md)).toBe(renderMarkdown(md));
    expect(markdownHtml(md)).toBe(renderMarkdown(md));
  });
});
