// The cloud account's marks outside Settings: the account row at the head
// of the side bar with its menu, and the user row at its foot (the name and
// the state chip), drawn from this computer's cloud status.
import { errorSentence } from "../../core/errors";
import "./view.css";
import { appInfo, nav } from "../../app/frame";
import { requestSettingsDraw } from "../../app/settings";
import { onRender } from "../../app/registry";
import { computerName as ownComputerName, platform } from "../../app/state";
import { esc, label } from "../../core/escape";
import { settingRow, settingValue } from "../../ui/components";
import { icon } from "../../ui/icons";
import { toast } from "../../ui/toast";
import { onAccountChange } from "../account_scope/scope";
import { setAccountPart, setComputerStatusReader } from "../access/account-view";
import { openPage } from "../access/commands";
import { setLastContactRow } from "../companion/settings-tab";
import { companion, onCompanionChange, setSignInCheck, updateNotice } from "../companion/view";
import { connectThisComputer } from "../signin/dialog";
import { setSharingLine } from "../tasks/project_tab";
import { onSignInEnded } from "../signin/runner";
import { onComputerStatusChange, onStoreChange, readComputerStatus, reloadCloud, store } from "../tasks/store";
import { projects } from "../tasks/view";
import { mountCloudAccount, signOutFlow } from "./account";
import { drawTeamMode, teamModeOff } from "./team_mode";
import {
  accountMenu,
  accountRow,
  lastContact,
  projectSharingLine,
  shownComputerName,
  userName,
  userRowChip,
  webAddress,
  type Status,
} from "./logic";

function status(): Status | null {
  return (store.computer.status as Status | null) ?? null;
}

function thisComputer(): string | null {
  return shownComputerName(status(), { name: ownComputerName(draw), hosts: platform.computerHosts });
}

function drawAccountRow(): void {
  const slot = document.getElementById("cloud-st");
  if (!slot) return;
  const s = status();
  const computer = thisComputer();
  const r = accountRow(s, computer, updateNotice());
  const options = JSON.stringify(accountMenu(s, computer));
  const markup =
    `<button type="button" id="side-acct" class="ui-select side-acct" aria-haspopup="menu" aria-expanded="false" data-value="current" ` +
    `aria-label="${esc(`Account: ${r.title}, ${r.sub}`)}" title="${esc(r.tip)}" data-options="${esc(options)}">` +
    `<span class="side-acct-main"><span class="side-acct-t">${esc(r.title)}</span><span class="side-acct-s">${esc(r.sub)}</span></span>${icon("chevron", 14)}</button>`;
  if (slot.dataset.markup === markup) return;
  // An open menu keeps its button; the next draw after it closes catches up.
  if (slot.querySelector('[aria-expanded="true"]')) return;
  slot.dataset.markup = markup;
  slot.innerHTML = markup;
  slot.hidden = false;
}

function drawUserRow(): void {
  const me = document.getElementById("me-row");
  if (!me) return;
  const s = status();
  const who = userName(s, { login: appInfo.user ?? "", fullName: appInfo.fullName ?? "", computer: thisComputer() });
  const t = me.querySelector(".ui-row-t");
  if (t && t.textContent !== who.name) t.textContent = who.name;
  const sub = me.querySelector(".ui-row-s");
  const subText = who.note ?? "Account and settings";
  if (sub && sub.textContent !== subText) sub.textContent = subText;
  // A companion whose version check failed has its own mark there.
  if (companion.version && !companion.version.ok) return me.querySelector(".me-cloud")?.remove();
  const chip = userRowChip(s);
  let el = me.querySelector<HTMLElement>(".me-cloud");
  if (!el) {
    el = document.createElement("span");
    el.className = "ui-badge me-cloud";
    me.append(el);
  }
  el.dataset.state = chip.state;
  el.textContent = chip.text;
  el.title = chip.tip;
}

function draw(): void {
  drawTeamMode();
  drawAccountRow();
  drawUserRow();
}

function onMenu(choice: string): void {
  // The menu marked the picked entry on the button; the row is drawn afresh.
  const slot = document.getElementById("cloud-st");
  if (slot) slot.dataset.markup = "";
  const s = status();
  if (choice === "open") {
    const web = webAddress(s);
    if (web) void openPage(web).catch((e: unknown) => toast(errorSentence("Could not open Ondrel in the browser", e), { error: true }));
  } else if (choice === "add-team") void signOutFlow("add_team");
  else if (choice === "connect")
    void connectThisComputer()
      .then(() => readComputerStatus(true))
      .catch(() => undefined);
  draw();
}

// When this computer last reached the team's cloud, while it is connected.
function lastContactRow(): string {
  const c = lastContact(store.computer.status as Status | null, Date.now());
  if (!c) return "";
  return settingRow({
    id: "set-last-contact",
    title: "Last contact",
    control: `<span title="${label(c.tip)}">${settingValue({ text: c.value })}</span>`,
  });
}

export function install(): void {
  onAccountChange(teamModeOff);
  setAccountPart("cloud", { mount: mountCloudAccount });
  setLastContactRow(lastContactRow);
  setSignInCheck(() => readComputerStatus(true));
  setComputerStatusReader(() => readComputerStatus(false));
  // A sign-in that ended, connected or not: every project's cloud state is
  // read afresh.
  onSignInEnded(() => {
    for (const p of projects()) void reloadCloud(p).catch(() => undefined);
  });
  setSharingLine((project, account) => projectSharingLine(project as Status | null, account as Status | null));
  onRender(draw);
  onStoreChange(draw);
  // Each read of this computer's status draws the settings anew while they
  // show (the Ondrel tab's last contact among them).
  onComputerStatusChange(() => {
    if (nav.view === "settings") requestSettingsDraw();
  });
  // The user row's chip comes back once the version check answers again.
  onCompanionChange(draw);
  document.addEventListener("ui-change", (ev) => {
    if ((ev.target as Element).closest?.("#side-acct")) onMenu((ev as CustomEvent<string>).detail);
  });
}
