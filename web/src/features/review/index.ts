// The change review's recording: agent events become the core's turn marks,
// touched paths and command phases; each mark refreshes the session's turns.
// Also the review panel, the project's "Changes per session" view and the
// conversation's turn cards.
import "./view.css";
import { nav, projectTabCounts, projectTabShown, projectTabStrip, requestRender, selectSession } from "../../app/frame";
import { openFileRequest } from "../../app/openers";
import { extendConversation, onRender, registerView } from "../../app/registry";
import { ws } from "../../app/state";
import { onEvent } from "../../core/events";
import { esc } from "../../core/escape";
import { toast } from "../../ui/toast";
import { agentPrompt } from "../agent_view/commands";
import { agentView } from "../agent_view/view";
import { setPaneAfterItem } from "../agent_pane/view";
import type { Item as PaneItem } from "../agent_pane/logic";
import { sessionLifecycle, sessionMoves, shellRuns } from "../sessions/view";
import { terminalParked } from "../terminals/view";
import { cardsAfter, installCards, showSideFor } from "./cards";
import * as commands from "./commands";
import { ReviewRecorder, sessionPlace, type ReviewSession } from "./logic";
import { drawProject, installPanel, openPanel, projectCount, redrawRuns, showPanelFor, turnEnded, turnsChanged } from "./panel";

type Obj = Record<string, unknown>;

function sessions(): ReviewSession[] {
  return (ws.state.sessions as Obj[])
    .filter((s) => typeof s.id === "string")
    .map((s) => ({
      id: s.id as string,
      ...sessionPlace(s),
      claudeSessionId: typeof s.claudeSessionId === "string" ? s.claudeSessionId : undefined,
      // Parking sets its terminal aside: what its ended program still
      // sends is no turn of the session.
      parked: terminalParked(s.id as string),
      queen: s.queen === true || s.role === "queen",
    }));
}

// Told each time a session's turns were marked and read again.
const turnListeners = new Set<(id: string) => void>();
export function onTurnsChanged(fn: (id: string) => void): void {
  turnListeners.add(fn);
}

export const recorder = new ReviewRecorder(sessions, {
  mark: commands.reviewMark,
  touch: commands.reviewTouch,
  tool: commands.reviewTool,
  turns: commands.reviewTurns,
  log: (label, e) => console.error(label, e),
  changed: (id) => {
    requestRender();
    turnsChanged(id);
    for (const fn of turnListeners) fn(id);
  },
  ended: (id) => turnEnded(id),
});

const record = (id: string) => (ws.state.sessions as Obj[]).find((s) => s.id === id);

// The session's agent works or waits for the person: a question is
// pending, or its state is working, permission or input.
function busy(id: string): boolean {
  const v = agentView(id);
  return !!v && (!!v.q || v.state === "working" || v.state === "permission" || v.state === "input");
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// A chat pane's items as the turn cards place them: its messages by the
// time each began.
let paneMapped: { items: readonly PaneItem[]; n: number; out: Array<{ kind: string; ts: string }> } | null = null;
function paneMessages(items: readonly PaneItem[]): Array<{ kind: string; ts: string }> {
  if (paneMapped?.items === items && paneMapped.n === items.length) return paneMapped.out;
  const out = items.map((it) =>
    (it.k === "user" || it.k === "ai") && it.at !== undefined
      ? { kind: it.k === "ai" ? "assistant" : "user", ts: new Date(it.at).toISOString() }
      : { kind: it.k, ts: "" },
  );
  paneMapped = { items, n: items.length, out };
  return out;
}

const driven = (r: Obj | undefined) => !!r && (r.stream === true || r.acp === true);

// Text pasted into the session's terminal (its lines do not send it).
async function paste(id: string, text: string): Promise<void> {
  if (!record(id) || sessionMoves.state(id) !== "running") throw new Error("This session is gone.");
  await sessionLifecycle.type(id, `\x1b[200~${text}\x1b[201~`);
}

// Text put into the chat box of the session's pane (a driven session), not sent.
async function quoteInPane(id: string, text: string): Promise<void> {
  selectSession(id);
  await new Promise((r) => requestAnimationFrame(r));
  const box = document.getElementById("pane-input") as HTMLTextAreaElement | null;
  if (!box) throw new Error("The session's chat box is not shown.");
  box.value = box.value ? `${box.value.replace(/\s+$/, "")}\n${text}` : text;
  box.focus();
  box.dispatchEvent(new Event("input", { bubbles: true }));
}

const services = {
  state(id: string): "gone" | "busy" | "idle" {
    const r = record(id);
    if (!r) return "gone";
    const s = sessionMoves.state(id);
    if ((s === null || s === "ended") && r.parked !== true) return "gone";
    return busy(id) ? "busy" : "idle";
  },
  // A message sent as the next turn of a driven session, else pasted
  // into the session's terminal, then sent.
  async send(id: string, text: string): Promise<void> {
    if (driven(record(id))) {
      if (sessionMoves.state(id) !== "running") throw new Error("This session is gone.");
      return agentPrompt(id, text);
    }
    await paste(id, text);
    await sleep(300);
    await sessionLifecycle.type(id, "\r");
  },
  quote: (id: string, text: string) => (driven(record(id)) ? quoteInPane(id, text) : paste(id, text)),
  session(id: string) {
    const r = record(id);
    if (!r) return null;
    return {
      name: typeof r.name === "string" ? r.name : "",
      ...sessionPlace(r),
      agent: typeof r.agent === "string" ? r.agent : "",
    };
  },
  select: (id: string) => selectSession(id),
  rerender: () => requestRender(),
  toast: (text: string) => toast(text),
  openFile: (root: string, host: string | null, path: string, line: number | null) =>
    openFileRequest({ folder: root, host, path, line, from: "review" }),
  runs: shellRuns,
};

// ------------------------------------------------------------------ project view

let section: HTMLElement | null = null;
let drawnFor: string | null = null;

function countMark(n: number): string {
  return n ? ` <span class="ui-tab-c">${n}</span>` : "";
}

function drawProjectTab(): void {
  if (!section) return;
  const shown = nav.view === "project" && projectTabShown() === "review" && !!nav.project;
  section.hidden = !shown;
  if (nav.project) projectTabCounts.review = countMark(projectCount(nav.project));
  if (!shown) {
    drawnFor = null;
    return;
  }
  const cwd = nav.project!;
  if (drawnFor === cwd) return;
  drawnFor = cwd;
  const name = cwd.split("/").filter(Boolean).pop() ?? cwd;
  const project = (ws.state.projects as Obj[]).find((p) => String(p.root) === cwd);
  const host = typeof project?.host === "string" && project.host ? project.host : null;
  section.innerHTML = `<div class="rv-page"><header class="rv-page-head"><h1>${esc(name)}</h1><div class="rv-strip">${projectTabStrip("review")}</div></header><div class="rv-project"></div></div>`;
  void drawProject(section.querySelector<HTMLElement>(".rv-project")!, { cwd, host }, (id) => !!record(id)).then(() => {
    projectTabCounts.review = countMark(projectCount(cwd));
    const strip = section?.querySelector<HTMLElement>(".rv-strip");
    if (strip) strip.innerHTML = projectTabStrip("review");
  });
}

export function install(): void {
  onEvent("agent-event", (env) => void recorder.handle(env));
  installPanel(services, recorder.turnLists);
  shellRuns.onChange(redrawRuns);
  installCards({ redraw: () => requestRender(), toast: (t) => toast(t) });
  extendConversation("afterItem", (place, items, i, busy) => (place.session ? cardsAfter(place.session, items, i, busy) : ""));
  setPaneAfterItem((id, items, i, busy) => cardsAfter(id, paneMessages(items), i, busy));
  registerView("project", (el) => {
    section = el;
    el.hidden = true;
    el.addEventListener("click", (ev) => {
      const row = (ev.target as Element).closest<HTMLElement>("[data-rv-session]");
      if (row && !(row as HTMLButtonElement).disabled) openPanel(row.dataset.rvSession!, Number(row.dataset.rvTurn));
    });
  });
  onRender(drawProjectTab);
  // The panel and the diff beside the conversation show with their own
  // session only.
  onRender(() => {
    const shown = nav.view === "session" ? nav.selected : null;
    showPanelFor(shown);
    showSideFor(shown);
  });
}

// Opens the review panel on a session (a turn, a file and a line may be given).
export { openPanel };
