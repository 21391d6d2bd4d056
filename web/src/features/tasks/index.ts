// The Tasks page, task cards and task pickup; also what the other views use
// of them (opening a task from a message, the Orchestrator's task tools).
import "./view.css";
import { counts, navigate, nav, requestRender } from "../../app/frame";
import { addProjectMenuItems, onBoot, onDemand, onEnterView, onRender, registerView, registerViewOnOpen } from "../../app/registry";
import { live, scheduler } from "../../app/state";
import { onEvent } from "../../core/events";
import { onInstallPanel } from "../companion/view";
import { hasBridge } from "../../core/ipc";
import { onCardsChange, sessionOfTask, setClaimRefusalHook, setRetryText, setWorkerRefusalHook } from "./cards";
import { setMergeRefSource, usageAnswer } from "../access/account-view";
import { askOrchestrator, proposeDraft } from "./ask";
import { mergeRefIn } from "../access/tokens-logic";
import { port as orchestrator } from "../log/book";
import { setTaskOpener } from "../log/view_state";
import { retryOutcome, reviewNudge, taskSummaries, tasksToNudge } from "./logic";
import { setPlanUsage } from "./lock";
import { claimRefusal, onPickupChange, onRetry, readPickup, runPickup } from "./pickup";
import {
  capsFresh,
  cloudPaused,
  computerTimerMs,
  connected,
  loadBoth,
  loadCaps,
  loadCloud,
  loadLocal,
  merged,
  onStoreChange,
  projectViewShown,
  readComputerStatus,
  store,
  taskKey,
} from "./store";
import { drawComposeChoice, installComposeChoice } from "./compose_choice";
import { drawTasksPanel } from "./session_panel";
import { drawProjectTasks, mountProjectTasks, openCount } from "./project_tab";
import { openTaskFromMessage, projects, readOpenedTaskOf, refreshPage, setNavigate, wireTasks } from "./view";

// The page's drawing loads when it first opens; the cards' events, the
// lists and the session panel are here from the start.
const tasksPage = onDemand(() => import("./page_view"));

// The token account finds a task's merge reference in the list held here.
setMergeRefSource((task, folder) => {
  const list = merged({ root: folder, name: "", host: null });
  return list ? mergeRefIn(taskSummaries(list.tasks, task)) : null;
});
// Shared tasks are not changed while the team's plan is locked.
setPlanUsage(usageAnswer);

// Changes redraw once, after the work that made them: two clicks in one
// go both reach the state the first left, not a page drawn between them.
let queued = false;
function redraw(): void {
  if (queued) return;
  queued = true;
  void Promise.resolve().then(() => {
    queued = false;
    if (nav.view === "tasks") tasksPage.loaded?.drawTasksPage();
    else if (nav.view === "project") drawProjectTasks();
    else if (nav.view === "compose") drawComposeChoice();
    drawTasksPanel();
    // The sidebar's Tasks row counts the open tasks of every project.
    const open = projects().reduce((n, p) => n + openCount(p), 0);
    if (open !== counts.tasks) {
      counts.tasks = open;
      requestRender();
    }
  });
}

// Each submitted task nobody reviews is told to the Orchestrator once in the
// page's life, whenever the sidebar is drawn.
const nudged = new Set<string>();
function nudgeReviews(): void {
  const items = projects().flatMap((p) =>
    (merged(p)?.tasks ?? []).filter((t) => t.number > 0).map((t) => ({ p, task: t, key: `${p.host ?? ""}|${taskKey(p.root, t.number)}` })),
  );
  const due = tasksToNudge(items, {
    nudged,
    busy: (i) => !!sessionOfTask(i.p, i.task.number) || store.pending.has(taskKey(i.p.root, i.task.number)),
  });
  for (const i of due) {
    nudged.add(i.key);
    orchestrator.remind(reviewNudge(i.task, i.p.name));
  }
}

// The Tasks page needs every project's local list: each loads again once a
// minute old (the load keeps to its own limits).
function keepLocalFresh(): void {
  if (nav.view !== "tasks") return;
  const fresh = capsFresh();
  for (const p of projects()) void fresh.then(() => loadLocal(p, false));
}

// Each time the projects are listed (every redraw of the side bar and the
// views): projects on screen (the Tasks page, or the project's own page)
// reload after a minute, the others after five. None while the vault sync
// banner holds its reads.
function keepCloudFresh(): void {
  if (!connected() || document.hidden || cloudPaused()) return;
  for (const p of projects()) {
    const e = store.cloud.get(p.root);
    if (e?.busy) continue;
    const shown = nav.view === "tasks" || (nav.view === "project" && nav.project === p.root);
    if (!e || Date.now() - e.at > (shown ? 60_000 : 300_000)) void loadCloud(p, false);
  }
}

export function install(): void {
  registerViewOnOpen("tasks", async () => (await tasksPage.load()).mountTasksPage);
  installComposeChoice();
  registerView("project", (el) => mountProjectTasks(el, wireTasks));
  addProjectMenuItems((root) => {
    const p = projects().find((x) => x.root === root);
    return p ? [{ label: "Propose task", run: () => askOrchestrator(proposeDraft(p), true) }] : [];
  });
  onStoreChange(redraw);
  onCardsChange(redraw);
  onPickupChange(redraw);
  setRetryText(retryOutcome);
  setWorkerRefusalHook(() => void readPickup(true));
  setClaimRefusalHook(claimRefusal);
  setNavigate(() => navigate("tasks"));
  setTaskOpener((n) => void openTaskFromMessage(n, "show"));
  onEnterView("tasks", () => {
    refreshPage();
    void readPickup();
    tasksPage.loaded?.drawTasksPage(true);
  });
  onRender(keepCloudFresh);
  onRender(() =>
    projectViewShown(nav.view === "project" ? (projects().find((p) => p.root === nav.project) ?? null) : null, readOpenedTaskOf),
  );
  onRender(redraw);
  onRender(nudgeReviews);
  onEvent("cloud-task-retry", (payload) => {
    const p = onRetry(payload, projects());
    void loadBoth(p, true);
    redraw();
  });
  // A (re)connected companion service may offer other capabilities: the
  // task capabilities, and with them the cloud runs', are read afresh.
  live.onLive([], () => void loadCaps(true));
  // So does an installation or update from the tab's own button.
  onInstallPanel("tasks", { redraw, then: () => void loadCaps(true) });
  onBoot("jobs", () => {
    if (!hasBridge()) return;
    void readComputerStatus(false).then(() => {
      if (connected()) void readPickup();
    });
    // The status of this computer: once at start, then on a timer that
    // slows down after failures and while the window is hidden.
    scheduler.every(
      "cloud",
      () => computerTimerMs(scheduler.hidden),
      () => readComputerStatus(false),
      {
        hidden: "run",
      },
    );
    setInterval(keepLocalFresh, 15_000);
    setInterval(() => void runPickup(projects), 45_000);
  });
}
