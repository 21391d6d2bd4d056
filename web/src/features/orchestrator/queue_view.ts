// The Queue view: the starts that wait for a free slot of the working-
// session budget, by conversation, each to move up or down within its
// conversation or to cancel (with a few seconds to undo).
import { nav } from "../../app/frame";
import { onEnterView, registerView } from "../../app/registry";
import { esc } from "../../core/escape";
import { button, pageHeader, sectionHeading, settingRow, settingsCard } from "../../ui/components";
import { emptyState } from "../../ui/notices";
import { showToast } from "../../ui/toast";
import { type QueuedStart, type StartQueue, ageText } from "./budget";

export interface QueueViewDeps {
  queue: StartQueue;
  // Saves the queue (and lets the pump look again).
  save(): void;
  // The open conversations with their titles, in the sidebar's order.
  conversations(): Array<{ id: string; title: string }>;
  now(): number;
}

const UNDO_MS = 5000;
const TOOL_WORDS: Record<string, string> = {
  cloud_start_session: "new session",
  cloud_start_on_task: "session on a task",
  automation: "automation",
};

function row(e: QueuedStart & { position: number }, last: number, now: number): string {
  const sub = `#${e.position} · queued ${ageText(now - e.at)} · ${TOOL_WORDS[e.tool] ?? e.tool}`;
  const control =
    button({ label: "Up", icon: "chevronUp", size: "sm", variant: "quiet", disabled: e.position === 1, data: { qv: "up", id: e.id } }) +
    button({
      label: "Down",
      icon: "chevron",
      size: "sm",
      variant: "quiet",
      disabled: e.position === last,
      data: { qv: "down", id: e.id },
    }) +
    button({ label: "Cancel", icon: "close", size: "sm", data: { qv: "cancel", id: e.id } });
  return `<div class="queue-row" data-queued="${esc(e.id)}">${settingRow({ title: e.label, sub, control })}</div>`;
}

export function queueMarkup(d: Pick<QueueViewDeps, "queue" | "conversations" | "now">): string {
  const now = d.now();
  const all = d.queue.list();
  const header = pageHeader({
    title: "Queue",
    facts: all.length ? [{ text: `${all.length} ${all.length === 1 ? "start waits" : "starts wait"}`, accent: true }] : [],
  });
  if (!all.length)
    return `<div class="view-pad">${header}${emptyState({ title: "Starts that wait for a free place show here. None waits now.", icon: "queue" })}</div>`;
  const titles = new Map(d.conversations().map((c) => [c.id, c.title]));
  const convs = [...new Set(all.map((e) => e.conv))];
  let out = `<div class="view-pad queue-view">${header}`;
  for (const conv of convs) {
    const mine = all.filter((e) => e.conv === conv);
    out +=
      `<section class="queue-sec" aria-label="${esc(titles.get(conv) ?? conv)}">` +
      sectionHeading({ label: titles.get(conv) ?? conv, count: mine.length }) +
      settingsCard({ rows: mine.map((e) => row(e, mine.length, now)) }) +
      `</section>`;
  }
  return `${out}<p class="muted">They start by themselves, in this order, when a slot of their conversation frees.</p></div>`;
}

export function installQueueView(d: QueueViewDeps): { redraw(): void } {
  let section: HTMLElement | null = null;
  const draw = () => {
    if (section && nav.view === "queue") section.innerHTML = queueMarkup(d);
  };
  const cancel = (id: string) => {
    const gone = d.queue.remove(id);
    if (!gone) return;
    d.save();
    draw();
    showToast(
      `“${gone.label}” will not start.`,
      {
        label: "Undo",
        run: () => {
          if (
            d.queue.restore(
              [gone],
              d.conversations().map((c) => c.id),
            ).length
          )
            d.save();
          draw();
        },
      },
      UNDO_MS,
    );
  };
  registerView("queue", (el) => {
    section = el;
    el.addEventListener("click", (ev) => {
      const btn = (ev.target as Element).closest<HTMLButtonElement>("button[data-qv]");
      if (!btn || btn.disabled || !btn.dataset.id) return;
      const id = btn.dataset.id;
      if (btn.dataset.qv === "cancel") return cancel(id);
      if (d.queue.move(id, btn.dataset.qv === "up" ? -1 : 1)) d.save();
      draw();
    });
  });
  onEnterView("queue", draw);
  return { redraw: draw };
}
