// The Log view (its code loads when it first opens), the logbook's public
// append for the other features, and the Orchestrator's history tool.
import "./view.css";
import { counts, nav, requestRender } from "../../app/frame";
import { onBoot, onDemand, onEnterView, onRender, registerViewOnOpen, setLogReset } from "../../app/registry";
import { onPersist, scheduler } from "../../app/state";
import { book, countToday, folderSaved, sessionOpen, setCountHook, startBook, waitingNow } from "./book";
import { logbookQuery } from "./commands";
import { onAgentChange } from "../agent_view/view";
import { dayKey, episodeLabel, navLine } from "./logic";
import { installAutomationsView } from "./automations_view";
import { memory, resetToToday, setLiveHooks } from "./view_state";

export { appendToLogbook } from "./append";
export { joinWorkerRound, noteUmbrellaName, setOrchestratorPort } from "./book";

const historyTool = onDemand(() => import("./history_tool"));
const logView = onDemand(() => import("./view"));

// The view drawn again while it shows, once its code is there.
function redrawIfShown(): void {
  if (nav.view === "log") logView.loaded?.draw();
}

// `sessionName` finds the session a text names (leniently), else null.
// The tool's code loads with its first call.
export function historyTools(o: { home: () => string; sessionName: (text: string) => string | null }) {
  let run: ((args: Record<string, unknown>) => Promise<Record<string, unknown>>) | null = null;
  return {
    cloud_history: async (args: Record<string, unknown>) =>
      (run ??= (await historyTool.load()).makeHistoryTool({
        now: () => Date.now(),
        home: o.home,
        sessionName: o.sessionName,
        query: logbookQuery,
        memory,
      }))(args),
  };
}

// The navigation's line under "Log": today's count and the last episode's
// age. Counting again once the day turned, and the memory every 5 minutes.
let counting = false;
function navLineUpdate(): void {
  const now = new Date();
  if (book.started && book.today.day !== dayKey(now) && !counting) {
    counting = true;
    void countToday().finally(() => {
      counting = false;
      navLineUpdate();
    });
  }
  if (book.started && memory.stale()) void memory.read(false).then(navLineUpdate);
  const line = navLine(book.today.day === dayKey(now) ? book.today.n : -1, episodeLabel(memory.current, now));
  if (line === counts.logLine) return;
  counts.logLine = line;
  requestRender();
}

export function install(): void {
  onRender(navLineUpdate);
  setCountHook(navLineUpdate);
  // The navigation's entry and the Log key open the view on today.
  setLogReset(resetToToday);
  document.addEventListener(
    "click",
    (ev) => {
      if ((ev.target as Element | null)?.closest?.('#side-nav [data-view="log"]')) resetToToday();
    },
    true,
  );
  registerViewOnOpen("log", async () => (await logView.load()).mount);
  onEnterView("log", redrawIfShown);
  installAutomationsView();
  setLiveHooks({ waiting: waitingNow, isOpen: sessionOpen });
  onPersist(folderSaved);
  onBoot("jobs", async () => {
    await startBook();
    onAgentChange(() => redrawIfShown());
    // The waiting times ("waiting 5 min") move on while the view is shown.
    scheduler.every("log-waiting", 30_000, redrawIfShown);
  });
}
