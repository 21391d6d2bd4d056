// Which session the Orchestrator's last notification was about, told when
// the window gets the focus back.
import { selectSession } from "../../app/frame";
import { ws } from "../../app/state";
import { showToast } from "../../ui/toast";
import { currentTerminal } from "../terminals/view";
import { sessionShortName } from "./short_text";

const str = (v: unknown) => (typeof v === "string" ? v : "");

export type PointAt = { memory: { key: string; at: number } | null };

// When the window gets the focus back within 10 minutes of an offer made
// while it had none, the person is told which session it was about.
export function installPointerMemory(pointAt: PointAt): void {
  window.addEventListener("focus", () => {
    const m = pointAt.memory;
    pointAt.memory = null;
    if (!m || Date.now() - m.at > 10 * 60_000 || currentTerminal() === m.key) return;
    const s = ws.state.sessions.find((x) => x.id === m.key);
    if (!s) return;
    showToast(`The Orchestrator's notification was about ${sessionShortName(str(s.name) || m.key)}.`, {
      label: "Open",
      run: () => selectSession(m.key),
    });
  });
}
