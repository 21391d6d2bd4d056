// The replay sheet: a session's timeline as the companion tool recorded it,
// asked again every 4 s while the session lives. The day review ("Your day"
// in the overview, "Daily summary" and "Weekly review" in the palette): for
// today or the last 7 days, how long each session's agent worked and how
// long it waited on the person: the open sessions and the closed ones that
// the logbook names for the period.
import "./view.css";

import { registerPaletteEntries } from "../../app/registry";
import { errorSentence, rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { button, segmented } from "../../ui/components";
import { ask } from "../../ui/toast";
import { logbookQuery } from "../log/commands";
import type { LogbookEvent } from "../log/logic";
import { sessionTools } from "../sessions/view";
import * as commands from "./commands";
import {
  clockText,
  durationText,
  emptyReplay,
  eventLine,
  eventSource,
  inBatches,
  loggedSessions,
  nextReplay,
  periodStart,
  REPLAY_EVERY_MS,
  REPORT_KINDS,
  replayHeading,
  replayNotice,
  sessionTimes,
  type ActivityAnswer,
  type Period,
  type ReplayState,
  type SessionTimes,
} from "./logic";

// ------------------------------------------------------------------ replay

let replay: { session: string; place: commands.ActivityPlace; state: ReplayState; timer: ReturnType<typeof setTimeout> | null } | null =
  null;

function replayMarkup(): string {
  if (!replay) return "";
  const notice = replayNotice(replay.state, sessionTools.live(replay.session));
  if (notice) {
    const failed = notice.error !== undefined;
    return `<p class="replay-empty${failed ? " conv-err" : " muted"}"${failed ? ` role="alert"` : ""}>${esc(notice.text)}${
      failed ? ` <span class="replay-why">${esc(notice.error ?? "")}</span>` : ""
    }</p>`;
  }
  if (!replay.state.answered) return "";
  const rows = [...replay.state.events]
    .reverse()
    .map(
      (e) =>
        `<li class="replay-ev is-${esc(e.kind ?? "other")}"><span class="replay-at muted">${esc(clockText(e.at))}</span>` +
        `<span class="replay-k">${esc((e.kind ?? "").replace(/_/g, " "))}</span><span class="replay-t">${esc(eventLine(e))}` +
        (eventSource(e) ? ` <span class="replay-src muted">${esc(eventSource(e))}</span>` : "") +
        `</span></li>`,
    )
    .join("");
  return `<p class="replay-sum muted">${esc(replayHeading(replay.state))}</p><ol class="replay-list">${rows}</ol>`;
}

function redrawReplay(): void {
  const el = document.getElementById("replay-sheet");
  if (el) el.innerHTML = replayMarkup();
}

async function loadReplay(): Promise<void> {
  const r = replay;
  if (!r) return;
  let answer: ActivityAnswer;
  try {
    answer = await commands.sessionReplay(r.place);
  } catch (e) {
    answer = { ok: false, error: rawErrorText(e) };
  }
  if (replay !== r) return;
  r.state = nextReplay(r.state, answer);
  redrawReplay();
  if (sessionTools.live(r.session) && document.getElementById("replay-sheet"))
    r.timer = setTimeout(() => void loadReplay(), REPLAY_EVERY_MS);
}

export async function openReplay(session: string): Promise<void> {
  const place = sessionTools.activityPlace(session);
  if (!place || document.getElementById("replay-sheet")) return;
  replay = { session, place, state: emptyReplay(), timer: null };
  const shown = ask({
    title: `Replay of ${sessionTools.name(session) ?? session}`,
    body: `<div id="replay-sheet">${replayMarkup()}</div>`,
    sheet: true,
    close: true,
    cancel: "Close",
  });
  void loadReplay();
  await shown;
  if (replay?.timer) clearTimeout(replay.timer);
  replay = null;
}

// ------------------------------------------------------------------ time report

interface ReportRow {
  session: string;
  name: string;
  times: SessionTimes | null;
}

const report: { period: Period; rows: ReportRow[] | null; serial: number } = { period: "today", rows: null, serial: 0 };

// A note for each of the session's two lists that is incomplete over the period.
function completeNotes(t: SessionTimes): string {
  const note = (what: string, from: number | null) =>
    from === null ? "" : `<span class="report-note muted"> ${what} complete from ${esc(clockText(new Date(from).toISOString()))}</span>`;
  return note("turns", t.completeFrom.kinds) + note("events", t.completeFrom.all);
}

function reportMarkup(): string {
  const seg = segmented({
    id: "report-period",
    label: "Period",
    items: [
      { id: "today", label: "Today" },
      { id: "week", label: "Last 7 days" },
    ],
    active: report.period,
    size: "sm",
  });
  let body: string;
  // A session whose two activity calls both failed is left out.
  const shown = report.rows?.filter((r) => r.times) ?? [];
  if (!report.rows) body = `<p class="muted">Adding up…</p>`;
  else if (!shown.length) body = `<p class="muted">No sessions to report on.</p>`;
  else {
    const total = (f: (t: SessionTimes) => number) => shown.reduce((n, r) => n + (r.times ? f(r.times) : 0), 0);
    body =
      `<p class="report-total">Agents worked <b>${esc(durationText(total((t) => t.worked)))}</b>, waited on you <b>${esc(durationText(total((t) => t.waited)))}</b></p>` +
      `<table class="report-table"><thead><tr><th>Session</th><th>Worked</th><th>Waited on you</th><th>Turns</th><th>Asks</th><th>Errors</th></tr></thead><tbody>` +
      shown
        .map((r) => {
          const t = r.times!;
          return (
            `<tr data-session="${esc(r.session)}"><td>${esc(r.name)}${completeNotes(t)}</td>` +
            `<td>${esc(durationText(t.worked))}</td><td>${esc(durationText(t.waited))}</td><td>${t.turns}</td><td>${t.asks}</td><td>${t.errors}</td></tr>`
          );
        })
        .join("") +
      `</tbody></table>`;
  }
  return seg + `<div id="report-body">${body}</div>`;
}

function redrawReport(): void {
  const el = document.getElementById("report-sheet");
  if (el) el.innerHTML = reportMarkup();
}

const failed = (e: unknown): ActivityAnswer => ({ ok: false, error: rawErrorText(e) });

// The logbook's session events since the period's start; a failed read
// names nothing.
function periodEvents(since: number): Promise<LogbookEvent[]> {
  return logbookQuery({ since, kind: "session.", limit: 1000 }).then(
    (r) => (Array.isArray(r?.events) ? r.events : []),
    (): LogbookEvent[] => [],
  );
}

async function loadReport(): Promise<void> {
  const serial = ++report.serial;
  report.rows = null;
  redrawReport();
  const now = Date.now();
  const start = periodStart(report.period, now);
  const since = new Date(start).toISOString();
  const open = sessionTools.ids();
  const places: { id: string; p: commands.ActivityPlace; name: string }[] = open.flatMap((id) => {
    const p = sessionTools.activityPlace(id);
    return p ? [{ id, p, name: sessionTools.name(id) ?? id }] : [];
  });
  for (const s of loggedSessions(await periodEvents(start), new Set(open))) {
    const p = sessionTools.closedPlace(s.key, s.project);
    if (p) places.push({ id: s.key, p, name: s.name });
  }
  if (serial !== report.serial) return;
  const rows = await inBatches(places, 4, async ({ id, p, name }): Promise<ReportRow> => {
    const [kinds, all] = await Promise.all([
      commands.sessionActivity(p, since, REPORT_KINDS).catch(failed),
      commands.sessionActivity(p, since, null).catch(failed),
    ]);
    const times = sessionTimes(kinds, all, start, now);
    return { session: id, name, times };
  });
  if (serial !== report.serial) return;
  report.rows = rows;
  redrawReport();
}

export async function openReport(period: Period = report.period, title = "Your day"): Promise<void> {
  if (document.getElementById("report-sheet")) return;
  report.period = period;
  const shown = ask({
    title,
    body: `<div id="report-sheet">${reportMarkup()}</div>`,
    sheet: true,
    close: true,
    cancel: "Close",
  });
  void loadReport().catch((e) => console.warn(errorSentence("The time report could not be made", e)));
  await shown;
  report.serial += 1;
}

// ------------------------------------------------------------------ install

export function mountReplay(): void {
  sessionTools.addOverviewAction(button({ id: "overview-report", label: "Your day", icon: "queue", size: "sm", variant: "quiet" }));
  registerPaletteEntries(() => [
    {
      id: "cmd:Daily summary",
      section: "Commands",
      slot: "summaries",
      label: "Daily summary",
      icon: "fileText",
      run: () => void openReport("today", "Daily summary"),
    },
    {
      id: "cmd:Weekly review",
      section: "Commands",
      slot: "summaries",
      label: "Weekly review",
      icon: "fileText",
      run: () => void openReport("week", "Weekly review"),
    },
  ]);
  document.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    if (t.closest("#overview-report")) return void openReport();
    const seg = t.closest<HTMLElement>("#report-period [data-id]");
    if (seg && (seg.dataset.id === "today" || seg.dataset.id === "week") && seg.dataset.id !== report.period) {
      report.period = seg.dataset.id;
      void loadReport();
    }
  });
}
