// "Daily summary" and "Weekly review" in the palette: a sheet of the
// sessions of the period, those open now and those the logbook saw close.
import { registerPaletteEntries, sessionFacts } from "../../app/registry";
import { ws } from "../../app/state";
import { esc } from "../../core/escape";
import { list, row } from "../../ui/components";
import { ask } from "../../ui/toast";
import { logbookQuery } from "./commands";
import { dayReview, reviewSince, type LogbookEvent, type ReviewSession } from "./logic";

const str = (v: unknown) => (typeof v === "string" ? v : "");

function openSessions(): ReviewSession[] {
  return ws.state.sessions
    .filter((s) => typeof s.id === "string" && s.queen !== true)
    .map((s) => {
      const id = str(s.id);
      return {
        id,
        name: str(s.name) || id,
        folder: str(s.cwd),
        host: str(s.host) || null,
        now: sessionFacts(id)?.state === "working" ? ("working" as const) : ("waiting" as const),
      };
    });
}

const NOW_WORDS: Record<ReviewSession["now"], string> = { working: "Working", waiting: "Waiting", closed: "Closed" };

async function showReview(period: "day" | "week"): Promise<void> {
  let events: LogbookEvent[] = [];
  try {
    events = (await logbookQuery({ since: reviewSince(period, new Date()), kind: "session.", limit: 1000 })).events;
  } catch {
    // Without the logbook the review lists the open sessions alone.
  }
  const sessions = dayReview(openSessions(), events);
  const body = sessions.length
    ? list({
        label: "Sessions",
        rows: sessions.map((s) =>
          row({ title: s.name, icon: "agent", sub: `${NOW_WORDS[s.now]} · ${s.host ? `${s.host}: ` : ""}${s.folder}`, kind: "page" }),
        ),
      })
    : `<p class="muted">${esc(period === "day" ? "No session today." : "No session this week.")}</p>`;
  await ask({
    title: period === "day" ? "Daily summary" : "Weekly review",
    lead: `${sessions.length} ${sessions.length === 1 ? "session" : "sessions"} ${period === "day" ? "today" : "in the last 7 days"}`,
    body,
    cancel: "Close",
    sheet: true,
  });
}

export function installDayReview(): void {
  registerPaletteEntries(() => [
    {
      id: "cmd:Daily summary",
      section: "Commands",
      slot: "summaries",
      label: "Daily summary",
      icon: "fileText",
      run: () => void showReview("day"),
    },
    {
      id: "cmd:Weekly review",
      section: "Commands",
      slot: "summaries",
      label: "Weekly review",
      icon: "fileText",
      run: () => void showReview("week"),
    },
  ]);
}
