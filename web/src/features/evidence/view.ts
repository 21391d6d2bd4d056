// Settings › Ondrel › "Savings" (today, the savings and spend report) and
// "Receipts" (the chain check and the receipts export).
import "./view.css";

import { nav } from "../../app/frame";
import { requestSettingsDraw, settingsPage } from "../../app/settings";
import { errorSentence, rawErrorText } from "../../core/errors";
import { attrs, label } from "../../core/escape";
import { button, settingRow, settingsCard, settingValue } from "../../ui/components";
import { toast } from "../../ui/toast";
import { companion } from "../companion/view";
import { reveal } from "../desktop/actions";
import { pickFolder } from "../plugins/commands";
import type { CardRow } from "../support/savings-logic";
import * as commands from "./commands";
import {
  createReportState,
  createTodayState,
  exportFolderName,
  exportNotice,
  receiptsRows,
  reportRows,
  todayRows,
  verifyNotice,
  writtenRow,
  type ExportAnswer,
  type VerifyAnswer,
} from "./logic";

const changed = () => {
  if (nav.view === "settings") requestSettingsDraw();
};

const today = createTodayState({ ask: commands.ondrelToday, now: () => new Date(), changed, errorText: rawErrorText });
const report = createReportState({
  ask: () => commands.qvReport(14, false),
  now: () => Date.now(),
  changed,
  errorText: rawErrorText,
  instance: () => JSON.stringify(companion.version),
});
const receipts = { answer: null as VerifyAnswer | null, checking: false, exporting: false, written: null as ExportAnswer | null };

function row(r: CardRow, control = ""): string {
  const value =
    r.value !== undefined ? `<span${attrs({ title: r.tip })}>${settingValue({ text: r.value, num: true, dim: r.dim })}</span>` : "";
  const body = r.lines?.length ? `<ul class="ev-lines">${r.lines.map((l) => `<li>${label(l)}</li>`).join("")}</ul>` : undefined;
  return settingRow({ id: r.id, title: r.title, sub: r.sub, control: control || value, body });
}

// The report is asked again at the next draw.
export function staleReport(): void {
  report.stale();
}

export function savingsCard(): string {
  // Asked only while the Ondrel tab shows; the draw after an answer shows it.
  if (nav.view === "settings" && settingsPage.tab === "ondrel") {
    today.drawn();
    report.drawn();
  }
  return `<div id="ev">${settingsCard({
    title: "Savings",
    rows: [...todayRows(today.state.answer), ...reportRows(report.state.shown)].map((r) => row(r)),
  })}</div>`;
}

export function receiptsCard(): string {
  const checking = receipts.checking;
  const exporting = receipts.exporting;
  const rows = receiptsRows(receipts.answer, Date.now()).map((r) =>
    row(
      r,
      r.id === "ev-receipts"
        ? button({ id: "ev-check", label: checking ? "Checking…" : "Check", size: "sm", loading: checking, disabled: checking })
        : "",
    ),
  );
  rows.push(
    row(
      {
        id: "ev-export-row",
        title: "Export receipts",
        sub: "A folder of Ondrel's receipt files (JSON) from this computer, for your team or auditors.",
      },
      button({ id: "ev-export", label: exporting ? "Exporting…" : "Export…", size: "sm", loading: exporting, disabled: exporting }),
    ),
  );
  if (receipts.written)
    rows.push(row(writtenRow(receipts.written), button({ id: "ev-show", label: "Show folder", size: "sm", variant: "quiet" })));
  return `<div id="ev-receipts-card">${settingsCard({ title: "Receipts", rows })}</div>`;
}

async function check(): Promise<void> {
  if (receipts.checking) return;
  receipts.checking = true;
  changed();
  let notice;
  try {
    const answer = await commands.qvVerify();
    receipts.answer = answer;
    notice = verifyNotice({ answer });
  } catch (e) {
    notice = verifyNotice({ error: rawErrorText(e) });
  } finally {
    receipts.checking = false;
  }
  toast(notice.text, { error: notice.error });
  changed();
}

async function exportReceipts(): Promise<void> {
  if (receipts.exporting) return;
  receipts.exporting = true;
  changed();
  try {
    let parent: string | null;
    try {
      parent = await pickFolder("Export Ondrel receipts into…");
    } catch (e) {
      toast(errorSentence("Could not open the folder picker", e), { error: true });
      return;
    }
    if (!parent) return;
    let notice;
    try {
      const answer = await commands.qvExport(parent, exportFolderName(new Date()));
      receipts.written = answer;
      notice = exportNotice({ answer });
    } catch (e) {
      notice = exportNotice({ error: rawErrorText(e) });
    }
    toast(notice.text, { error: notice.error });
  } finally {
    receipts.exporting = false;
    changed();
  }
}

export function evidenceClick(ev: MouseEvent): boolean {
  const t = ev.target as Element | null;
  if (t?.closest("#ev-check")) void check();
  else if (t?.closest("#ev-export")) void exportReceipts();
  else if (t?.closest("#ev-show") && receipts.written) void reveal(receipts.written.output);
  else return false;
  return true;
}
