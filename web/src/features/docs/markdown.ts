// Markdown of doc pages, written by agents and team members, made into
// markup for a page that can call every command: all text is escaped (raw
// HTML shows as text), and only links to other doc pages, http(s) and
// mailto stay live. Nothing here carries an href, so a click never makes
// the web view navigate; the view opens outside links itself.
import { esc } from "../../core/escape";

export interface PageRef {
  id: string;
  title: string;
}

// A link target to the page it names, or none.
export type PageResolver = (target: string) => PageRef | null;

const INLINE = /`([^`]+)`|\[\[([^\]|]+)(?:\|([^\]]+))?\]\]|\[([^\]]+)\]\(([^)\s]+)\)|\*\*([^*]+)\*\*|\*([^*\s][^*]*)\*/g;

export function isLiveOutsideLink(target: string): boolean {
  return /^(https?:\/\/|mailto:)/i.test(target.trim());
}

function pageLink(p: PageRef, label: string): string {
  return `<a class="doc-link" role="link" tabindex="0" data-doc-page="${esc(p.id)}" title="${esc(p.title)}">${esc(label)}</a>`;
}

export function renderInline(text: string, resolve: PageResolver): string {
  let out = "";
  let last = 0;
  for (const m of text.matchAll(INLINE)) {
    out += esc(text.slice(last, m.index));
    last = (m.index ?? 0) + m[0].length;
    if (m[1] !== undefined) out += `<code>${esc(m[1])}</code>`;
    else if (m[2] !== undefined) {
      const p = resolve(m[2]);
      out += p ? pageLink(p, m[3] ?? p.title) : esc(m[0]);
    } else if (m[4] !== undefined) {
      const target = m[5]!;
      const p = resolve(target);
      if (p) out += pageLink(p, m[4]);
      else if (isLiveOutsideLink(target))
        out += `<a class="doc-ext" role="link" tabindex="0" data-ext="${esc(target)}" title="${esc(target)}">${esc(m[4])}</a>`;
      else out += `<span class="doc-deadlink" title="${esc(target)}">${esc(m[4])}</span>`;
    } else if (m[6] !== undefined) out += `<strong>${esc(m[6])}</strong>`;
    else out += `<em>${esc(m[7])}</em>`;
  }
  return out + esc(text.slice(last));
}

export function renderMarkdown(text: string, resolve: PageResolver): string {
  const lines = text.replace(/\r/g, "").split("\n");
  const out: string[] = [];
  let para: string[] = [];
  let list: { tag: "ul" | "ol"; items: string[] } | null = null;
  const flush = () => {
    if (para.length) out.push(`<p>${renderInline(para.join(" "), resolve)}</p>`);
    para = [];
    if (list) out.push(`<${list.tag}>${list.items.map((i) => `<li>${renderInline(i, resolve)}</li>`).join("")}</${list.tag}>`);
    list = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    if (/^\s*```/.test(line)) {
      flush();
      const code: string[] = [];
      for (i++; i < lines.length && !/^\s*```/.test(lines[i]!); i++) code.push(lines[i]!);
      out.push(`<pre class="doc-code"><code>${esc(code.join("\n"))}</code></pre>`);
      continue;
    }
    const h = /^(#{1,6}) (.*)$/.exec(line);
    if (h) {
      flush();
      const rank = Math.min(6, h[1]!.length + 2);
      out.push(`<h${rank}>${renderInline(h[2]!.trim(), resolve)}</h${rank}>`);
      continue;
    }
    const item = /^\s*(?:([-*+])|\d+[.)])\s+(.*)$/.exec(line);
    if (item) {
      const tag = item[1] ? "ul" : "ol";
      if (para.length || (list && list.tag !== tag)) flush();
      list ??= { tag, items: [] };
      list.items.push(item[2]!);
      continue;
    }
    const quote = /^>\s?(.*)$/.exec(line);
    if (quote) {
      flush();
      out.push(`<blockquote>${renderInline(quote[1]!, resolve)}</blockquote>`);
      continue;
    }
    if (!line.trim()) {
      flush();
      continue;
    }
    if (list) flush();
    para.push(line.trim());
  }
  flush();
  return out.join("");
}
