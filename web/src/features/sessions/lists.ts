// The sessions as listed: each one's state in words, the sidebar's list
// and the Sessions page with the closed conversations.
import { nav, navigate } from "../../app/frame";
import { button, iconButton, list, pageHeader, row, sectionHeading } from "../../ui/components";
import { agentView } from "../agent_view/view";
import { paneState } from "../agent_pane/view";
import { conversationAsks, conversationTurn } from "../conversation/view";
import { terminalParked } from "../terminals/view";
import { closedMarkup, closedState, loadClosed, resumeClosed } from "./closed";
import { HOST_TUI_AGENTS, hostTuiOf, isClaude, isDriven, type SessionRecord } from "./logic";
import { conversationPlace, hooks, profileName, records } from "./records";
import { peekView } from "./session_state";
import { sessionState, showSession } from "./starts";

// The agent states the session list names.
const AGENT_NEEDS: Partial<Record<string, string>> = {
  permission: "asks permission",
  input: "asks you",
  limited: "usage limit reached",
  error: "stopped with an error",
};

export function stateText(r: SessionRecord): string {
  const state = sessionState(r);
  const tui = hostTuiOf(r);
  const v = peekView(r.id);
  const seen = v?.seenAgent;
  const what = r.stream
    ? "Claude Code chat"
    : r.acp
      ? profileName(r.agent)
      : isClaude(r)
        ? "Claude Code"
        : tui
          ? (HOST_TUI_AGENTS.find((a) => a.id === tui)?.label ?? tui)
          : seen !== undefined
            ? `Shell · ${seen}`
            : "Shell";
  if (r.host && v?.offline && state !== "starting") return `${what} · offline, attaching again`;
  if (v?.attachNote && state !== "running") return `${what} · ${v.attachNote}`;
  if (state === "starting") return `${what} · starting`;
  // What the agent's events say needs the person comes first.
  const agent = agentView(r.id);
  if (state === "running" && agent && AGENT_NEEDS[agent.state])
    return `${what} · ${AGENT_NEEDS[agent.state]}${agent.detail ? `: ${agent.detail}` : ""}`;
  // A driven session's turn, from its pane: it works until the turn ends.
  if (state === "running" && isDriven(r)) return `${what} · ${paneState(r.id)?.working ? "working" : "idle"}`;
  // A Claude Code terminal waits on the person when its transcript holds an
  // open question.
  const place = state === "running" && !r.stream && !r.acp ? conversationPlace(r) : null;
  const asks = place ? conversationAsks(place) : null;
  if (asks) return `${what} · ${AGENT_NEEDS.input}: ${asks}`;
  // Its transcript's turn: working or idle, once one was read.
  const turn = place ? conversationTurn(place) : null;
  if (turn === "working" || turn === "idle") return `${what} · ${turn}`;
  if (state === "running") return `${what} · running`;
  // Parked while it rested: it starts again when opened.
  if (terminalParked(r.id)) return `${what} · idle`;
  const failed = v?.startError;
  return failed ? `${what} · ${AGENT_NEEDS.error}: ${failed}` : `${what} · ended`;
}

export function drawSidebar(): void {
  const el = document.getElementById("side-sessions");
  if (!el) return;
  const rs = records();
  const rows = rs.map((r) =>
    row({
      title: r.name,
      icon: isClaude(r) || r.acp ? "agent" : "terminal",
      sub: stateText(r),
      selected: nav.view === "session" && nav.selected === r.id,
      data: { session: r.id },
    }),
  );
  const add = iconButton({ id: "side-compose", icon: "plus", label: "New agent session in a project", size: "sm" });
  const html =
    sectionHeading({ label: "Sessions", count: rs.length, action: add }) +
    (rows.length ? list({ id: "session-list", label: "Sessions", rows }) : `<p class="side-empty">No sessions yet.</p>`);
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
  }
}

// The Sessions page: every session, and the way to a new one.
export function mountOverview(view: HTMLElement): void {
  view.innerHTML =
    `<div class="view-pad">` +
    pageHeader({
      title: "Sessions",
      actions: hooks.overviewActions.join("") + button({ id: "overview-new", label: "New agent session", icon: "plus", size: "sm" }),
    }) +
    `<div id="overview-list"></div><div id="overview-closed"></div></div>`;
  view.querySelector("#overview-new")!.addEventListener("click", () => navigate("compose"));
  view.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    const item = t.closest<HTMLElement>("[data-session]");
    if (item) showSession(item.dataset.session!);
    const conv = t.closest<HTMLElement>("[data-conversation]");
    if (conv) resumeClosed(conv.dataset.conversation!);
    if (t.closest("#overview-closed-retry")) void loadClosed();
  });
}

// Opening the Sessions page reads the closed conversations again: one may
// have closed, or its agent may have written its record, since the last read.
let overviewShown = false;

export function drawOverview(): void {
  const showing = nav.view === "overview";
  const opened = showing && !overviewShown;
  // Set first: the read draws the page again before it answers.
  overviewShown = showing;
  if (opened && closedState() !== "idle") void loadClosed();
  const shut = document.getElementById("overview-closed");
  if (shut && nav.view === "overview") {
    const html = closedMarkup();
    if (shut.dataset.drawn !== html) {
      shut.innerHTML = html;
      shut.dataset.drawn = html;
    }
  }
  const el = document.getElementById("overview-list");
  if (!el || nav.view !== "overview") return;
  const rs = records();
  const html = rs.length
    ? list({
        label: "Sessions",
        rows: rs.map((r) =>
          row({
            title: r.name,
            icon: isClaude(r) || r.acp ? "agent" : "terminal",
            sub: `${stateText(r)} · ${r.cwd}`,
            kind: "page",
            data: { session: r.id },
          }),
        ),
      })
    : `<p class="muted">No sessions yet. Start one with New agent session.</p>`;
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
  }
}
