// Settings › Agents & models: how the Orchestrator works. Whether she and
// every agent ask before starting, ending or messaging sessions, what she
// may do without asking, how often she hears about her sessions, when her
// conversations are shortened and whether each update starts fresh, and
// her check for work: how often, how many sessions work at once, and
// whether every conversation keeps working on its own.
import { persist, ws } from "../../app/state";
import type { QueenMay } from "../../core/workspace";
import { card, select, settingRow, switchControl } from "../../ui/components";
import { LEVELS, type Level } from "./authority";
import {
  BATCH_MINUTES,
  COMPACT_AT,
  TICK_MINUTES,
  WORKING_SESSIONS,
  compactText,
  everyText,
  pacemakerChoice,
  withCurrent,
} from "./settings_logic";

const CARD = "ma-queen-work";

// Asked when a change must reach the conversations that run now (their
// start arguments carry it).
let restartRunning: () => void = () => undefined;

function pacemaker(): Record<string, unknown> {
  const c = ws.state.carried;
  if (!c.pacemaker || typeof c.pacemaker !== "object") c.pacemaker = {};
  return c.pacemaker as Record<string, unknown>;
}

export function queenSettingsCard(): string {
  const s = ws.state;
  const pace = pacemakerChoice(s.carried.pacemaker);
  const level = s.queenMay as Level;
  const rows = [
    settingRow({
      title: "Ask before starting, ending or messaging sessions",
      sub: "For the Orchestrator and every agent, whatever the level.",
      control: switchControl({ id: "set-ask-agents", checked: s.askAgents, label: "Ask before starting, ending or messaging sessions" }),
    }),
    settingRow({
      title: "What the Orchestrator may do without asking",
      sub: LEVELS[level].note,
      control: select({
        id: "set-queen-may",
        label: "What the Orchestrator may do without asking",
        value: level,
        size: "sm",
        options: (Object.keys(LEVELS) as Level[]).map((l) => ({ value: l, label: LEVELS[l].label, note: LEVELS[l].note })),
      }),
    }),
    settingRow({
      title: "Session updates",
      sub: "How often the Orchestrator hears about the sessions it started.",
      control: select({
        id: "set-queen-batch",
        label: "Session updates",
        value: String(s.queenBatchMin),
        size: "sm",
        options: withCurrent(BATCH_MINUTES, s.queenBatchMin).map((m) => ({ value: String(m), label: everyText(m) })),
      }),
    }),
    settingRow({
      title: "Shorten long conversations",
      sub: "An Orchestrator conversation whose context grows above this is shortened.",
      control: select({
        id: "set-queen-compact",
        label: "Shorten long conversations",
        value: String(s.queenCompactAt),
        size: "sm",
        options: COMPACT_AT.map((t) => ({ value: String(t), label: compactText(t) })),
      }),
    }),
    settingRow({
      title: "Start each update fresh",
      control: switchControl({ id: "set-queen-episodic", checked: s.queenEpisodic, label: "Start each update fresh" }),
    }),
    settingRow({
      title: "Check for work",
      sub: "How often the Orchestrator's conversations look for work; each wake uses the model.",
      control: select({
        id: "set-queen-tick",
        label: "Check for work",
        value: String(pace.tickMin),
        size: "sm",
        options: withCurrent(TICK_MINUTES, pace.tickMin).map((m) => ({ value: String(m), label: everyText(m) })),
      }),
    }),
    settingRow({
      title: "Working sessions",
      sub: "How many sessions the Orchestrator keeps working at a time.",
      control: select({
        id: "set-queen-total",
        label: "Working sessions",
        value: String(pace.total),
        size: "sm",
        options: withCurrent(WORKING_SESSIONS, pace.total).map((n) => ({ value: String(n), label: String(n) })),
      }),
    }),
    settingRow({
      title: "Conversations keep working on their own",
      control: switchControl({ id: "set-queen-all-on", checked: pace.allOn, label: "Conversations keep working on their own" }),
    }),
  ];
  return card({ id: CARD, title: "How the Orchestrator works", body: `<div class="ui-setrows">${rows.join("")}</div>` });
}

function redrawCard(): void {
  const el = document.getElementById(CARD);
  if (el) el.outerHTML = queenSettingsCard();
}

function changed(restart: boolean): void {
  persist();
  redrawCard();
  if (restart) restartRunning();
}

function onSwitch(ev: MouseEvent): void {
  const sw = (ev.target as Element).closest?.<HTMLElement>(`#${CARD} .ui-switch`);
  if (!sw) return;
  const on = sw.getAttribute("aria-checked") !== "true";
  if (sw.id === "set-ask-agents") {
    ws.state.askAgents = on;
    return changed(true);
  }
  if (sw.id === "set-queen-episodic") ws.state.queenEpisodic = on;
  else if (sw.id === "set-queen-all-on") {
    if (on) pacemaker().allOn = true;
    else delete pacemaker().allOn;
  } else return;
  changed(false);
}

function onChoice(ev: Event): void {
  const sel = (ev.target as Element).closest?.<HTMLElement>(`#${CARD} .ui-select`);
  if (!sel) return;
  const value = String((ev as CustomEvent<string>).detail ?? "");
  const n = Number(value);
  switch (sel.id) {
    case "set-queen-may":
      if (!(value in LEVELS) || value === ws.state.queenMay) return;
      ws.state.queenMay = value as QueenMay;
      return changed(true);
    case "set-queen-batch":
      if (BATCH_MINUTES.includes(n)) ws.state.queenBatchMin = n;
      break;
    case "set-queen-compact":
      if (COMPACT_AT.includes(n)) ws.state.queenCompactAt = n;
      break;
    case "set-queen-tick":
      if (TICK_MINUTES.includes(n)) pacemaker().tickMin = n;
      break;
    case "set-queen-total":
      if (WORKING_SESSIONS.includes(n)) pacemaker().total = n;
      break;
    default:
      return;
  }
  changed(false);
}

export function mountQueenSettings(o: { restartRunning: () => void }): void {
  restartRunning = o.restartRunning;
  document.addEventListener("click", onSwitch);
  document.addEventListener("ui-change", onChoice);
}
