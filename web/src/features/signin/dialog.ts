// The dialog "Connect this computer": it starts a sign-in of the shared
// runner at once (or shows the one already going), follows it to
// "Connected", and takes another address for the next sign-in. Closing the
// dialog cancels the run.
import { redrawChildren } from "../../ui/redraw";
import { ask } from "../../ui/toast";
import { onInstallPanel } from "../companion/view";
import { cancelSignIn, onSignInChange, runner, startSignIn } from "./runner";
import { addressMarkup, handleSignInClick, handleSignInSubmit, stepMarkup } from "./view";

let open: Promise<void> | null = null;
let close: (() => void) | null = null;

// Ends a sign-in under way (its run and its dialog); resolves once the
// run was told to stop.
export function stopSignIn(): Promise<void> {
  close?.();
  return cancelSignIn();
}

// Opens the dialog and runs one sign-in; resolves when the dialog is gone.
export function connectThisComputer(): Promise<void> {
  open ??= runDialog().finally(() => {
    open = null;
    close = null;
  });
  return open;
}

async function runDialog(): Promise<void> {
  const closing = new AbortController();
  close = () => closing.abort();
  const dialog = ask({
    title: "Connect this computer",
    body: `<div class="signin-view" id="signin-view"><div class="signin-step"></div><div class="signin-where"></div></div>`,
    cancel: "Cancel",
    compact: true,
    signal: closing.signal,
  });
  const host = document.getElementById("signin-view");
  const draw = () => {
    if (!host) return;
    // A step moving on leaves the address line, and a press on it, in place.
    redrawChildren(host.querySelector(".signin-step")!, stepMarkup("dialog"));
    redrawChildren(host.querySelector(".signin-where")!, runner.connected ? "" : addressMarkup("dialog"));
    const b = host.closest(".ui-dialog")?.querySelector<HTMLElement>("[data-action='cancel']");
    if (b) b.textContent = runner.going ? "Cancel" : "Close";
  };
  host?.addEventListener("click", (ev) => handleSignInClick(ev, "dialog", draw));
  host?.addEventListener("submit", (ev) => handleSignInSubmit(ev, "dialog", draw));
  const off = onSignInChange(draw);
  const offInstall = onInstallPanel("signin", { redraw: draw });
  draw();
  void startSignIn();
  await dialog;
  off();
  offInstall();
  await cancelSignIn();
}
