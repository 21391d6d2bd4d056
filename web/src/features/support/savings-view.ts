// Settings › Ondrel › "Monthly report": the tokens this computer's Ondrel
// saved in one month, and the export of that month as JSON and CSV.
import { nav } from "../../app/frame";
import { requestSettingsDraw } from "../../app/settings";
import { rawErrorText } from "../../core/errors";
import { attrs } from "../../core/escape";
import { button, card, select, settingRow, settingValue } from "../../ui/components";
import { toast } from "../../ui/toast";
import { openLink } from "../desktop/actions";
import * as commands from "./commands";
import {
  createSavingsCard,
  exportToast,
  localDate,
  monthChoices,
  monthKey,
  plansSavedRow,
  savingsRows,
  type CardRow,
} from "./savings-logic";

const watchers: Array<() => void> = [];
const savings = createSavingsCard({
  ask: commands.savingsMonth,
  now: () => new Date(),
  changed: () => {
    if (nav.view === "settings") requestSettingsDraw();
    for (const fn of watchers) fn();
  },
  errorText: rawErrorText,
});

// The running month's savings for the account page's "Plans" card, from
// the answer the monthly report asked for.
export function plansSaved(): CardRow | null {
  return plansSavedRow(savings.shown(), monthKey(new Date()));
}

export function onSavingsChange(fn: () => void): void {
  watchers.push(fn);
}

export function savingsCard(): string {
  // Asked only while Settings shows; the draw after the answer shows it.
  if (nav.view === "settings") savings.drawn();
  const s = savings.state;
  const rows = [
    settingRow({
      id: "sv-month-row",
      title: "Month",
      sub: "Tokens saved, from the daily figures this computer's Ondrel keeps.",
      control: select({ id: "sv-month", label: "Month", value: s.month, options: monthChoices(new Date()), size: "sm" }),
    }),
    ...savingsRows(savings.shown(), s.month).map((r) =>
      settingRow({
        id: r.id,
        title: r.title,
        sub: r.sub,
        control:
          r.id === "sv-export-row"
            ? button({
                id: "sv-export",
                label: s.exporting ? "Exporting…" : "Export",
                size: "sm",
                // The spinner goes beside the label: the person reads "Exporting…".
                lead: s.exporting ? `<span class="ui-btn-spin" aria-hidden="true"></span>` : undefined,
                disabled: s.exporting,
              })
            : r.value !== undefined
              ? `<span${attrs({ title: r.tip })}>${settingValue({ text: r.value, num: true })}</span>`
              : "",
      }),
    ),
  ];
  return card({ id: "sv", title: "Monthly report", body: `<div class="ui-setrows">${rows.join("")}</div>` });
}

async function exportMonth(): Promise<void> {
  const s = savings.state;
  if (s.exporting) return;
  s.exporting = true;
  requestSettingsDraw();
  const month = s.month;
  try {
    const path = await commands.savingsExport(month, localDate(new Date()));
    const t = exportToast({ path });
    toast(t.text);
    void openLink(path, {}, true);
  } catch (e) {
    const t = exportToast({ error: rawErrorText(e) });
    toast(t.text, { error: true });
  } finally {
    s.exporting = false;
    requestSettingsDraw();
  }
}

export function wireSavings(page: HTMLElement): void {
  page.querySelector("#sv-month")?.addEventListener("ui-change", (ev) => savings.choose(String((ev as CustomEvent).detail)));
}

export function savingsClick(ev: MouseEvent): boolean {
  if (!(ev.target as Element | null)?.closest("#sv-export")) return false;
  void exportMonth();
  return true;
}
