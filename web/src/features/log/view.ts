// The Log view: one day of the logbook as sentences under "Needs you",
// "Blocked" and "Reached", with the Orchestrator's summary of the day.
// Loaded when the view first opens; what it shows is held in view_state.
import { nav, navigate, selectSession } from "../../app/frame";
import { rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { button, pageHeader, sectionHeading, segmented } from "../../ui/components";
import { logbookQuery } from "./commands";
import {
  dayStart,
  episodeOfDay,
  leftOutLine,
  longDay,
  nextDay,
  previousDay,
  provenance,
  statementsOfDay,
  type Section,
  type Statement,
} from "./logic";
import { hooks, memory, state, today, type Load } from "./view_state";

let section: HTMLElement | null = null;
const SECTIONS: { id: Section; title: string }[] = [
  { id: "you", title: "Needs you" },
  { id: "blocked", title: "Blocked" },
  { id: "reached", title: "Reached" },
];

async function load(day: string): Promise<void> {
  const mine = ++state.counter;
  state.loading = day;
  let result: Load;
  try {
    const r = await logbookQuery({ since: dayStart(day), until: dayStart(nextDay(day)), limit: 1000 });
    result = { kind: "ok", statements: statementsOfDay(r.events, hooks.isOpen), provenance: provenance(r.total, r.shown) };
  } catch (err) {
    result = { kind: "error", reason: rawErrorText(err) };
  }
  if (state.loading === day) state.loading = null;
  if (mine !== state.counter) return;
  state.result = { day, at: Date.now(), load: result };
  if (nav.view === "log") draw();
}

// Markdown of an episode, as text: paragraphs, list items and bold, with
// every character escaped and no raw markup let through.
export function smallMarkdown(text: string): string {
  const blocks = text.split(/\n{2,}/);
  return blocks
    .map((block) => {
      const lines = block.split("\n");
      const inline = (s: string) => esc(s).replace(/\*\*([^*]+)\*\*/g, "<strong>$1</strong>");
      if (lines.every((l) => /^\s*[-*] /.test(l)))
        return `<ul>${lines.map((l) => `<li>${inline(l.replace(/^\s*[-*] /, ""))}</li>`).join("")}</ul>`;
      return `<p>${lines.map(inline).join("<br>")}</p>`;
    })
    .join("");
}

// What tells one sentence from the others across redraws: a waiting
// session's time moves, a recorded sentence's does not.
function statementMark(s: Statement): string {
  return s.live ? `live|${s.open ?? ""}|${s.text}` : `${s.section}|${s.time}|${s.text}`;
}

function statementMarkup(s: Statement): string {
  const tag = s.open ? "button" : "div";
  const extra = s.open ? ` type="button" data-open="${esc(s.open)}" data-st="${esc(statementMark(s))}"` : "";
  const links = (s.links ?? [])
    .map(
      (l) =>
        `<button type="button" class="log-st-link" data-task="${l.task}" data-st="${esc(`${statementMark(s)}|${l.task}`)}">${esc(l.label)}</button>`,
    )
    .join("");
  return `<li class="log-st is-${esc(s.lead)}${s.live ? " is-live" : ""}"><${tag} class="log-st-body"${extra}><span class="log-st-time">${esc(s.time)}</span><span class="log-st-text">${esc(s.text)}</span></${tag}>${links}</li>`;
}

function sectionsMarkup(statements: Statement[]): string {
  let out = "";
  for (const sec of SECTIONS) {
    const items = statements.filter((s) => s.section === sec.id && s.text);
    if (!items.length) continue;
    out +=
      `<section class="log-sec is-${sec.id}" data-section="${sec.id}">` +
      sectionHeading({ label: sec.title, count: items.length, accent: sec.id === "you" }) +
      `<ul class="log-list">${items.map(statementMarkup).join("")}</ul></section>`;
  }
  return out;
}

function dayMarkup(): string {
  const isToday = state.day === today();
  const bar =
    `<div class="log-daybar" role="group" aria-label="Day">` +
    button({ id: "log-prev", label: "Previous day", icon: "back", size: "sm", variant: "quiet" }) +
    `<h2 class="log-day" id="log-day">${isToday ? `<span class="sr-only">Today · </span>` : ""}${esc(longDay(state.day))}</h2>` +
    button({ id: "log-next", label: "Next day", icon: "chevronRight", size: "sm", variant: "quiet", disabled: isToday }) +
    button({ id: "log-today", label: "Today", size: "sm", disabled: isToday }) +
    `</div>`;
  let body = "";
  const held = state.result && state.result.day === state.day ? state.result.load : { kind: "loading" as const };
  // On today the sessions waiting now stand first, in place of the
  // logbook's own "Needs you" sentences of today; they show while the
  // day loads and when it failed too.
  const waiting = isToday ? hooks.waiting() : [];
  if (held.kind !== "ok") {
    body = sectionsMarkup(waiting);
    if (held.kind === "loading") body += `<p class="log-loading">Loading the log…</p>`;
    else
      body +=
        `<div class="log-error" role="alert"><p>The log didn't load: Ondrel didn't answer.</p><p class="log-reason">${esc(held.reason)}</p>` +
        button({ id: "log-retry", label: "Try again", size: "sm" }) +
        `</div>`;
  } else {
    const all = isToday ? [...waiting, ...held.statements.filter((s) => s.section !== "you")] : held.statements;
    const shown = all.filter((s) => s.text);
    const leftOut = all.length - shown.length;
    if (!shown.length) {
      body =
        `<div class="log-empty"><h3>${isToday ? "Nothing happened today" : `Nothing happened on ${esc(longDay(state.day).split(",")[0])}`}</h3>` +
        `<p>No session started, nothing was stopped and nothing waited for you. Start a session and what it does shows here.</p>` +
        (isToday ? button({ id: "log-start", label: "Start a session", size: "sm", variant: "primary" }) : "") +
        `</div>`;
    } else {
      body = sectionsMarkup(shown);
    }
    if (leftOut) body += `<p class="log-leftout">${esc(leftOutLine(leftOut))}</p>`;
  }
  const episode = episodeOfDay(memory.current, state.day);
  if (episode)
    body +=
      `<article class="log-episode"><h3>The Orchestrator's summary${episode.time ? ` · ${esc(episode.time)}` : ""}</h3>` +
      `<div class="log-md">${smallMarkdown(episode.fact.text ?? "")}</div></article>`;
  // Where the day's sentences come from, under everything else.
  if (held.kind === "ok")
    body += `<div class="log-source"><span class="log-source-label">Source</span> <span id="log-provenance">${esc(held.provenance)}</span></div>`;
  return bar + body;
}

function roundMarkup(): string {
  return (
    `<div class="log-empty"><h3>No attempts yet</h3><p>When an agent works on a task, each try at it shows here, step by step. Until then, Day lists what your sessions did.</p>` +
    button({ id: "log-show-day", label: "Show the day", size: "sm" }) +
    `</div>`
  );
}

export function draw(): void {
  if (!section) return;
  const t = today();
  if (!state.day || state.day > t) state.day = t;
  if (memory.stale()) void memory.read(false).then(() => nav.view === "log" && draw());
  const held = state.result;
  const needLoad = state.loading !== state.day && (!held || held.day !== state.day || (state.day === t && Date.now() - held.at > 15_000));
  if (needLoad && state.mode === "day") void load(state.day);
  const markup =
    `<div class="view-pad log-view">` +
    pageHeader({
      title: "Log",
      facts: [{ text: "What happened, one sentence per step. A session that is still open opens from its sentence." }],
      actions: segmented({
        id: "log-mode",
        label: "Show",
        items: [
          { id: "day", label: "Day" },
          { id: "round", label: "Task" },
        ],
        active: state.mode,
        size: "sm",
      }),
    }) +
    (state.mode === "day" ? dayMarkup() : roundMarkup()) +
    `</div>`;
  // Nothing changed: keep the page as it is (and the focus where it is).
  if (markup === drawn && section.isConnected && section.innerHTML) return;
  drawn = markup;
  // The day button or statement that had the focus has it again after.
  const had = document.activeElement instanceof HTMLElement && section.contains(document.activeElement) ? document.activeElement : null;
  const id = had?.id ?? "";
  const mark = had?.dataset.st;
  section.innerHTML = markup;
  const back = [...section.querySelectorAll<HTMLElement>("button")].find((b) =>
    id ? b.id === id : mark !== undefined && b.dataset.st === mark,
  );
  back?.focus();
}

let drawn = "";

export function mount(el: HTMLElement): void {
  section = el;
  el.addEventListener("click", (ev) => {
    const target = ev.target as Element;
    const btn = target.closest<HTMLElement>("button");
    if (!btn || (btn as HTMLButtonElement).disabled) return;
    const seg = btn.closest("#log-mode") ? btn.dataset.id : null;
    if (seg === "day" || seg === "round") {
      state.mode = seg;
    } else if (btn.id === "log-prev") {
      state.day = previousDay(state.day);
    } else if (btn.id === "log-next") {
      const n = nextDay(state.day);
      state.day = n > today() ? today() : n;
    } else if (btn.id === "log-today") {
      state.day = today();
    } else if (btn.id === "log-retry") {
      state.result = null;
    } else if (btn.id === "log-show-day") {
      state.mode = "day";
    } else if (btn.id === "log-start") {
      navigate("compose");
      return;
    } else if (btn.dataset.task) {
      hooks.openTask(Number(btn.dataset.task));
      return;
    } else if (btn.dataset.open) {
      selectSession(btn.dataset.open);
      return;
    } else {
      return;
    }
    draw();
  });
  // The view opened before its code had loaded.
  if (nav.view === "log") draw();
}
