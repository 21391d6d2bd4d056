// The session view's metrics block: what the companion tool saved and did
// for the session shown, asked at most every 20 s while it is shown.
import "./view.css";

import { onRender } from "../../app/registry";
import { rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { cardShowsSaved, onUsageChange } from "../ondrel_usage/view";
import { sessionTools } from "../sessions/view";
import * as commands from "./commands";
import { askDue, metricsFigures, type MetricsHeld } from "./logic";

const held = new Map<string, MetricsHeld>();

async function ask(id: string): Promise<void> {
  const h: MetricsHeld = held.get(id) ?? { answer: null, error: null, at: 0, busy: false };
  held.set(id, h);
  h.busy = true;
  h.at = Date.now();
  try {
    h.answer = await commands.sessionMetrics(id);
    h.error = null;
    if (h.answer?.state === "unsupported") h.unsupported = true;
  } catch (e) {
    h.answer = { state: "error" };
    h.error = rawErrorText(e);
  } finally {
    h.busy = false;
    h.at = Date.now();
  }
  draw();
}

function draw(): void {
  const head = document.getElementById("sess-head");
  if (!head) return;
  let block = document.getElementById("sess-metrics");
  if (!block) {
    head.insertAdjacentHTML("afterend", `<section id="sess-metrics" class="sess-metrics" aria-label="Session metrics" hidden></section>`);
    block = document.getElementById("sess-metrics")!;
  }
  const id = sessionTools.current();
  const figures = id ? metricsFigures(held.get(id), cardShowsSaved(id)) : [];
  const html = figures.length
    ? `<span class="sess-metrics-h">Session metrics</span>` +
      figures
        .map(
          (f) =>
            `<span class="sess-metric"><span class="sess-metric-l muted">${esc(f.label)}</span> <span class="sess-metric-v">${esc(f.value)}</span></span>`,
        )
        .join("")
    : "";
  block.hidden = !html;
  if (block.dataset.drawn !== html) {
    block.innerHTML = html;
    block.dataset.drawn = html;
  }
}

let timer: ReturnType<typeof setInterval> | null = null;

function tick(): void {
  const id = sessionTools.current();
  if (id && !document.hidden && askDue(held.get(id), Date.now())) void ask(id);
}

export function mountMetrics(): void {
  onRender(() => {
    draw();
    tick();
  });
  onUsageChange(draw);
  if (!timer) timer = setInterval(tick, 5000);
}
