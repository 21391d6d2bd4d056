// The Log view, the logbook's public append for the other features, and
// the Orchestrator's history tool.
import "./view.css";
import { onBoot } from "../../app/registry";
import { onPersist, scheduler } from "../../app/state";
import { folderSaved, sessionOpen, startBook, waitingNow } from "./book";
import { logbookMemory, logbookQuery } from "./commands";
import { onAgentChange } from "../agent_view/view";
import { makeHistoryTool } from "./history_tool";
import type { LogbookQuery } from "./logic";
import { installLogView, redrawIfShown, setLiveHooks } from "./view";

export { appendToLogbook } from "./append";

// `sessionName` finds the session a text names (leniently), else null.
export function historyTools(o: { home: () => string; sessionName: (text: string) => string | null }) {
  return {
    cloud_history: makeHistoryTool({
      now: () => Date.now(),
      home: o.home,
      sessionName: o.sessionName,
      query: (q) => logbookQuery(q as unknown as LogbookQuery),
      memory: logbookMemory,
    }),
  };
}

export function install(): void {
  installLogView();
  setLiveHooks({ waiting: waitingNow, isOpen: sessionOpen });
  onPersist(folderSaved);
  onBoot("jobs", async () => {
    await startBook();
    onAgentChange(() => redrawIfShown());
    // The waiting times ("waiting 5 min") move on while the view is shown.
    scheduler.every("log-waiting", 30_000, redrawIfShown);
  });
}
