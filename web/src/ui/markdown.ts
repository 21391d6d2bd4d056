// The one Markdown renderer of the page: doc pages, notes, request
// descriptions and agents' answers in conversations and answer pages, all
// written by agents or team members and shown in a page that can call every
// command. All text is escaped (raw HTML shows as text); no element carries
// an href, a src or a style, so nothing loads from elsewhere and a click
// never makes the web view navigate. Only links to other doc pages, http(s)
// and mailto stay live, as marked spans that the view opens itself
// (`data-doc-page`, `data-ext`); images show as their text.
import { esc } from "../core/escape";
import "./markdown.css";

export interface PageRef {
  id: string;
  title: string;
}

// A link target to the page it names, or none.
export type PageResolver = (target: string) => PageRef | null;

const noPages: PageResolver = () => null;

// Labels hold no brackets and targets (with at most one level of
// parentheses) are bounded, so a long run of "[" or
// "](" costs a linear scan, not a quadratic one.
const INLINE =
  /`([^`]+)`|\[\[([^[\]|]{1,500})(?:\|([^[\]]{1,500}))?\]\]|(!?)\[([^[\]]{1,1000})\]\(((?:[^\s()[\]]|\([^\s()[\]]{0,200}\)){1,2048})(?:\s+"[^"\n]{0,300}")?\)|\*\*([^*]+)\*\*|\*([^*\s][^*]*)\*|~~([^~]+)~~/g;

export function isLiveOutsideLink(target: string): boolean {
  return /^(https?:\/\/[^\s/?#]|mailto:[^\s])/i.test(target.trim());
}

function pageLink(p: PageRef, label: string): string {
  return `<a class="doc-link" role="link" tabindex="0" data-doc-page="${esc(p.id)}" title="${esc(p.title)}">${esc(label)}</a>`;
}

export function renderInline(text: string, resolve: PageResolver = noPages): string {
  let out = "";
  let last = 0;
  for (const m of text.matchAll(INLINE)) {
    out += esc(text.slice(last, m.index));
    last = (m.index ?? 0) + m[0].length;
    if (m[1] !== undefined) out += `<code>${esc(m[1])}</code>`;
    else if (m[2] !== undefined) {
      const p = resolve(m[2]);
      out += p ? pageLink(p, m[3] ?? p.title) : esc(m[0]);
    } else if (m[5] !== undefined) {
      const label = m[5];
      const target = m[6]!;
      if (m[4]) {
        // An image is never fetched: its text stands in for it.
        out += `<span class="md-img" title="${esc(target)}">${esc(label || "image")}</span>`;
        continue;
      }
      const p = resolve(target);
      if (p) out += pageLink(p, label);
      else if (isLiveOutsideLink(target))
        out += `<a class="doc-ext" role="link" tabindex="0" data-ext="${esc(target)}" title="${esc(target)}">${esc(label)}</a>`;
      else out += `<span class="doc-deadlink" title="${esc(target)}">${esc(label)}</span>`;
    } else if (m[7] !== undefined) out += `<strong>${esc(m[7])}</strong>`;
    else if (m[8] !== undefined) out += `<em>${esc(m[8])}</em>`;
    else out += `<del>${esc(m[9])}</del>`;
  }
  return out + esc(text.slice(last));
}

const FENCE = /^ {0,3}(`{3,}|~{3,})\s*([^\s`]*)/;
const RULE = /^ {0,3}([-*_])(?:\s*\1){2,}\s*$/;
const COLUMNS = 64;
const TABLE_RULE = /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;

// A table row's cells: split at "|" that no backslash escapes, the outer
// bars dropped.
function cells(line: string): string[] {
  let s = line.trim();
  if (s.startsWith("|")) s = s.slice(1);
  if (s.endsWith("|") && !s.endsWith("\\|")) s = s.slice(0, -1);
  return s.split(/(?<!\\)\|/).map((c) => c.trim().replace(/\\\|/g, "|"));
}

export function renderMarkdown(text: string, resolve: PageResolver = noPages): string {
  const lines = text.replace(/\r/g, "").split("\n");
  const out: string[] = [];
  let para: string[] = [];
  let list: { tag: "ul" | "ol"; items: string[] } | null = null;
  let quote: string[] = [];
  const flush = () => {
    if (para.length) out.push(`<p>${renderInline(para.join(" "), resolve)}</p>`);
    para = [];
    if (list) out.push(`<${list.tag}>${list.items.map((i) => `<li>${renderInline(i, resolve)}</li>`).join("")}</${list.tag}>`);
    list = null;
    if (quote.length) out.push(`<blockquote>${renderInline(quote.join(" "), resolve)}</blockquote>`);
    quote = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    const fence = FENCE.exec(line);
    if (fence) {
      flush();
      // Closed by a line of at least as many of the same mark; never closed,
      // it runs to the end.
      const mark = fence[1]!;
      const close = new RegExp(`^ {0,3}${mark[0] === "`" ? "`" : "~"}{${mark.length},}\\s*$`);
      const code: string[] = [];
      for (i++; i < lines.length && !close.test(lines[i]!); i++) code.push(lines[i]!);
      out.push(`<pre class="doc-code"><code>${esc(code.join("\n"))}</code></pre>`);
      continue;
    }
    const h = /^ {0,3}(#{1,6})\s+(.*?)(?:\s+#+)?\s*$/.exec(line);
    if (h) {
      flush();
      const rank = Math.min(6, h[1]!.length + 2);
      out.push(`<h${rank}>${renderInline(h[2]!.trim(), resolve)}</h${rank}>`);
      continue;
    }
    if (RULE.test(line) && !(para.length && /^\s*-+\s*$/.test(line))) {
      flush();
      out.push("<hr>");
      continue;
    }
    // A table: a head row, then a rule row with as many cells.
    const head = line.includes("|") && i + 1 < lines.length && TABLE_RULE.test(lines[i + 1]!) ? cells(line) : null;
    if (head && head.length <= COLUMNS && head.length === cells(lines[i + 1]!).length) {
      flush();
      const row = (c: string[], tag: "th" | "td") =>
        `<tr>${head.map((_, k) => `<${tag}>${c[k] ? renderInline(c[k], resolve) : ""}</${tag}>`).join("")}</tr>`;
      let body = "";
      for (i += 2; i < lines.length && lines[i]!.includes("|") && lines[i]!.trim(); i++) body += row(cells(lines[i]!), "td");
      i--;
      out.push(`<table class="md-table"><thead>${row(head, "th")}</thead><tbody>${body}</tbody></table>`);
      continue;
    }
    const item = /^\s*(?:([-*+])|\d+[.)])\s+(.*)$/.exec(line);
    if (item) {
      const tag = item[1] ? "ul" : "ol";
      if (para.length || quote.length || (list && list.tag !== tag)) flush();
      list ??= { tag, items: [] };
      list.items.push(item[2]!);
      continue;
    }
    const q = /^ {0,3}>\s?(.*)$/.exec(line);
    if (q) {
      if (!quote.length) flush();
      quote.push(q[1]!.trim());
      continue;
    }
    if (!line.trim()) {
      flush();
      continue;
    }
    // A line that follows a list item carries it on.
    if (list && /^\s+\S/.test(line)) {
      list.items[list.items.length - 1] += ` ${line.trim()}`;
      continue;
    }
    if (list || quote.length) flush();
    para.push(line.trim());
  }
  flush();
  return out.join("");
}

// Rendered texts without page links, kept for the next redraw (a
// conversation draws its answers again each time it changes).
const rendered = new Map<string, string>();
const KEEP = 512;

export function markdownHtml(text: string): string {
  let html = rendered.get(text);
  if (html === undefined) {
    html = renderMarkdown(text);
    if (rendered.size >= KEEP) rendered.delete(rendered.keys().next().value!);
  } else rendered.delete(text);
  rendered.set(text, html);
  return html;
}
