// Which session the Orchestrator's last notification was about, told when
// the window gets the focus back.
import { nav, selectSession } from "../../app/frame";
import { ws } from "../../app/state";
import { showToast } from "../../ui/toast";
import { sessionShortName } from "../lookup/names";

const str = (v: unknown) => (typeof v === "string" ? v : "");

export type PointAt = { memory: { key: string; at: number } | null };

// Whether the person is looking at the session: the session view shows it,
// whatever kind of view (terminal, chat, ACP) draws it there.
export function sessionShown(key: string): boolean {
  return nav.view === "session" && nav.selected === key;
}

// When the window gets the focus back within 10 minutes of an offer made
// while it had none, the person is told which session it was about.
export function installPointerMemory(pointAt: PointAt): void {
  window.addEventListener("focus", () => {
    const m = pointAt.memory;
    pointAt.memory = null;
    if (!m || Date.now() - m.at > 10 * 60_000 || sessionShown(m.key)) return;
    const s = ws.state.sessions.find((x) => x.id === m.key);
    if (!s) return;
    showToast(`The Orchestrator's notification was about ${sessionShortName(str(s.name) || m.key)}.`, {
      label: "Open",
      run: () => selectSession(m.key),
    });
  });
}
