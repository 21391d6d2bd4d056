// The dialog "Connect this computer": one sign-in run of the companion tool,
// its device code and validity, the sign-in page opened once when it is the
// service's own, and "Connected" once the person confirmed in the browser.
// Closing the dialog cancels the run.
import { esc } from "../../core/escape";
import { button } from "../../ui/components";
import { ask } from "../../ui/toast";
import * as cmd from "./commands";
import { errorSentence, nextRun, opensByItself, outcomeView, readLine, validUntil, type Outcome } from "./logic";

const runner = { running: false, lastRun: 0, stop: null as null | (() => Promise<void>) };

// Ends a sign-in under way (its run and its dialog); resolves once the
// run was told to stop.
export function stopSignIn(): Promise<void> {
  return runner.stop ? runner.stop() : Promise.resolve();
}

interface Shown {
  title: string;
  reason?: string;
  body: string;
  link?: string;
  action?: { id: "reopen" | "copy"; label: string };
}

function draw(host: HTMLElement, s: Shown): void {
  host.innerHTML =
    `<p class="signin-title"><strong>${esc(s.title)}</strong></p>` +
    (s.reason ? `<p class="signin-reason">${esc(s.reason)}</p>` : "") +
    `<p class="signin-body">${esc(s.body)}</p>` +
    (s.link ? `<p class="signin-link"><code>${esc(s.link)}</code></p>` : "") +
    (s.action ? button({ label: s.action.label, size: "sm", variant: "secondary", data: { signin: s.action.id } }) : "");
}

// Opens the dialog and runs one sign-in; resolves when the dialog is gone.
export async function connectThisComputer(): Promise<void> {
  if (runner.running) return;
  runner.running = true;
  const run = (runner.lastRun = nextRun(runner.lastRun));
  const closing = new AbortController();
  let host: HTMLElement | null = null;
  let code: { url: string; code: string; expiresAt: number | null } | null = null;
  let connected = false;
  let failed = false;
  let going = true;
  let timer: ReturnType<typeof setInterval> | null = null;
  let state: Shown = { title: "Starting the sign-in…", body: "" };
  const show = (s: Shown) => {
    state = s;
    if (host) draw(host, s);
  };
  const setButton = () => {
    const b = host?.closest(".ui-dialog")?.querySelector<HTMLElement>("[data-action='cancel']");
    if (b) b.textContent = going ? "Cancel" : "Close";
  };

  const onLine = (text: string) => {
    const line = readLine(text);
    if (!line || failed) return;
    if (line.event === "code") {
      if (code && code.url === line.url) return;
      code = line;
      const reason = `Code ${line.code}` + (line.expiresAt ? ` · valid until ${validUntil(line.expiresAt)}` : "");
      if (opensByItself(line.url)) {
        void cmd.openInBrowser(line.url).catch(() => undefined);
        show({
          title: "Continue in your browser",
          reason,
          action: { id: "reopen", label: "Open the page again" },
          body: "The sign-in page opened in your browser. Check that it shows this code, then sign in. This dialog continues on its own.",
        });
      } else {
        show({
          title: "Continue in your browser",
          reason,
          link: line.url,
          action: { id: "copy", label: "Copy the link" },
          body: "Open this link in your browser, check that the page shows this code, then sign in. This dialog continues on its own.",
        });
      }
    } else if (line.event === "connected") {
      connected = true;
      show({ title: "Connected", body: "This computer is connected to your team." });
    } else {
      failed = true;
      show({ title: "Not connected", body: errorSentence(line.code, line.message) });
    }
  };

  const off = await cmd.onSignInLine(onLine).catch(() => null);
  const dialog = ask({
    title: "Connect this computer",
    body: `<div class="signin-view" id="signin-view"></div>`,
    cancel: "Cancel",
    compact: true,
    signal: closing.signal,
  });
  runner.stop = () => {
    closing.abort();
    return going ? cmd.cloudTrialCancel(run).catch(() => undefined) : Promise.resolve();
  };
  host = document.getElementById("signin-view");
  host?.addEventListener("click", (ev) => {
    const act = (ev.target as Element).closest<HTMLElement>("[data-signin]")?.dataset.signin;
    if (!code) return;
    if (act === "reopen") void cmd.openInBrowser(code.url).catch(() => undefined);
    else if (act === "copy") void navigator.clipboard?.writeText(code.url).catch(() => undefined);
  });
  show(state);
  setButton();
  timer = setInterval(() => {
    if (going && code?.expiresAt && Date.now() > code.expiresAt) {
      failed = true;
      show({ title: "Not connected", body: "The sign-in page was not confirmed in time. Sign in again." });
      void cmd.cloudTrialCancel(run);
    }
  }, 5000);

  const work = cmd.cloudTrialStart(run).then(
    (o) => o,
    (e: unknown): Outcome => ({ status: null, events: 0, stderr: "", problem: e instanceof Error ? e.message : String(e) }),
  );
  void work.then((o) => {
    going = false;
    if (!connected && !failed) {
      const v = outcomeView(o, code !== null);
      if (v.state !== "idle") show({ title: v.title, body: v.text });
    }
    setButton();
  });

  await dialog;
  if (going) void cmd.cloudTrialCancel(run);
  if (timer) clearInterval(timer);
  off?.();
  closing.abort();
  runner.stop = null;
  runner.running = false;
}
