// The Log view, the logbook's public append for the other features, and
// the Orchestrator's history tool.
import "./view.css";
import { logbookMemory, logbookQuery } from "./commands";
import { makeHistoryTool } from "./history_tool";
import type { LogbookQuery } from "./logic";
import { installLogView } from "./view";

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
}
