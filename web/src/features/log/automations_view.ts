// The Automations view's part that answers questions for the person: the
// auto-take switch and its minutes, and the answers taken for them, each
// to keep or withdraw. The rest of the view comes with the automations.
import { nav } from "../../app/frame";
import { onBoot, onEnterView, registerView } from "../../app/registry";
import { scheduler } from "../../app/state";
import { errorSentence } from "../../core/errors";
import { esc } from "../../core/escape";
import { button, pageHeader, sectionHeading, select, settingRow, settingsCard, switchControl } from "../../ui/components";
import { showToast } from "../../ui/toast";
import { appendToLogbook } from "./append";
import { AutoTake, minuteChoices, type TakenDecision } from "./auto_take";
import { answerWaiting, port, waitingQuestions } from "./book";
import { autoAnswerLoad, autoAnswerSave } from "./commands";

let section: HTMLElement | null = null;

export const autoTake = new AutoTake({
  load: autoAnswerLoad,
  save: autoAnswerSave,
  waiting: waitingQuestions,
  answer: answerWaiting,
  tell: (key, text) => port.tell(key, "auto-take", text),
  log: (ev) => void appendToLogbook(ev),
  notice: (text, w) => showToast(text, { label: "Withdraw", run: () => void withdrawn(w) }, 5000),
  rerender: () => draw(),
  now: () => Date.now(),
  randomId: () => crypto.randomUUID(),
  later: (work, ms) => void setTimeout(work, ms),
});

const pad = (n: number) => String(n).padStart(2, "0");

// "12 Mar 14:05": day, short month and time.
function takenAt(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  return `${d.getDate()} ${d.toLocaleDateString("en-GB", { month: "short" })} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function decisionRow(d: TakenDecision): string {
  const answers = d.answers.map((a) => `${a.question} → ${a.answer}`).join(" · ");
  const when = takenAt(d.at);
  return (
    `<div class="auto-row" data-decision="${esc(d.id)}">` +
    settingRow({
      title: `${d.name}: taken after ${d.waited} min`,
      sub: esc(answers + (when ? ` · ${when}` : "")),
      subMarkup: true,
      control:
        button({ label: "Keep", size: "sm", variant: "quiet", data: { "auto-act": "keep", "auto-id": d.id } }) +
        button({ label: "Withdraw", size: "sm", data: { "auto-act": "withdraw", "auto-id": d.id } }),
    }) +
    `</div>`
  );
}

function markup(): string {
  const s = autoTake.settings();
  const open = autoTake.open();
  const facts = [
    ...(open.length ? [{ text: `${open.length} taken for you`, accent: true }] : []),
    { text: s.on ? `Answers for you after ${s.minutes} min` : "Questions wait for you" },
  ];
  let out = `<div class="view-pad auto-view">` + pageHeader({ title: "Automations", facts });
  if (open.length)
    out +=
      `<section class="auto-sec" aria-label="Needs you">` +
      sectionHeading({ label: "Needs you", count: open.length, accent: true }) +
      `<p class="muted">Options the Orchestrator took for you while a question waited. Withdraw tells the session: it may already have acted on the answer, and it asks you again. Keep dismisses it.</p>` +
      settingsCard({ rows: open.map(decisionRow) }) +
      `</section>`;
  out +=
    `<section class="auto-sec" aria-label="Answering questions for you">` +
    sectionHeading({ label: "Answering questions for you" }) +
    `<p class="muted">Stored on this computer, not shared with your team. Off by default.</p>` +
    settingsCard({
      rows: [
        settingRow({
          id: "auto-take-row",
          title: "Take the recommended option",
          sub: "If a question to you stays unanswered for the minutes set here, the Orchestrator takes the recommended option and continues.",
          control: switchControl({ id: "auto-take-on", checked: s.on, label: "Take the recommended option" }),
        }),
        settingRow({
          id: "auto-take-wait",
          title: "Wait",
          sub: "How long a question stays unanswered first",
          dim: !s.on,
          control: s.on
            ? select({
                id: "auto-take-minutes",
                label: "Wait",
                value: String(s.minutes),
                options: minuteChoices(s.minutes).map((m) => ({ value: String(m), label: `${m} min` })),
                size: "sm",
              })
            : `<button type="button" class="ui-select is-sm" id="auto-take-minutes" disabled aria-label="Wait: ${s.minutes} min"><span class="ui-select-v">${s.minutes} min</span></button>`,
        }),
      ],
    }) +
    `</section></div>`;
  return out;
}

function draw(): void {
  if (!section || nav.view !== "automations") return;
  section.innerHTML = markup();
}

async function withdrawn(act: () => Promise<boolean>): Promise<void> {
  try {
    if (await act()) showToast("Withdrawn. The session was told and asks again.");
  } catch (e) {
    showToast(errorSentence("Could not withdraw it", e), undefined, { error: true });
  }
  draw();
}

function mount(el: HTMLElement): void {
  section = el;
  el.addEventListener("click", (ev) => {
    const btn = (ev.target as Element).closest<HTMLButtonElement>("button");
    if (!btn || btn.disabled) return;
    if (btn.id === "auto-take-on") {
      autoTake.set({ on: !autoTake.settings().on });
      return;
    }
    const id = btn.dataset.autoId;
    if (!id) return;
    // Either button disables both of its row.
    for (const b of btn.closest(".auto-row")?.querySelectorAll("button") ?? []) b.disabled = true;
    if (btn.dataset.autoAct === "keep") {
      autoTake.keep(id);
      draw();
    } else if (btn.dataset.autoAct === "withdraw") void withdrawn(() => autoTake.withdraw(id));
  });
  el.addEventListener("ui-change", (ev) => {
    if ((ev.target as Element).id === "auto-take-minutes") autoTake.set({ minutes: Number((ev as CustomEvent).detail) });
  });
}

export function installAutomationsView(): void {
  registerView("automations", mount);
  onEnterView("automations", draw);
  onBoot("jobs", async () => {
    await autoTake.load();
    if (!autoTake.isLoaded) return;
    scheduler.every("auto-answer", 30_000, () => autoTake.check(), { hidden: "run" });
    draw();
  });
}
