import { describe, expect, it } from "vitest";

import { pageResolver } from "../../../src/features/docs/logic";
import { renderInline, renderMarkdown } from "../../../src/features/docs/markdown";

const resolve = pageResolver([
  { id: "docs/setup-guide", title: "Setup", status: "canonical", kind: null, anchor_state: "fresh", to_verify: 0, gone: 0, open_notes: 0 },
  { id: "x", title: "Setup Guide", status: "draft", kind: null, anchor_state: "fresh", to_verify: 0, gone: 0, open_notes: 0 },
]);

// The tags and attribute names of rendered markup.
const tags = (html: string) => [...html.matchAll(/<([a-z0-9]+)/g)].map((m) => m[1]);
const attrNames = (html: string) =>
  [...html.matchAll(/<[a-z0-9]+((?:\s+[a-z-]+="[^"]*")*)\s*>/g)].flatMap((m) => [...m[1]!.matchAll(/([a-z-]+)=/g)].map((a) => a[1]));

describe("doc markdown", () => {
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
