// Settings › Help & privacy › "Contact" and "Privacy": writing to support,
// and the person's choice whether crash reports may be sent.
import { errorSentence } from "../../core/errors";
import { crashStatus, keepCrashStatus } from "../../core/crash-status";
import { button, card, settingRow, switchControl } from "../../ui/components";
import { showToast, toast } from "../../ui/toast";
import * as commands from "./commands";
import { crashNotice, crashRowMarkup, supportRowMarkup } from "./privacy-logic";

export function contactSection(): string {
  const s = crashStatus();
  return card({
    id: "help-support",
    title: "Contact",
    body: settingRow({
      title: "Support",
      sub: supportRowMarkup(s),
      subMarkup: true,
      control: s
        ? button({ id: "help-copy", label: "Copy address", size: "sm" }) +
          button({ id: "help-mail", label: "Write to support", icon: "external", size: "sm" })
        : "",
    }),
  });
}

export function privacySection(): string {
  const s = crashStatus();
  return card({
    id: "help-privacy",
    title: "Privacy",
    body: settingRow({
      title: "Send crash reports",
      sub: crashRowMarkup(s),
      subMarkup: true,
      control: switchControl({ id: "help-crash", label: "Send crash reports", checked: !!s?.enabled, disabled: !s }),
    }),
  });
}

let saving = false;

async function flipCrashReports(): Promise<void> {
  const s = crashStatus();
  if (!s || saving) return;
  saving = true;
  try {
    const answer = await commands.crashReportsSet(!s.enabled);
    keepCrashStatus(answer);
    showToast(crashNotice(answer));
  } catch (e) {
    toast(errorSentence(`Could not save your choice`, e), { error: true });
  } finally {
    saving = false;
  }
}

export async function writeToSupport(): Promise<void> {
  try {
    await commands.supportMail();
  } catch (e) {
    toast(errorSentence(`Could not open the mail app`, e), { error: true });
  }
}

async function copyAddress(): Promise<void> {
  const s = crashStatus();
  if (!s) return;
  // A refused copy says nothing.
  await navigator.clipboard.writeText(s.support).then(
    () => showToast("Support address copied"),
    () => undefined,
  );
}

// Clicks in the Help tab; true when one of ours.
export function privacyClick(ev: MouseEvent): boolean {
  const t = ev.target as Element | null;
  if (t?.closest("#help-crash")) void flipCrashReports();
  else if (t?.closest("#help-copy")) void copyAddress();
  else if (t?.closest("#help-mail")) void writeToSupport();
  else return false;
  return true;
}
