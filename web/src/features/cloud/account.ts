// Settings › Account: how this computer stands with the team's cloud, its
// sign-in in place while it is not connected, the metrics switch and
// "Sign out…". Drawn from this computer's status and again whenever it or
// the sign-in changes.
import { errorSentence } from "../../core/errors";
import { computerName as ownComputerName, platform } from "../../app/state";
import { button, card, settingRow, settingValue, switchControl } from "../../ui/components";
import { redrawChildren } from "../../ui/redraw";
import { ask, toast } from "../../ui/toast";
import { openPage } from "../access/commands";
import { installButton, onInstallPanel, updateNotice } from "../companion/view";
import { accountMembersRows } from "../members/view";
import { stopSignIn } from "../signin/dialog";
import { onSignInChange, runner, startSignIn } from "../signin/runner";
import { addressMarkup, handleSignInClick, handleSignInSubmit, stepMarkup } from "../signin/view";
import { onStoreChange, readComputerStatus, store } from "../tasks/store";
import * as cmd from "./commands";
import { teamModeOff } from "./team_mode";
import {
  accountKind,
  shownComputerName,
  kindLabel,
  metricsRow,
  normaliseWorkspace,
  planChip,
  planText,
  signOutDialog,
  signOutNotice,
  signOutWord,
  webAddress,
  type Status,
} from "./logic";

const WISH_KEY = "ondrel.metrics.wish";

const ui = { signingOut: false, metricsBusy: false };
let host: HTMLElement | null = null;

function wish(): boolean | null {
  try {
    const v = localStorage.getItem(WISH_KEY);
    return v === "true" ? true : v === "false" ? false : null;
  } catch {
    return null;
  }
}

function current(): Status | null {
  const s = store.computer.status as Status | null;
  return s ? normaliseWorkspace(s) : null;
}

function rows(s: Status | null): string {
  if (!s)
    return settingRow({
      id: "ca-state",
      title: "Checking…",
      sub: "Asking Ondrel on this computer.",
      control: settingValue({ text: "Checking", dim: true }),
    });
  if (s.ok !== true) {
    if (s.code === "not_installed")
      return settingRow({
        id: "ca-state",
        title: "Ondrel is not installed",
        sub: "Ondrel is not installed on this computer.",
        control: installButton("account", { install: true }) + button({ label: "Try again", size: "sm", data: { ca: "again" } }),
      });
    if (s.code === "needs_update")
      return settingRow({
        id: "ca-state",
        title: "Ondrel needs an update",
        sub: updateNotice(),
        control: installButton("account", { update: true }),
      });
    const why = typeof s.error === "string" && s.error ? s.error : "Ondrel did not answer.";
    return settingRow({
      id: "ca-state",
      title: "Status unknown",
      sub: why,
      control: button({ label: "Try again", size: "sm", data: { ca: "again" } }),
    });
  }
  if (s.connected !== true) {
    // The sign-in runs here, step by step, under the row.
    const step = stepMarkup("screen");
    return (
      settingRow({
        id: "ca-state",
        title: "Not connected",
        sub: "Connect this computer to your team on Ondrel. Sign-in opens in the browser; your team's plan then applies to this computer.",
        control: runner.going
          ? ""
          : button({
              id: "ca-connect-btn",
              label: "Connect this computer to your team",
              variant: "primary",
              size: "sm",
              data: { ca: "connect" },
            }),
      }) +
      (step ? `<div class="signin-view" id="ca-signin">${step}</div>` : "") +
      (runner.connected ? "" : `<div class="signin-where" id="ca-signin-where">${addressMarkup("screen")}</div>`)
    );
  }
  const ws = typeof s.workspace === "string" ? s.workspace : "";
  const web = webAddress(s);
  const open = web ? button({ label: "Open in Ondrel", size: "sm", variant: "quiet", icon: "external", data: { "ca-open": web } }) : "";
  const name = shownComputerName(s, { name: ownComputerName(draw), hosts: platform.computerHosts });
  const m = metricsRow(s, wish());
  const metricsControl =
    settingValue({ text: m.value, dim: m.dim }) +
    (m.switchOn === null
      ? ""
      : switchControl({ id: "ca-metrics", checked: m.switchOn, label: "Computer metrics", disabled: ui.metricsBusy }));
  return [
    settingRow({ id: "ca-kind", title: kindLabel(s), control: settingValue({ text: ws || "Unknown", dim: !ws }) + open }),
    settingRow({
      id: "ca-computer",
      title: "This computer",
      sub: accountKind(s) === "personal" ? "Its name in your account." : "Its name in the team.",
      control: settingValue({ text: name ?? "Unknown", dim: !name }),
    }),
    settingRow({ id: "ca-plan", title: "Plan", sub: planText(s), control: settingValue({ text: planChip(s) }) }),
    settingRow({ id: "ca-metrics-row", title: "Computer metrics", sub: m.text, control: metricsControl }),
    accountMembersRows(s, draw, "ca-open"),
    settingRow({
      id: "ca-signout",
      title: "Sign out / switch account",
      control: button({
        id: "ca-signout-btn",
        label: ui.signingOut ? "Signing out…" : "Sign out…",
        size: "sm",
        disabled: ui.signingOut,
        data: { ca: "signout" },
      }),
    }),
  ].join("");
}

// Drawn on every change of the store, most of which change nothing here:
// the rows drawn the same stay in place, so a press on one keeps its click.
function draw(): void {
  if (!host?.isConnected) return;
  // An address being typed survives a redraw.
  const field = host.querySelector<HTMLInputElement>("#signin-addr-screen");
  const typed = field?.value ?? null;
  const focused = !!field && document.activeElement === field;
  let list = host.querySelector(":scope > #cloud-account .ui-setrows");
  if (!list) {
    host.innerHTML = card({ id: "cloud-account", title: "Ondrel account", body: `<div class="ui-setrows"></div>` });
    list = host.querySelector(".ui-setrows")!;
  }
  redrawChildren(list, rows(current()));
  const again = host.querySelector<HTMLInputElement>("#signin-addr-screen");
  if (again && again !== field && typed !== null) {
    again.value = typed;
    if (focused) again.focus();
  }
}

// One sign-out flow at a time; anything but the dialog's action changes
// nothing. The button shows the flow as busy only once it is confirmed.
let signOutOpen = false;
export async function signOutFlow(from: "sign_out" | "add_team"): Promise<void> {
  if (signOutOpen || ui.signingOut) return;
  signOutOpen = true;
  try {
    const d = signOutDialog(from, current());
    const choice = await ask({ title: d.title, lines: d.lines, actions: [{ id: "go", label: d.action, primary: true }] });
    if (choice !== "go") return;
    ui.signingOut = true;
    draw();
    await stopSignIn();
    teamModeOff();
    const word = signOutWord(await cmd.cloudSignOut().catch(() => "failed"));
    await readComputerStatus(true).catch(() => undefined);
    const n = signOutNotice(word);
    toast(n.text, { error: n.error });
  } finally {
    signOutOpen = false;
    if (ui.signingOut) {
      ui.signingOut = false;
      draw();
    }
  }
}

async function switchMetrics(on: boolean): Promise<void> {
  if (ui.metricsBusy) return;
  ui.metricsBusy = true;
  draw();
  try {
    let changed = false;
    try {
      await cmd.cloudMetricsUpload(on);
      changed = true;
    } catch (e) {
      toast(e instanceof Error ? e.message : String(e), { error: true });
    }
    // The wish is kept where storage allows; the change itself was made.
    if (changed)
      try {
        localStorage.setItem(WISH_KEY, String(on));
      } catch {
        /* storage refused: the switch shows the tool's setting */
      }
    await readComputerStatus(true).catch(() => undefined);
  } finally {
    ui.metricsBusy = false;
    draw();
  }
}

function onClick(ev: MouseEvent): void {
  if (handleSignInClick(ev, "screen", draw)) return;
  const t = ev.target as Element;
  const sw = t.closest<HTMLButtonElement>("#ca-metrics");
  if (sw) {
    if (!sw.disabled) void switchMetrics(sw.getAttribute("aria-checked") !== "true");
    return;
  }
  const open = t.closest<HTMLElement>("[data-ca-open]")?.dataset.caOpen;
  if (open) {
    void openPage(open).catch((e: unknown) => toast(errorSentence("Could not open Ondrel in the browser", e), { error: true }));
    return;
  }
  const act = t.closest<HTMLElement>("[data-ca]")?.dataset.ca;
  if (act === "signout") void signOutFlow("sign_out");
  else if (act === "connect") void startSignIn();
  else if (act === "again") void readComputerStatus(true);
}

export function mountCloudAccount(el: HTMLElement): void {
  host = el;
  el.addEventListener("click", onClick);
  el.addEventListener("submit", (ev) => handleSignInSubmit(ev, "screen", draw));
  draw();
  // The section reads the account's status as it opens. At start-up this
  // puts this computer's read ahead of the projects' reads, so the members
  // row is asked once the companion service is connected; asked while
  // another read still connects, it is told "no service" and keeps the
  // update notice for minutes.
  void readComputerStatus(false).catch(() => undefined);
}

onStoreChange(draw);
onSignInChange(draw);
// After its install button's installation, this computer's status is read again.
onInstallPanel("account", { redraw: draw, then: () => void readComputerStatus(true).catch(() => undefined) });
onInstallPanel("signin", { redraw: draw });
