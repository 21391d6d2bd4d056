// The "Results" section of the session panel: the large results of the
// conversation's tools and connectors kept out of the chat, counted, and
// one of them opened in full to read, copy or reference in the message box.
import { inspectorSection, nav } from "../../app/frame";
import { onRender } from "../../app/registry";
import { scheduler } from "../../app/state";
import { errorSentence } from "../../core/errors";
import { esc } from "../../core/escape";
import { button, relTime, sectionHeading } from "../../ui/components";
import type { Place } from "./logic";
import { followTranscript, onResultsChange, openedBody, placeKey, ResultReader, referenceResult, resultRows, resultsOf } from "./results";

// The conversation the section shows, whether the section itself follows
// its transcript (none of the conversation view's panes reads it), and how
// a reference reaches the session's message box when that is not its
// terminal's.
export interface PanelPlace {
  place: Place;
  follow: boolean;
  put?: (text: string) => Promise<void>;
}

// The followed transcript is read as often as the conversation view reads
// the one it shows.
const FOLLOW_MS = 1500;
const FOLLOW_HIDDEN_MS = 10_000;

let shownOf: () => PanelPlace | null = () => null;
const placeOf = (): Place | null => shownOf()?.place ?? null;
let drawnFor = "";
let problem: string | null = null; // why the last reference failed
const reader = new ResultReader(() => draw());

function openedMarkup(p: Place): string {
  const o = reader.opened;
  if (!o) return "";
  const { entry, got } = o;
  return (
    `<div class="res-open" role="region" aria-label="Result of ${esc(entry.tool)}">` +
    `<div class="res-open-h"><span class="conv-preview-t">${esc(entry.tool)}</span>` +
    (entry.arg ? `<span class="conv-preview-st muted" title="${esc(entry.arg)}">${esc(entry.arg)}</span>` : "") +
    `</div><div class="res-open-a">` +
    button({ label: "Copy", size: "sm", variant: "quiet", disabled: !got, data: { "res-act": "copy" } }) +
    (p.session
      ? button({
          label: "Reference in composer",
          size: "sm",
          variant: "quiet",
          title: "Put a reference to this result at the cursor in the message box",
          data: { "res-act": "ref" },
        })
      : "") +
    button({ label: "Close", size: "sm", variant: "quiet", data: { "res-act": "close" } }) +
    `</div>` +
    (problem ? `<p class="conv-err" role="alert">${esc(problem)}</p>` : "") +
    openedBody(o, relTime) +
    `</div>`
  );
}

function markup(p: Place): string {
  const results = resultsOf(p);
  return (
    sectionHeading({ label: "Results", count: results.length }) +
    (results.length ? `<ul class="res-list">${resultRows(results)}</ul>` : "") +
    openedMarkup(p)
  );
}

function draw(): void {
  const p = placeOf();
  const el = inspectorSection("insp-results", "res-insp", wire);
  if (!el) return;
  const key = p ? placeKey(p) : "";
  if (key !== drawnFor) {
    drawnFor = key;
    reader.close();
    problem = null;
  }
  const html = p ? markup(p) : "";
  el.hidden = !p;
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
  }
}

function wire(el: HTMLElement): void {
  el.setAttribute("aria-label", "Results");
  el.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    const shown = shownOf();
    const p = shown?.place;
    if (!p) return;
    const row = t.closest<HTMLElement>(".conv-res[data-result]");
    if (row) {
      const entry = resultsOf(p).find((r) => r.id === row.dataset.result);
      problem = null;
      if (entry) void reader.open(p, entry);
      return;
    }
    const act = t.closest<HTMLElement>("[data-res-act]")?.dataset.resAct;
    const o = reader.opened;
    if (!act || !o) return;
    if (act === "close") {
      reader.close();
      problem = null;
      draw();
    } else if (act === "copy" && o.got) {
      void navigator.clipboard?.writeText(o.got.text);
    } else if (act === "ref" && p.session) {
      referenceResult(p.session, o.entry, shown.put).catch((e) => {
        problem = errorSentence("The reference could not be put in the message box", e);
        draw();
      });
    }
  });
}

// Draws the section for the conversation `shown` names, none when the
// session shown has none; a conversation the section follows itself has
// its transcript read while the session view is current.
export function mountResultsSection(shown: () => PanelPlace | null): void {
  shownOf = shown;
  onRender(draw);
  onResultsChange(draw);
  scheduler.every(
    "results-follow",
    FOLLOW_MS,
    () => {
      const s = shownOf();
      return s?.follow ? followTranscript(s.place) : undefined;
    },
    { hidden: FOLLOW_HIDDEN_MS, when: () => nav.view === "session" },
  );
}
