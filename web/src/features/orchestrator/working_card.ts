// The "Working" card in an Orchestrator conversation's side panel: the
// sessions of this app that work now, then the team's agents at work on
// other machines (read only), each with the machine it runs on.
import { onRender } from "../../app/registry";
import { ws } from "../../app/state";
import { list, row, sectionHeading } from "../../ui/components";
import { workingAgents } from "../presence/logic";
import { currentWorkers } from "../presence/view";
import { hostLabelOf } from "../sessions/hosts";
import { liveSessions, queenPanelCard } from "./page_state";
import { loadRoles } from "./page_ports";
import { str } from "./queen_store";

const roleNames = new Map<string, string>();

export function installWorkingCard(): void {
  void loadRoles().then((roles) => {
    for (const r of roles) roleNames.set(r.id, r.name);
  });
  let drawn = "";
  onRender(() => {
    const el = queenPanelCard("insp-working", "working-card", true);
    if (!el) return;
    const html = workingHtml();
    if (html === drawn && el.innerHTML) return;
    drawn = html;
    el.innerHTML = html;
  });
}

function workingHtml(): string {
  const here = liveSessions()
    .filter((s) => !s.queen && s.state === "working")
    .map((s) => {
      const rec = ws.state.sessions.find((x) => x.id === s.id);
      const host = str(rec?.host);
      const role = s.role ? (roleNames.get(s.role) ?? s.role) : "";
      return row({
        title: s.name,
        sub: [role, host ? hostLabelOf(host) : "This computer"].filter(Boolean).join(" · "),
        icon: "agent",
        data: { "working-session": s.id },
      });
    });
  const there = workingAgents(currentWorkers(), (id) => roleNames.get(id) ?? null).map((w) =>
    row({
      title: w.name,
      sub: [w.role, w.machine].filter(Boolean).join(" · "),
      icon: "agent",
      data: { "working-worker": w.id },
    }),
  );
  const rows = [...here, ...there];
  return (
    sectionHeading({ label: "Working", ...(rows.length ? { count: rows.length } : {}) }) +
    (rows.length ? list({ label: "Working", rows }) : `<p class="muted">Nothing is working now.</p>`)
  );
}
