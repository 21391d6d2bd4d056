// What both sign-in views draw of the runner: its current step with its
// actions, and the address it signs in at with the choice of another one
// for this sign-in only. Clicks inside a view go through `handleSignInClick`.
import "./view.css";
import { esc } from "../../core/escape";
import { button, input } from "../../ui/components";
import { installButton } from "../companion/view";
import { store } from "../tasks/store";
import { addressLine, checkAddress, shownOf, USUAL_ADDRESS, type Where } from "./logic";
import { cancelSignIn, chooseAddress, reopenPage, runner, startSignIn } from "./runner";

// The address field while it is open, per view.
const editing = new Map<Where, { error: string }>();

// The address the tool signs in at when none was chosen: the cloud this
// computer last named, else the service's own.
function usualAddress(): string {
  const url = (store.computer.status as { cloud_url?: unknown } | null)?.cloud_url;
  if (typeof url === "string") {
    const c = checkAddress(url.replace(/^(\w+:\/\/[^/?#]+).*$/, "$1"));
    if ("address" in c && c.address) return c.address;
  }
  return USUAL_ADDRESS;
}

export function stepMarkup(where: Where): string {
  const s = shownOf(runner, where);
  if (!s) return "";
  return (
    `<p class="signin-title"><strong>${esc(s.title)}</strong></p>` +
    (s.reason ? `<p class="signin-reason">${esc(s.reason)}</p>` : "") +
    (s.body ? `<p class="signin-body">${esc(s.body)}</p>` : "") +
    (s.link ? `<p class="signin-link"><code>${esc(s.link)}</code></p>` : "") +
    (s.actions.length
      ? `<div class="signin-actions">${s.actions
          .map((a) => button({ label: a.label, size: "sm", variant: "secondary", data: { signin: a.id } }))
          .join("")}</div>`
      : "") +
    // An Ondrel too old to sign in from the app: its update, when offered.
    (runner.phase === "outdated" ? installButton("signin") : "")
  );
}

export function addressMarkup(where: Where): string {
  const open = editing.get(where);
  if (open)
    return (
      `<form class="signin-addr-form" data-signin-where="${where}">` +
      `<label class="signin-addr-label">Other address ${input({ id: `signin-addr-${where}`, size: "sm", placeholder: USUAL_ADDRESS, label: "Other address", invalid: !!open.error })}</label>` +
      `<p class="signin-addr-hint">For this sign-in only. Your Ondrel settings stay as they are.</p>` +
      (open.error ? `<p class="signin-addr-err" role="alert">${esc(open.error)}</p>` : "") +
      button({ label: "Cancel", size: "sm", data: { signin: "addr-cancel" } }) +
      button({ label: "Use this address", size: "sm", variant: "primary", type: "submit", data: { signin: "addr-use" } }) +
      `</form>`
    );
  const chosen = runner.address !== null;
  return (
    `<p class="signin-addr">${esc(addressLine(runner.address ?? usualAddress(), chosen))} ` +
    button({
      label: chosen ? "Use the usual address" : "Use a different address",
      size: "sm",
      variant: "quiet",
      data: { signin: chosen ? "addr-usual" : "addr-edit" },
    }) +
    `</p>`
  );
}

// Takes the typed address for the next start; a refusal stays under the
// field. A run already going keeps the address it started with.
function useAddress(where: Where, redraw: () => void): void {
  const typed = document.querySelector<HTMLInputElement>(`#signin-addr-${where}`)?.value ?? "";
  const c = checkAddress(typed);
  if ("error" in c) {
    editing.set(where, { error: c.error });
    redraw();
    return;
  }
  editing.delete(where);
  chooseAddress(c.address);
}

// Acts on a click in a sign-in view; true when it was one of its controls.
export function handleSignInClick(ev: Event, where: Where, redraw: () => void): boolean {
  const act = (ev.target as Element).closest<HTMLElement>("[data-signin]")?.dataset.signin;
  if (!act) return false;
  if (act === "reopen") reopenPage();
  else if (act === "copy" && runner.code) void navigator.clipboard?.writeText(runner.code.url).catch(() => undefined);
  else if (act === "cancel") void cancelSignIn();
  else if (act === "again") void startSignIn();
  else if (act === "addr-edit") {
    editing.set(where, { error: "" });
    redraw();
    requestAnimationFrame(() => document.querySelector<HTMLInputElement>(`#signin-addr-${where}`)?.focus());
  } else if (act === "addr-cancel") {
    editing.delete(where);
    redraw();
  } else if (act === "addr-usual") chooseAddress(null);
  else if (act === "addr-use") {
    ev.preventDefault();
    useAddress(where, redraw);
  }
  return true;
}

// The field's Enter: the same as "Use this address".
export function handleSignInSubmit(ev: Event, where: Where, redraw: () => void): void {
  if (!(ev.target as Element).closest?.(".signin-addr-form")) return;
  ev.preventDefault();
  useAddress(where, redraw);
}
