// The sheet's markup: every text escaped, links only as data for the
// click handler (which checks the address again and opens it in the browser).
import { esc } from "../../core/escape";
import { badge } from "../../ui/components";
import type { Row, TraceSheet } from "./sheet_logic";

const TONE = { ok: "done", error: "stop", warn: "warn", idle: "quiet" } as const;

function rowHtml(r: Row): string {
  let v = r.text !== undefined ? `<span>${esc(r.text)}</span>` : "";
  if (r.link) v += `<a href="#" data-ct-link="${esc(r.link.url)}">${esc(r.link.text)}</a>`;
  if (r.marks) v += `<span class="ct-marks">${r.marks.map((m) => badge({ label: m.text, tone: TONE[m.state] })).join("")}</span>`;
  if (r.list) v += `<ul class="ct-list">${r.list.map((i) => `<li>${esc(i)}</li>`).join("")}</ul>`;
  if (r.more) v += `<p class="ct-more">${esc(r.more)}</p>`;
  return `<div class="ct-row"><dt>${esc(r.label)}</dt><dd>${v}</dd></div>`;
}

export function sheetHtml(s: TraceSheet): string {
  let out = s.banner ? `<div class="ct-banner" role="note"><b>${esc(s.banner.title)}</b><p>${esc(s.banner.body)}</p></div>` : "";
  for (const sec of s.sections)
    out +=
      `<section class="ct-section"><h3>${esc(sec.title)}</h3>` +
      (sec.rows.length ? `<dl>${sec.rows.map(rowHtml).join("")}</dl>` : `<p class="ct-empty">${esc(sec.empty)}</p>`) +
      `</section>`;
  return out;
}
