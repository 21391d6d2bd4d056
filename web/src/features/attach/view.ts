// The inspector's "Attached" block for the selected agent session: its
// attach plan, asked at most every 15 seconds and drawn again only when the
// answer changed.
import "./view.css";

import { nav } from "../../app/frame";
import { ws } from "../../app/state";
import { CommandCache } from "../../core/cache";
import { attrs, esc } from "../../core/escape";
import { hasBridge } from "../../core/ipc";
import { dot, sectionHeading } from "../../ui/components";
import * as commands from "./commands";
import { attachedLines, type AttachedLine, type AttachPlan } from "./logic";

const TTL = 15_000;
const plans = new Map<string, CommandCache<AttachPlan | null>>();
// The session and the plan (as JSON text) the block shows now.
let shown: { id: string; text: string } | null = null;

function cacheOf(id: string): CommandCache<AttachPlan | null> {
  let c = plans.get(id);
  if (!c) {
    c = new CommandCache<AttachPlan | null>(() => commands.ondrelAttach(id), TTL);
    plans.set(id, c);
  }
  return c;
}

// The session's attach plan as last answered; null until then.
export function attachPlanOf(id: string): AttachPlan | null {
  return plans.get(id)?.v ?? null;
}

// Called before the app starts or restarts the session: its plan is made anew.
export function forgetAttachPlan(id: string): void {
  plans.delete(id);
  if (shown?.id === id) shown = null;
}

function line(l: AttachedLine): string {
  if (l.kind === "note") return `<p${attrs({ class: "att-note", title: l.title || undefined })}>${esc(l.text)}</p>`;
  const mark = l.on ? dot({ state: "done", size: "sm" }) : "";
  return (
    `<div${attrs({ class: l.quiet ? "att-row is-quiet" : "att-row", title: l.title || undefined })}>` +
    `<span class="att-k">${esc(l.label)}</span><span class="att-v">${mark}${esc(l.value)}</span></div>`
  );
}

// Whether the session holds an agent conversation the app did not start
// (an agent the person ran in a shell session); the sessions feature says.
let startedOutside: (id: string) => boolean = () => false;
export function setStartedOutside(test: (id: string) => boolean): void {
  startedOutside = test;
}

function isAgent(id: string): boolean {
  return ws.state.sessions.some((s) => s.id === id && s.kind === "agent");
}

function block(): HTMLElement | null {
  const pad = document.querySelector<HTMLElement>("#insp .insp-pad");
  if (!pad) return null;
  let el = document.getElementById("insp-attached");
  if (!el) {
    el = document.createElement("section");
    el.id = "insp-attached";
    el.className = "att";
    pad.append(el);
  }
  return el;
}

// One render pass: the selected session's block, empty until its first answer.
export function drawAttached(): void {
  const id = nav.view === "session" ? nav.selected : null;
  const el = block();
  if (!el) return;
  const placeholder = el.parentElement?.querySelector<HTMLElement>(":scope > p.muted");
  if (placeholder) placeholder.hidden = !!id;
  const outside = !!id && startedOutside(id);
  if (!id || (!isAgent(id) && !outside) || !hasBridge()) {
    el.hidden = true;
    return;
  }
  el.hidden = false;
  // Its own setup: nothing to ask the core.
  if (outside) {
    if (el.dataset.session !== `outside:${id}`) {
      el.dataset.session = `outside:${id}`;
      el.innerHTML = sectionHeading({ label: "Attached" }) + attachedLines(null, true).map(line).join("");
    }
    return;
  }
  if (el.dataset.session !== id) {
    el.dataset.session = id;
    el.innerHTML = "";
    shown = null;
  }
  const cache = cacheOf(id);
  // The plan as last answered, whenever it came: also an answer that
  // arrived while another session was selected. A failed ask is not an
  // answer: the block keeps what it showed.
  const show = (): void => {
    if (nav.selected !== id || el.dataset.session !== id || cache.v === undefined) return;
    const text = JSON.stringify(cache.v);
    if (shown?.id === id && shown.text === text) return;
    shown = { id, text };
    paint(el, id, cache.v);
  };
  show();
  cache.want(show);
}

function paint(el: HTMLElement, id: string, plan: AttachPlan | null): void {
  el.dataset.session = id;
  el.innerHTML = sectionHeading({ label: "Attached" }) + attachedLines(plan, false).map(line).join("");
}
