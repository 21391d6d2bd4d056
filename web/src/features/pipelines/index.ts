// The pipeline watcher, started with the interface, and the Pipelines view
// below the project's Git tab.
import { nav, projectPartLeftOut, projectTabCounts, projectTabShown, requestRender } from "../../app/frame";
import { onBoot, onRender } from "../../app/registry";
import { persist, scheduler, ws } from "../../app/state";
import { agentView } from "../agent_view/view";
import { records, sessionProjectRoot } from "../sessions/view";
import { appendToLogbook } from "../log";
import { projectOfRecord, taskPlace } from "../tasks/store";
import type { AuthorityState } from "../lookup/places";
import { pipelinesPoll } from "./commands";
import { attachWatcher, feedPoll } from "./feed";
import { NOT_OPEN, pipelinesAnswer, projectRootOf } from "./tool";
import { pipelinesMarkup } from "./view";
import { ciChip, createWatcher, readLeadEvent, type OfferAnswer, type WatchedProject, type WatchedSession, type Watcher } from "./watcher";

let watcher: Watcher | null = null;
// Where the watcher's texts for the Orchestrator go, once she is there.
let tellOrchestrator: ((text: string) => void) | null = null;
// How a message from the app reaches a session: (session, sender, text).
let tellSession: ((key: string, sender: string, text: string) => Promise<void>) | null = null;
// A session's state as the session list words it ("Done", "Ready", …).
let sessionStateOf: ((key: string) => string) | null = null;
let deliveryRestored = false;

// The open projects, each reached where its commands run.
function projects(): WatchedProject[] {
  const out: WatchedProject[] = [];
  for (const p of ws.state.projects) {
    const rec = projectOfRecord(p as Record<string, unknown>);
    if (!rec) continue;
    const place = taskPlace(rec);
    out.push({ root: rec.root, name: rec.name, cwd: place.cwd, host: place.host, auto: p.autoMerge === true });
  }
  return out;
}

// The agent sessions, each under the project the session list files it in
// (a worker's worktree beside the project included; none for one outside
// every project), with the state the session list shows and what it last
// said and is doing (a session with no agent event yet has said nothing).
// Sessions outside the open projects stay listed so that an event the Lead
// sends one is answered as work in another project. Shells are left out: a
// message to one would be typed at its prompt.
function sessions(): WatchedSession[] {
  const stateOf = sessionStateOf;
  if (!stateOf) return [];
  const out: WatchedSession[] = [];
  for (const r of records()) {
    if (r.kind !== "agent" || !r.id) continue;
    const root = sessionProjectRoot(r);
    const view = agentView(r.id);
    out.push({
      key: r.id,
      name: r.name || r.id,
      state: stateOf(r.id),
      root,
      text: view ? `${view.said}\n${view.doing}` : "",
    });
  }
  return out;
}

// A message to a session goes out under the watcher's sender name, framed
// and sent the way the app sends its own messages (the Orchestrator lends
// that way when she is installed).
async function send(key: string, text: string, sender: string): Promise<void> {
  if (!tellSession) throw new Error("Messages to sessions are not ready yet.");
  await tellSession(key, sender, text);
}

function setAuto(root: string, on: boolean): void {
  const p = ws.state.projects.find((x) => x.root === root);
  if (!p) return;
  if (on) p.autoMerge = true;
  else delete p.autoMerge;
  persist();
  void appendToLogbook({
    kind: "pipeline.switch",
    project: root,
    by: "Person",
    summary: `Merge accepted work automatically: ${on ? "on" : "off"}`,
  });
}

// The Pipelines switch shows how many requests the watcher keeps for the
// project shown.
function noteCount(): void {
  const root = nav.project;
  const state = root && watcher ? watcher.state(root) : undefined;
  const n = state?.ok ? state.mrs.length : 0;
  const mark = n ? ` <span class="ui-tab-c">${n}</span>` : "";
  if ((projectTabCounts.pipelines ?? "") === mark) return;
  projectTabCounts.pipelines = mark;
  requestRender();
}

function draw(): void {
  noteCount();
  const page = document.querySelector<HTMLElement>(".gt-page");
  const root = nav.project;
  if (!page || !root || !watcher || page.closest("[hidden]")) return;
  let host = page.querySelector<HTMLElement>(".pl-host");
  // Its own view of the Git tab.
  if (projectPartLeftOut(root, "pipelines") || projectTabShown() !== "pipelines") return void host?.remove();
  if (!host) {
    host = document.createElement("div");
    host.className = "pl-host";
    page.appendChild(host);
    host.addEventListener("change", (ev) => {
      const input = ev.target as HTMLInputElement;
      if (input.dataset.pl === "auto" && host!.dataset.root) setAuto(host!.dataset.root, input.checked);
    });
  }
  const w = watcher;
  const state = w.state(root);
  if (!state) void w.pollNow(root);
  const auto = projects().find((p) => p.root === root)?.auto ?? false;
  // Drawn again only when the answer or the switch changed: a render of
  // the app otherwise keeps the focus and a selection in the view.
  const drawn = `${root}\n${state ? state.at : ""}\n${auto}`;
  if (host.dataset.drawn === drawn) return;
  host.dataset.root = root;
  host.dataset.drawn = drawn;
  host.innerHTML = pipelinesMarkup(state, auto, Date.now(), (m) => w.runningMinutes(root, m));
}

export function install(): void {
  watcher = createWatcher({
    projects,
    poll: pipelinesPoll,
    sessions,
    send,
    log: (kind, fields) => void appendToLogbook({ kind, ...fields }),
    tell: (text) => tellOrchestrator?.(text),
    saveDelivery: (state) => {
      if (!deliveryRestored) return;
      ws.state.carried.pipelineDelivery = state;
      persist();
    },
    now: () => Date.now(),
    every: (ms, fn) => void scheduler.every("pipelines", ms, fn, { hidden: "run" }),
    after: (ms, fn) => void setTimeout(fn, ms),
  });
  watcher.onChange(draw);
  // The Review page lists what the watcher's polls found.
  const w = watcher;
  w.onChange(() => {
    for (const p of projects()) {
      const state = w.state(p.root);
      if (state) feedPoll(p.root, state);
    }
  });
  attachWatcher(
    (root) => void w.pollNow(root),
    (root, m) => ciChip(m, w.runningMinutes(root, m)),
  );
  onBoot("jobs", () => {
    watcher?.restoreDelivery(ws.state.carried.pipelineDelivery);
    deliveryRestored = true;
    watcher?.start();
  });
  onRender(draw);
}

// The Orchestrator's pipelines tool; she lends the way to tell her things.
type ToolFn = (args: Record<string, unknown>) => Promise<unknown>;
// The Orchestrator's inbox and her reading of the session list, set when
// she is installed (before her tools are first made).
export function setOrchestratorTell(
  tell: (text: string) => void,
  toSession: (key: string, sender: string, text: string) => Promise<void>,
  stateOf: (key: string) => string,
): void {
  tellOrchestrator = tell;
  tellSession = toSession;
  sessionStateOf = stateOf;
}

export function pipelineTools(port: { authority: () => AuthorityState }): Record<string, ToolFn> {
  return {
    cloud_pipelines: async (args) => {
      const root = projectRootOf(port.authority(), args.project);
      const w = watcher;
      const p = projects().find((x) => x.root === root);
      if (!w || !p) throw new Error(NOT_OPEN);
      if (!w.state(root)) await w.pollNow(root);
      return pipelinesAnswer(p, w.state(root), w.metrics(), (m) => w.runningMinutes(root, m));
    },
  };
}

// A message to a session from an unverified sender was dropped.
let dropsBeforeWatcher = 0;
export function countUnverifiedDrop(): number {
  return watcher ? watcher.dropUnverified() : ++dropsBeforeWatcher;
}

// A pipeline event the Lead sent for a session goes to the watcher instead
// of the session; null when the text is no pipeline event.
export async function offerLeadEvent(sessionKey: string, text: string): Promise<OfferAnswer | null> {
  const ev = readLeadEvent(text);
  if (!ev) return null;
  if (!watcher || !watcher.started()) return { sent_to: null, not_sent: "the pipeline loop has not started yet" };
  return watcher.offerEvent(sessionKey, ev);
}
