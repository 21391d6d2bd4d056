// The Tasks page: every project's tasks by stage, the header's facts, the
// task pickup notice, the proposal form and the cards. It redraws only when
// what it shows changed (its fingerprint). Loaded when the page first opens.
import { nav } from "../../app/frame";
import { button, pageHeader, segmented } from "../../ui/components";
import { emptyState } from "../../ui/notices";
import { sessionLifecycle, waitingQuestion } from "../sessions/view";
import { cardHtml, form } from "./cards";
import { countsText, offeredStages, sortStage, stageOf, STAGES } from "./logic";
import { dialogHtml, noticeHtml, pickup } from "./pickup";
import { focusOpenedForm, formHtml, proposal } from "./propose";
import { loading, merged, offers, projectState, store, taskKey, type Project } from "./store";
import { listedTasks, page, projects, redrawKeepingFocus, stageCounts, wireTasks } from "./view";

function fingerprint(ps: Project[]): string {
  return JSON.stringify([
    store.version,
    page.stage,
    page.opened,
    form.key,
    form.verb,
    proposal.draft ? [proposal.draft.status, proposal.draft.busy, proposal.draft.errors] : null,
    !!pickup.dialog,
    pickup.at,
    ps.map((p) => p.root),
    // An opened card names the question its sessions wait on.
    page.opened ? sessionLifecycle.live().map((s) => [s.name, waitingQuestion(s.id)]) : sessionLifecycle.live().map((s) => s.name),
  ]);
}

let section: HTMLElement | null = null;

export function drawTasksPage(force = false): void {
  if (!section || nav.view !== "tasks") return;
  const ps = projects();
  const fp = fingerprint(ps);
  if (force || fp !== page.drawn) {
    page.drawn = fp;
    redrawKeepingFocus(section, pageHtml(ps));
  }
  focusOpenedForm(section);
}

function pageHtml(ps: Project[]): string {
  const items = listedTasks(ps);
  const counts = stageCounts(items);
  const stages = offeredStages(counts);
  if (!stages.includes(page.stage)) page.stage = "open";
  const proposers = ps.filter((p) => offers(p, "propose") === true);
  const anyLoading = ps.some((p) => loading(p) || projectState(p) === "checking");
  const facts: Array<{ text: string }> = [];
  if (items.length) {
    const cloud = items.filter((x) => x.t.kind === "cloud").length;
    facts.push(
      { text: countsText(cloud, items.length - cloud) },
      { text: `${counts.open} open` },
      { text: `${counts.work} being worked on` },
      { text: `${counts.review} in review` },
    );
  } else facts.push({ text: anyLoading ? "Checking…" : "Nothing open" });
  const actions = proposers.length
    ? button({ label: "Propose task", size: "sm", disabled: !!proposal.draft, data: { "tk-propose": "1" } })
    : "";
  let out = `<div class="view-pad tk-page">${pageHeader({ title: "Tasks", facts, actions })}`;
  if (ps.length) out += noticeHtml(null, ps) + dialogHtml();
  if (proposal.draft && proposers.length) out += formHtml(proposers, null);
  if (!ps.length) {
    out += emptyState({
      title: "No project yet",
      body: "Tasks shows the work planned in your projects: what is open, what an agent is working on and what waits for your review. Add a project to see its tasks here.",
      actions: button({ label: "Add project…", size: "sm", variant: "primary", data: { "tk-add-project": "" } }),
      icon: "tasks",
    });
    return `${out}</div>`;
  }
  const anyOk = ps.some((p) => merged(p)?.ok);
  if (!anyOk && !anyLoading) {
    // Only a document that answered can say local tasks are not offered.
    const doc = store.caps.doc;
    const localOff = doc?.ok === true && !(Array.isArray(doc.local) && (doc.local as unknown[]).includes("list"));
    const first = ps[0]!;
    out += emptyState({
      title: "No tasks yet",
      body: localOff
        ? "Shared projects show their tasks here. Update to Ondrel 3.12.6 or newer to use local tasks here."
        : "Projects show their tasks here once an agent or a person proposes one.",
      actions: button({ label: `Open ${first.name}`, size: "sm", data: { "tk-project": first.root } }),
    });
    return `${out}</div>`;
  }
  out += segmented({
    id: "tk-stages",
    label: "Show tasks",
    active: page.stage,
    items: stages.map((s) => {
      const st = STAGES.find((x) => x.id === s)!;
      return { id: s, label: counts[s] ? `${st.title} ${counts[s]}` : st.title };
    }),
  });
  const inStage = items.filter((x) => stageOf(x.t) === page.stage);
  const sorted = sortStage(
    page.stage,
    inStage.map((x) => x.t),
  ).map((t) => inStage.find((x) => x.t === t)!);
  if (!sorted.length) {
    out += emptyState({
      title: "All clear",
      body: STAGES.find((s) => s.id === page.stage)!.empty,
      actions: button({ label: "Ask the Orchestrator", size: "sm", variant: "quiet", data: { "tk-ask": "" } }),
    });
    return `${out}</div>`;
  }
  const shown = page.stage === "done" ? sorted.slice(0, 40) : sorted;
  out += `<div class="tk-cards">${shown.map(({ p, t }) => cardHtml(p, t, { opened: page.opened === taskKey(p.root, t.number), withProject: true })).join("")}</div>`;
  if (sorted.length > shown.length) out += `<p class="tk-older">${sorted.length - shown.length} older</p>`;
  return `${out}</div>`;
}

export function mountTasksPage(s: HTMLElement): void {
  section = s;
  wireTasks(s);
  // The page opened before its code had loaded.
  drawTasksPage(true);
}
