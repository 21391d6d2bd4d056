// Settings › Help & privacy, the pure side of "Contact" and "Privacy": the
// rows' texts from the kept crash-report status (markup, every outside
// value escaped).
import type { CrashStatus } from "../../core/crash-status";
import { esc } from "../../core/escape";

// The row "Send crash reports": its text as markup.
export function crashRowMarkup(s: CrashStatus | null): string {
  if (!s) return "Reading your choice…";
  const a = s.destination ?? s.endpoint ?? null;
  const r = s.release_build
    ? "No valid report address is set, so nothing is sent."
    : "This build has no report address, so nothing is sent.";
  if (s.enabled)
    return a ? `On. Errors of the app go to ${esc(a)}, without prompts, chats, code, paths, e-mails or keys.` : `On. ${esc(r)}`;
  const w = a ? `When on, an error of the app sends its kind, message and stack frames to ${esc(a)}.` : esc(r);
  const p = s.reconfirm ? "Your earlier yes was given under an older text, so turn it on again to send reports. " : "";
  return `${p}Off. Nothing is sent. ${w} Paths, user names in links, e-mails and keys are removed first. Never a prompt, a chat, code or a file.`;
}

// The row "Support": its text as markup.
export function supportRowMarkup(s: CrashStatus | null): string {
  if (!s) return "Reading the support address…";
  return `Questions, problems or ideas: write to <strong>${esc(s.support)}</strong>. Your mail app opens with a new message; nothing is attached.`;
}

export function crashNotice(s: CrashStatus): string {
  return s.enabled ? "Crash reports on" : "Crash reports off";
}
