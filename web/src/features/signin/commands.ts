// The core's sign-in commands.
import { command, listen, type Unlisten } from "../../core/ipc";
import type { Outcome } from "./logic";

export function cloudTrialStart(run: number, url?: string): Promise<Outcome> {
  return command("cloud_trial_start", url ? { run, signIn: true, url } : { run, signIn: true });
}

// Its failure is ignored: the run ends by itself at its deadline.
export function cloudTrialCancel(run: number): Promise<void> {
  return command("cloud_trial_cancel", { run }).then(
    () => undefined,
    () => undefined,
  );
}

export function openInBrowser(url: string): Promise<unknown> {
  return command("open_url", { url });
}

export function onSignInLine(fn: (line: string) => void): Promise<Unlisten> {
  return listen("cloud-signin-line", fn);
}
