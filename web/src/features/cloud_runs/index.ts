// Cloud runs in the interface: "Run in the cloud" on a shared task with its
// price confirmation, the runs sheet that follows a run's state and events,
// the CI runners of Settings › Remote computers and the "Team exchange"
// card of Settings › Ondrel.
import { onBoot, onEnterView } from "../../app/registry";
import { requestSettingsDraw } from "../../app/settings";
import { errorCode, policyRefusalText, rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { newRequestId } from "../../core/ids";
import { badge, button, settingRow, settingsCard, settingValue } from "../../ui/components";
import { ask, toast } from "../../ui/toast";
import { holdFocus } from "../../ui/modal";
import { accountEpoch, onAccountChange } from "../account_scope/scope";
import { ondrelTabParts } from "../companion/settings-tab";
import { planScope } from "../remote_setup/computers";
import { addHostsPart, cloudComputersAnswer, loadComputers } from "../remote_setup/index";
import { addTaskActions, bump } from "../tasks/cards";
import type { MergedTask } from "../tasks/logic";
import { onCapsRead, store, type Project } from "../tasks/store";
import * as cmd from "./commands";
import {
  accessLabel,
  agentLabel,
  auditNote,
  auditRow,
  canFetch,
  canStop,
  checkRunner,
  chooseComputer,
  commitsText,
  computerPhrase,
  eventText,
  forgeName,
  labelPieces,
  mergeEvents,
  placeText,
  priceLines,
  readAudit,
  readChange,
  readRunners,
  readStart,
  reasonLabel,
  runnerChip,
  runnerFailureText,
  runnerText,
  runsOffered,
  runSubtitle,
  runsOf,
  stateLabel,
  stateTone,
  taskText,
  type AuditRead,
  type ChosenComputer,
  type Choice,
  type Obj,
  type RunnerField,
  type RunnersRead,
} from "./logic";
import "./view.css";

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const failed = (e: unknown): Obj => ({ ok: false, code: errorCode(e) || "failed", error: rawErrorText(e) });
// A start that was rejected may still have reached the tool: it reads as a
// failed start whatever the rejection's code.
const startFailed = (e: unknown): Obj => ({ ok: false, code: "failed", error: rawErrorText(e) });

// ------------------------------------------------------------------ whether runs are offered

const caps = { run: false, busy: false, again: false };

function offered(): boolean {
  return runsOffered(caps.run, cloudComputersAnswer() as unknown as Obj | null);
}

// One read at a time; it follows the task capabilities' schedule. Asked
// while one runs, one more read follows it.
function refreshCaps(): void {
  if (caps.busy) {
    caps.again = true;
    return;
  }
  caps.busy = true;
  caps.again = false;
  const before = offered();
  void cmd
    .cloudRunCaps()
    .then(
      (a) => a.ok === true && a.run === true,
      () => false,
    )
    .then(async (run) => {
      caps.run = run;
      if (run) await loadComputers();
    })
    .finally(() => {
      caps.busy = false;
      if (offered() !== before) bump();
      if (caps.again) refreshCaps();
    });
}

// ------------------------------------------------------------------ starting a run

let choice: Choice = { agent: "claude", access: "own" };
let starting = false;
const shownTasks = new Map<string, { p: Project; t: MergedTask }>();

function taskActions(p: Project, t: MergedTask): string {
  if (!offered() || t.kind !== "cloud" || t.number < 0) return "";
  const key = `${p.root}#${t.number}`;
  shownTasks.set(key, { p, t });
  const out: string[] = [];
  if (t.state === "open" && !p.host)
    out.push(
      starting
        ? button({ label: "Starting the run…", size: "sm", disabled: true, loading: true })
        : button({ label: "Run in the cloud", size: "sm", data: { "cr-act": "start", "cr-key": key } }),
    );
  out.push(button({ label: "Runs in the cloud", size: "sm", variant: "quiet", data: { "cr-act": "runs" } }));
  return out.join("");
}

function radio(name: string, value: string, title: string, hint: string, checked: boolean): string {
  return `<label class="cr-choice"><input type="radio" name="${name}" value="${value}"${checked ? " checked" : ""}><span><b>${esc(title)}</b><small>${esc(hint)}</small></span></label>`;
}

async function refusedDialog(title: string, body: string | null): Promise<void> {
  await ask({ title, lines: body ? [body] : [], cancel: "Close" });
}

async function runInCloud(p: Project, t: MergedTask): Promise<void> {
  if (starting || !offered()) return;
  const head = `Task #${t.number}: ${str(t.title).trim()}`;
  let picked: Choice = choice;
  const go = await ask({
    title: "Run in the cloud",
    lines: [head],
    body:
      `<fieldset class="cr-group"><legend>Agent</legend>${radio("cr-agent", "claude", "Claude Code", "Anthropic's coding agent", choice.agent === "claude")}${radio("cr-agent", "codex", "Codex", "OpenAI's coding agent", choice.agent === "codex")}</fieldset>` +
      `<fieldset class="cr-group"><legend>Model access</legend>${radio("cr-access", "own", "Own login", "The agent uses its own sign-in on your computer", choice.access === "own")}${radio("cr-access", "balance", "Ondrel balance", "Model use is paid from your Ondrel balance", choice.access === "balance")}</fieldset>`,
    actions: [{ id: "continue", label: "Continue", primary: true }],
    check: (_id, dlg) => {
      const agent = dlg.querySelector<HTMLInputElement>('input[name="cr-agent"]:checked')?.value === "codex" ? "codex" : "claude";
      const access = dlg.querySelector<HTMLInputElement>('input[name="cr-access"]:checked')?.value === "balance" ? "balance" : "own";
      picked = { agent, access };
      return true;
    },
  });
  if (go !== "continue") return;
  choice = picked;
  const args = {
    cwd: p.root,
    task: taskText(t.number, str(t.title), str(t.goal), str(t.acceptance)),
    agent: choice.agent,
    access: choice.access,
    computer: null,
    yes: false,
  };
  let reading = readStart(await cmd.cloudRunStart(args).catch(startFailed), false);
  if (reading.kind === "confirm") {
    const yes = await ask({
      title: "Start this run?",
      lines: priceLines(reading.terms),
      actions: [{ id: "start", label: "Start run", primary: true }],
    });
    if (yes !== "start" || starting) return;
    starting = true;
    bump();
    try {
      reading = readStart(await cmd.cloudRunStart({ ...args, yes: true }).catch(startFailed), true);
    } finally {
      starting = false;
      bump();
    }
  }
  if (reading.kind === "started") {
    toast("The run started.");
    openSheet(reading.run);
  } else if (reading.kind === "refused") await refusedDialog(reading.title, reading.body);
}

// ------------------------------------------------------------------ the runs sheet

interface Sheet {
  el: HTMLElement;
  // Ends the sheet's hold on Tab and Escape.
  release: () => void;
  list: Obj[] | null;
  run: Obj | null;
  events: Obj[];
  since: number;
  busy: boolean;
  error: string | null;
  // Moves with each change of what the sheet shows: a read that began
  // before the person went back or opened another run changes nothing.
  view: number;
}
let sheet: Sheet | null = null;

function closeSheet(): void {
  sheet?.release();
  sheet?.el.remove();
  sheet = null;
}

function sheetElement(): HTMLElement {
  const veil = document.createElement("div");
  veil.className = "ui-veil is-sheet";
  veil.innerHTML = `<div class="ui-dialog is-sheet cr-sheet" id="cr-sheet" role="dialog" aria-modal="true" aria-label="Runs in the cloud" tabindex="-1"></div>`;
  veil.addEventListener("click", (ev) => {
    if (ev.target === veil) return closeSheet();
    const a = (ev.target as HTMLElement).closest<HTMLElement>("[data-crs]");
    if (!a || (a as HTMLButtonElement).disabled) return;
    const act = a.dataset.crs;
    if (act === "close") closeSheet();
    else if (act === "refresh-list") void loadList();
    else if (act === "back" && sheet) {
      sheet.view++;
      sheet.run = null;
      sheet.error = null;
      sheet.busy = false;
      drawSheet();
    } else if (act === "open") {
      const run = sheet?.list?.find((r) => r.id === a.dataset.id) ?? null;
      if (run) void openRun(str(run.id), null, false);
    } else if (act === "refresh-run" && sheet?.run) void openRun(str(sheet.run.id), null, true);
    else if (act === "stop") void stopRun();
    else if (act === "fetch") void fetchRun();
  });
  document.body.append(veil);
  return veil;
}

function ensureSheet(): Sheet {
  if (!sheet) {
    const el = sheetElement();
    const release = holdFocus(el, { close: closeSheet });
    sheet = { el, release, list: null, run: null, events: [], since: 0, busy: false, error: null, view: 0 };
  }
  return sheet;
}

function openSheet(run: Obj | null): void {
  ensureSheet();
  if (run) void openRun(str(run.id), run, false);
  else void loadList();
  (sheet!.el.querySelector("#cr-sheet") as HTMLElement).focus();
}

function drawSheet(): void {
  if (!sheet) return;
  const s = sheet;
  const box = s.el.querySelector<HTMLElement>("#cr-sheet")!;
  const close = `<button type="button" class="ui-iconbtn is-sm" data-crs="close" aria-label="Close" title="Close">×</button>`;
  const banner = (title: string, text: string | null) =>
    `<div class="cr-banner" role="alert"><b>${esc(title)}</b>${text ? ` ${esc(text)}` : ""}</div>`;
  if (!s.run) {
    let body = "";
    if (s.error) body += banner("The runs did not load.", s.error);
    if (!s.list && !s.error) body += `<p class="cr-empty">Loading runs…</p>`;
    else if (s.list && !s.list.length) body += `<p class="cr-empty">No runs yet. Start one from a task with Run in the cloud.</p>`;
    for (const r of s.list ?? [])
      body +=
        `<button type="button" class="cr-row" data-crs="open" data-id="${esc(str(r.id))}"><span class="cr-row-t">${esc(str(r.branch) || str(r.id))}</span>` +
        `<span class="cr-row-s">${esc(runSubtitle(r))}</span>${badge({ label: stateLabel(r.state), tone: stateTone(r.state) })}</button>`;
    box.innerHTML =
      `<div class="ui-dialog-h"><h2>Runs in the cloud</h2>${button({ label: "Refresh", size: "sm", disabled: s.busy, data: { crs: "refresh-list" } })}${close}</div>` +
      `<div class="ui-dialog-b">${body}</div>`;
    return;
  }
  const r = s.run;
  const btns = [button({ label: "Refresh", size: "sm", disabled: s.busy, data: { crs: "refresh-run" } })];
  if (canFetch(r)) btns.push(button({ label: "Fetch branch", size: "sm", disabled: s.busy, data: { crs: "fetch" } }));
  if (canStop(r)) btns.push(button({ label: "Stop run", size: "sm", disabled: s.busy, data: { crs: "stop" } }));
  const state = stateLabel(r.state) + (str(r.stop_reason) ? ` · ${reasonLabel(r.stop_reason)}` : "");
  const rows: Array<[string, string]> = [
    ["State", state],
    ["Where", placeText(r)],
    ["Agent", agentLabel(r.agent)],
    ["Model access", accessLabel(r.model_access)],
    ["Branch", str(r.branch)],
    ["Project", str(r.project_root)],
    ["Commits", commitsText(r)],
  ];
  const events = s.events.length
    ? s.events.map((e) => `<li class="cr-event"><span>${esc(eventText(e))}</span><small>#${esc(String(e.seq))}</small></li>`).join("")
    : `<li class="cr-empty">No events yet.</li>`;
  box.innerHTML =
    `<div class="ui-dialog-h"><button type="button" class="ui-btn is-quiet is-sm" data-crs="back">Back</button><h2>${esc(agentLabel(r.agent))} · ${esc(str(r.id))}</h2>${close}</div>` +
    `<div class="ui-dialog-b"><p class="cr-sub">${esc(stateLabel(r.state))}</p>` +
    (s.error ? banner(s.error, null) : "") +
    `<div class="cr-btns">${btns.join("")}</div>` +
    `<dl class="cr-facts">${rows.map(([k, v]) => `<dt>${esc(k)}</dt><dd>${esc(v)}</dd>`).join("")}</dl>` +
    `<h3>Events <span class="cr-count">${s.events.length}</span></h3><ul class="cr-events">${events}</ul></div>`;
}

async function loadList(): Promise<void> {
  const s = ensureSheet();
  const epoch = accountEpoch();
  s.view++;
  s.busy = true;
  s.run = null;
  s.error = null;
  drawSheet();
  const a = await cmd.cloudRunList().catch((e: unknown): Obj => ({ ok: false, error: rawErrorText(e) }));
  if (sheet !== s || epoch !== accountEpoch()) return;
  if (a.ok === true) s.list = runsOf(a.runs);
  // A run opened meanwhile keeps its own busy state and banner; the list
  // waits behind it for Back.
  if (s.run) return;
  if (a.ok !== true) s.error = str(a.error) || "Ondrel did not answer.";
  s.busy = false;
  drawSheet();
}

async function openRun(id: string, given: Obj | null, refresh: boolean): Promise<void> {
  const s = ensureSheet();
  const epoch = accountEpoch();
  const view = ++s.view;
  const same = refresh && s.run && s.run.id === id;
  const keptEvents = same ? s.events : [];
  const keptSince = same ? s.since : 0;
  const shown = given ?? (same ? s.run : null) ?? s.list?.find((r) => r.id === id) ?? null;
  if (!same) {
    s.events = [];
    s.since = 0;
  }
  s.busy = true;
  if (shown) {
    s.run = shown;
    drawSheet();
  }
  const fail = (e: unknown): Obj => ({ ok: false, error: rawErrorText(e) });
  const [status, events] = await Promise.all([cmd.cloudRunStatus(id).catch(fail), cmd.cloudRunEvents(id, keptSince).catch(fail)]);
  if (sheet !== s || epoch !== accountEpoch() || s.view !== view) return;
  s.busy = false;
  const run = status.ok === true && status.run && typeof status.run === "object" ? (status.run as Obj) : shown;
  if (!run) {
    s.run = null;
    s.error = str(status.error) || "Ondrel does not know this run.";
    drawSheet();
    return;
  }
  s.run = run;
  s.events = events.ok === true ? mergeEvents(keptEvents, events.events) : keptEvents;
  s.since = events.ok === true && typeof events.next_since === "number" ? events.next_since : keptSince;
  s.error = (status.ok !== true ? str(status.error) : events.ok !== true ? str(events.error) : "") || null;
  drawSheet();
}

async function stopRun(): Promise<void> {
  const s = sheet;
  if (!s?.run) return;
  const id = str(s.run.id);
  const yes = await ask({
    title: "Stop this run?",
    lines: ["The agent stops now. Its commits so far stay on the run's branch.", "Your computer keeps running."],
    actions: [{ id: "stop", label: "Stop run", primary: true, danger: true }],
  });
  if (yes !== "stop" || sheet !== s) return;
  s.busy = true;
  drawSheet();
  const view = s.view;
  const a = await cmd.cloudRunStop(id).catch(failed);
  if (a.ok !== true) toast(`The run did not stop. ${str(a.error).trim()}`.trim(), { error: true });
  if (sheet !== s || s.view !== view) return;
  await openRun(id, a.ok === true && a.run && typeof a.run === "object" ? (a.run as Obj) : null, true);
}

async function fetchRun(): Promise<void> {
  const s = sheet;
  if (!s?.run) return;
  const run = s.run;
  s.busy = true;
  drawSheet();
  const view = s.view;
  const a = await cmd.cloudRunFetch(str(run.id)).catch(failed);
  // The person hears how the fetch ended even after closing the sheet.
  if (a.ok === true) toast(`Fetched ${str(run.branch)} into the project.`);
  else toast(`The branch was not fetched. ${str(a.error).trim()}`.trim(), { error: true });
  if (sheet !== s || s.view !== view) return;
  if (a.ok === true && a.run && typeof a.run === "object") s.run = a.run as Obj;
  s.busy = false;
  drawSheet();
}

// ------------------------------------------------------------------ CI runners

const runners = { read: null as RunnersRead | null, at: 0, busy: false, seen: false, adding: false, removing: new Set<string>() };
const RUNNERS_LEAD = "A CI runner runs your GitHub or GitLab jobs on an existing Ondrel computer. No new computer is created.";

function readRunnersNow(force = false): void {
  if (runners.busy || (!force && runners.at && Date.now() - runners.at < 60_000)) return;
  runners.busy = true;
  const epoch = accountEpoch();
  void cmd
    .cloudRunnersList()
    .then(
      (a) => readRunners(a),
      (e: unknown): RunnersRead =>
        runners.seen ? readRunners({ ok: false, code: "unknown", error: rawErrorText(e) }) : { ok: false, code: "not_offered", error: "" },
    )
    .then((r) => {
      runners.busy = false;
      // A list read for the account before a change is not shown.
      if (epoch === accountEpoch()) {
        runners.read = r;
        if (r.ok) runners.seen = true;
        runners.at = Date.now();
      }
      requestSettingsDraw();
    });
}

// The scope the cloud computers section takes from the plan's name.
function accountScope(): "team" | "personal" | null {
  return planScope(store.computer.status?.plan);
}

function runnersSection(): string {
  const r = runners.read;
  if (!r || (!r.ok && r.code === "not_offered") || (r.ok && !r.available)) return "";
  const rows: string[] = [];
  if (!r.ok) {
    rows.push(
      settingRow({
        title: "CI runners",
        sub: runnerFailureText(r, "Ondrel could not list the CI runners", "Ondrel could not list the CI runners", "list", null),
        control: button({ label: "Try again", size: "sm", data: { "cr-runners": "retry" } }),
      }),
    );
  } else {
    for (const x of r.runners) {
      const chip = runnerChip(x);
      const removing = runners.removing.has(x.id);
      const remove = r.offer.remove
        ? button({
            label: removing ? "Removing…" : "Remove",
            size: "sm",
            disabled: removing,
            loading: removing,
            data: { "cr-runners": "remove", id: x.id },
          })
        : "";
      rows.push(
        settingRow({
          title: x.name,
          sub: esc(runnerText(x)),
          subMarkup: true,
          control: settingValue({ text: chip.label, dot: chip.dot }) + remove,
        }),
      );
    }
    const add = r.offer.add
      ? button({ label: "Add runner", icon: "plus", size: "sm", disabled: runners.busy || runners.adding, data: { "cr-runners": "add" } })
      : "";
    if (r.runners.length) {
      if (add) rows.push(settingRow({ title: "Another runner", sub: RUNNERS_LEAD, control: add }));
    } else rows.push(settingRow({ title: "No runners yet", sub: RUNNERS_LEAD, control: add }));
  }
  return `<div id="set-runners" class="cr-runners"><h4>CI runners</h4>${settingsCard({ rows })}</div>`;
}

const FIELD_IDS: RunnerField[] = ["target", "name", "labels", "computer", "token"];

function field(id: string, title: string, control: string, hint: string): string {
  return `<label class="cr-field" for="cr-f-${id}"><span>${esc(title)}</span>${control}<small>${esc(hint)}</small><em class="cr-err" data-err="${id}" role="alert"></em></label>`;
}
const text = (id: string, placeholder: string, type = "text") =>
  `<input id="cr-f-${id}" class="ui-input mono" type="${type}" placeholder="${esc(placeholder)}" autocomplete="off" spellcheck="false"${id === "target" ? " autofocus" : ""}>`;

async function addRunner(): Promise<void> {
  if (runners.adding) return;
  const r = runners.read;
  const ids = r && r.ok ? r.runners.map((x) => x.id) : [];
  const computers = cloudComputersAnswer();
  const chosen = chooseComputer(accountScope(), computers?.ok ? (computers.computers as unknown as Obj[]) : null, ids);
  if (typeof chosen === "string") return toast(chosen, { error: true });
  runners.adding = true;
  requestSettingsDraw();
  let token = "";
  let values: { forge: string; target: string; name: string; labels: string } | null = null;
  try {
    const phrase = computerPhrase(chosen.role, chosen.personal, chosen.team);
    const go = await ask({
      title: "Add a CI runner",
      lead: RUNNERS_LEAD,
      body:
        field(
          "computer",
          "Computer",
          `<select id="cr-f-computer" class="ui-input mono"><option value="${esc(chosen.id)}">${esc(`${chosen.name} (${phrase})`)}</option></select>`,
          "The runner runs on this computer; it stays when you remove the runner.",
        ) +
        field(
          "forge",
          "Forge",
          `<select id="cr-f-forge" class="ui-input mono"><option value="github">GitHub</option><option value="gitlab">GitLab</option></select>`,
          "",
        ) +
        field(
          "target",
          "Repository or GitLab address",
          text("target", "owner/repo"),
          "owner/repo for GitHub, or https://gitlab.example.com for GitLab.",
        ) +
        field("name", "Name", text("name", "ci-runner"), "Lowercase letters, digits and dashes. Ondrel picks one when empty.") +
        field("labels", "Labels", text("labels", "linux, x64"), "Separated by commas. Jobs choose a runner by its labels.") +
        field(
          "token",
          "Registration token",
          text("token", "Paste the token", "password"),
          "From the runner settings on GitHub or GitLab, 20 to 255 characters. Sent once, never stored here.",
        ),
      actions: [{ id: "continue", label: "Continue", primary: true }],
      check: (_id, dlg) => {
        const v = (id: string) => dlg.querySelector<HTMLInputElement | HTMLSelectElement>(`#cr-f-${id}`)?.value ?? "";
        const picked: ChosenComputer | null = v("computer") === chosen.id ? chosen : null;
        const errors = checkRunner({
          forge: v("forge"),
          target: v("target"),
          name: v("name"),
          labels: v("labels"),
          token: v("token"),
          computer: picked,
        });
        let first: RunnerField | null = null;
        for (const f of FIELD_IDS) {
          const el = dlg.querySelector<HTMLElement>(`[data-err="${f}"]`);
          if (el) el.textContent = errors[f] ?? "";
          if (errors[f] && !first) first = f;
        }
        if (first) {
          dlg.querySelector<HTMLElement>(`#cr-f-${first}`)?.focus();
          return false;
        }
        values = { forge: v("forge"), target: v("target"), name: v("name"), labels: v("labels") };
        token = v("token");
        const tokenField = dlg.querySelector<HTMLInputElement>("#cr-f-token");
        if (tokenField) tokenField.value = "";
        return true;
      },
    });
    if (go !== "continue" || !values) return;
    const vals: { forge: string; target: string; name: string; labels: string } = values;
    const yes = await ask({
      title: "Add this CI runner?",
      lines: [
        `It runs the CI jobs of ${forgeName(vals.forge)} ${vals.target.trim()} on ${chosen.name}, ${phrase}. No new computer is created.`,
        "A computer runs one runner.",
        "The registration token goes to Ondrel once and is not kept on this computer.",
      ],
      actions: [{ id: "add", label: "Add runner", primary: true, icon: "plus" }],
    });
    if (yes !== "add") return;
    const form: Obj = {
      forge: vals.forge,
      target: vals.target.trim(),
      name: vals.name.trim() || null,
      labels: labelPieces(vals.labels),
      request_id: newRequestId(),
      personal: chosen.personal,
      team: chosen.personal ? null : chosen.team || null,
    };
    const sent = token;
    token = "";
    const outcome = readChange(
      await cmd.cloudRunnerAdd(form, sent).catch((e: unknown) => ({ ok: false, code: "unknown", error: rawErrorText(e) })),
    );
    if (outcome.ok) toast(`Adding ${str(outcome.ack.name) || "the runner"} on ${chosen.name}.`);
    else
      toast(
        runnerFailureText(
          outcome,
          "The runner was not added",
          "Ondrel did not confirm the new runner. Check the list in a minute",
          "add",
          chosen.personal,
        ),
        { error: true },
      );
    readRunnersNow(true);
  } finally {
    token = "";
    runners.adding = false;
    requestSettingsDraw();
  }
}

async function removeRunner(id: string): Promise<void> {
  const r = runners.read;
  const x = r && r.ok ? r.runners.find((y) => y.id === id) : undefined;
  if (!x || runners.removing.has(id)) return;
  const yes = await ask({
    title: `Remove ${x.name}?`,
    lines: [`${x.name} is removed from GitHub or GitLab. Its computer stays.`, "Adding it again takes a new registration token."],
    actions: [{ id: "remove", label: "Remove runner", primary: true, danger: true, icon: "trash" }],
  });
  if (yes !== "remove") return;
  runners.removing.add(id);
  requestSettingsDraw();
  const outcome = readChange(
    await cmd.cloudRunnerRemove(id, newRequestId()).catch((e: unknown) => ({ ok: false, code: "unknown", error: rawErrorText(e) })),
  );
  if (outcome.ok) toast(`Removing ${x.name}. Its computer stays.`);
  else
    toast(
      runnerFailureText(
        outcome,
        "The runner was not removed",
        `Ondrel did not confirm the removal of ${x.name}. Check the list in a minute`,
        "remove",
        null,
      ),
      { error: true },
    );
  runners.removing.delete(id);
  readRunnersNow(true);
}

function runnersClick(ev: MouseEvent): boolean {
  const a = (ev.target as HTMLElement).closest<HTMLElement>("[data-cr-runners]");
  if (!a) return false;
  const act = a.dataset.crRunners;
  if (act === "retry") readRunnersNow(true);
  else if (act === "add") void addRunner();
  else if (act === "remove" && a.dataset.id) void removeRunner(a.dataset.id);
  return true;
}

// ------------------------------------------------------------------ the team exchange card

const audit = { read: null as AuditRead | null, busy: false };

function statusAllowsAudit(): boolean {
  const s = store.computer.status as Obj | null;
  return !!s && s.ok === true && s.connected === true && !!str(s.workspace);
}

function requestAudit(): void {
  if (audit.busy || !statusAllowsAudit()) return;
  audit.busy = true;
  requestSettingsDraw();
  // The records belong to one account: an answer that began under another
  // is never shown.
  const epoch = accountEpoch();
  void cmd
    .exchangeAudit()
    .then(
      (a) => {
        if (epoch === accountEpoch()) audit.read = readAudit(a);
      },
      () => {
        if (epoch === accountEpoch()) audit.read = null;
      },
    )
    .finally(() => {
      audit.busy = false;
      requestSettingsDraw();
    });
}

function exchangeCard(): string {
  const a = audit.read;
  if (!statusAllowsAudit() || !a || (!a.ok && a.code === "not_offered")) return "";
  const refresh = button({ label: "Refresh", size: "sm", loading: audit.busy, disabled: audit.busy, data: { "cr-audit": "refresh" } });
  if (!a.ok)
    return settingsCard({
      title: "Team exchange",
      rows: [
        settingRow({
          title: "Not shown",
          sub: policyRefusalText(a) ?? "The exchange audit cannot be read.",
          control: refresh,
        }),
      ],
    });
  const rows = a.entries.map((e) => {
    const row = auditRow(e);
    const mark = settingValue({ text: row.badge, dot: row.dot ?? undefined });
    return `<div class="cr-audit-row" data-outcome="${esc(e.outcome)}" data-direction="${esc(e.direction)}">${settingRow({ title: row.title, sub: esc(row.text), subMarkup: true, control: mark })}</div>`;
  });
  if (!a.entries.length) rows.push(settingRow({ title: "No exchange yet", sub: "Nothing was sent to or received from your team yet." }));
  rows.push(settingRow({ title: "The record", sub: "Asked again only when you click Refresh or open Settings.", control: refresh }));
  return `<div id="set-exchange">${settingsCard({ title: "Team exchange", rows, note: auditNote(a.entries.length, a.total) })}</div>`;
}

// ------------------------------------------------------------------ install

export function install(): void {
  // Asked again with the task capabilities (which the live channel coming up
  // asks again too).
  onCapsRead(refreshCaps);
  addTaskActions(taskActions, "session");
  document.addEventListener(
    "click",
    (ev) => {
      const a = (ev.target as HTMLElement).closest<HTMLElement>("[data-cr-act]");
      if (!a) return;
      ev.stopPropagation();
      if (a.dataset.crAct === "runs") openSheet(null);
      else if (a.dataset.crAct === "start") {
        const f = shownTasks.get(a.dataset.crKey ?? "");
        if (f) void runInCloud(f.p, f.t);
      }
    },
    true,
  );
  onBoot("jobs", refreshCaps);
  onEnterView("settings", requestAudit);
  onAccountChange(() => {
    closeSheet();
    audit.read = null;
    runners.read = null;
    runners.at = 0;
  });
  addHostsPart({ body: runnersSection, click: runnersClick, opened: () => readRunnersNow() });
  ondrelTabParts.push({
    body: exchangeCard,
    click: (ev) => {
      if (!(ev.target as HTMLElement).closest('[data-cr-audit="refresh"]')) return false;
      requestAudit();
      return true;
    },
  });
}
