// Preparing a computer: the set-up wizard (one journey per computer, kept
// while the page lives; its jobs go on when the sheet closes), the Remote
// computers card with "Add computer", the machine suggestions and the
// team's cloud computers.
import { hostsChanged, onDemand, registerSettingsTab, registerView, settingsTab } from "../../app/registry";
import { requestSettingsDraw } from "../../app/settings";
import { computerName, persist, ws } from "../../app/state";
// The set-up sentences of the core are written for the person and name hosts
// and paths; they are shown as they come.
import { errorCode, errorSentence, rawErrorText, refusalSentence, refusalText } from "../../core/errors";
import { esc } from "../../core/escape";
import { stores } from "../../core/stores";
import { listen } from "../../core/ipc";
import { ask, toast } from "../../ui/toast";
import { holdFocus } from "../../ui/modal";
import * as commands from "./commands";
import {
  applySetupEvent,
  firstOpenStep,
  gitServers,
  distinctOrigins,
  guessFolder,
  namesUserOrPort,
  newJourney,
  copyIdLine,
  mappedFolder,
  startJob,
  suggestionList,
  moveEverythingText,
  readRegistry,
  poolFolderEntry,
  poolOf,
  withHost,
  withoutHost,
  withPool,
  STEPS,
  type HostRegistry,
  type ComputersAnswer,
  type Journey,
  type Project,
  type StepId,
  type Suggestions,
} from "./logic";
import { getStartedSection, suggestionsSection } from "./computers_markup";
import { hostsMarkup } from "./hosts_markup";
import { ComputersCard, planScope } from "./computers";
import { openBilling, openTopUp } from "../access/account-view";
import { onAgentsChange } from "../access/agents-view";
import { store as tasksStore } from "../tasks/store";
import { newRequestId } from "../../core/ids";
import { menuHost, moveEverythingState, openMoveEverything, showMove } from "../remote_move";
import { forgetHost, hostProbing, onHostProbed, probeHost, probes } from "../sessions/hosts";
import { sessionLifecycle, sessionMoves } from "../sessions/view";
import { onTerminalClosed, onTerminalEnded, openTerminal, terminalEnded } from "../terminals/view";
import { spawnSession } from "../../core/commands";
import { retiredAfterClose } from "../host_hygiene";
import { accountEpoch, onAccountChange } from "../account_scope/scope";
import { endRun, placeTerminal, runInTerminal, terminalFocused } from "./terminal";
import { appInfo, nav, navigate } from "../../app/frame";

const sheetView = onDemand(() => import("./view"));

const STORE_KEY = "cloud.sshJourney.v1";

const journeys = new Map<string, Journey>();
let shown: string | null = null;
let root: HTMLElement | null = null;
// While the sheet is up, Tab stays in it and Escape closes it; the focus
// then goes back where it was.
let releaseFocus: (() => void) | null = null;
let focusBefore: HTMLElement | null = null;
let timer: ReturnType<typeof setInterval> | null = null;
let registry: HostRegistry = { hosts: [], default: "local", queen_remote: false };
let suggestions: Suggestions | null = null;
let suggestionsLoading: Promise<void> | null = null;
// This computer's SSH aliases: the hosts module's list and those written
// while the page is open.
const sshAliases: string[] = [];
let loginPoll: ReturnType<typeof setInterval> | null = null;

// A host's set-up times: an entry of another form is left out.
const isTimes = (v: unknown): v is { started?: number; readyAt?: number } =>
  !!v &&
  typeof v === "object" &&
  !Array.isArray(v) &&
  ["started", "readyAt"].every((m) => {
    const t = (v as Record<string, unknown>)[m];
    return t === undefined || typeof t === "number";
  });

function stored(): Record<string, { started?: number; readyAt?: number }> {
  return stores.objectOf(STORE_KEY, isTimes);
}

function store(): void {
  const all = stored();
  for (const j of journeys.values()) if (j.alias) all[j.alias] = { started: j.started, readyAt: j.readyAt };
  stores.set(STORE_KEY, JSON.stringify(all));
}

function projects(): Project[] {
  return ws.state.projects
    .filter((p) => typeof p.root === "string")
    .map((p) => ({
      root: p.root as string,
      name: typeof p.name === "string" ? p.name : (p.root as string).split("/").pop() || (p.root as string),
      runsOn: typeof p.runsOn === "string" ? p.runsOn : null,
      remoteRoot: typeof p.remoteRoot === "string" ? p.remoteRoot : null,
    }));
}

function setProjectFolder(rootPath: string, alias: string, path: string): void {
  const p = ws.state.projects.find((x) => x.root === rootPath);
  if (!p) return;
  p.runsOn = alias;
  p.remoteRoot = path;
  persist();
}

function labelOf(alias: string | undefined): string {
  if (!alias) return "New remote computer";
  return registry.hosts.find((h) => h.alias === alias)?.label || alias;
}

function current(): Journey | undefined {
  return shown === null ? undefined : journeys.get(shown);
}

// Replaces only the parts of the sheet that changed, so a button under the
// pointer (the header's Close) stays the same element while a job's
// elapsed time ticks.
function patchSheet(host: HTMLElement, html: string): void {
  const next = document.createElement("template");
  next.innerHTML = html;
  const fresh = next.content.firstElementChild;
  const old = host.firstElementChild;
  if (!fresh || !old || fresh.getAttribute("aria-label") !== old.getAttribute("aria-label")) {
    host.replaceChildren(next.content);
    return;
  }
  const kids = [...fresh.children];
  const have = [...old.children];
  kids.forEach((k, i) => {
    const h = have[i];
    if (!h) old.appendChild(k);
    // The live region stays the same element, so a screen reader reads
    // out what changed in it.
    else if (h.classList.contains("rs-live") && k.classList.contains("rs-live")) {
      if (h.textContent !== k.textContent) h.textContent = k.textContent;
    } else if (h.outerHTML !== k.outerHTML) h.replaceWith(k);
  });
  for (let i = kids.length; i < have.length; i++) have[i]!.remove();
}

function draw(): void {
  const j = current();
  if (!root || !j) return;
  // The sheet's markup loads with the first set-up opened.
  const sheet = sheetView.loaded?.sheet;
  if (!sheet) return void sheetView.load().then(draw, () => undefined);
  const focused = document.activeElement as HTMLInputElement | null;
  const keep = focused && root.contains(focused) && focused.id ? { id: focused.id, at: focused.selectionStart } : null;
  const termFocus = terminalFocused();
  const hosts = new Set(registry.hosts.map((h) => h.alias));
  patchSheet(
    root,
    sheet(j, {
      projects: projects(),
      defaultHost: registry.default,
      label: labelOf(j.alias),
      now: Date.now(),
      home: appInfo.home,
      aliases: sshAliases.filter((a) => !hosts.has(a)),
      queenRemote: !!registry.queen_remote,
    }),
  );
  placeTerminal(root.querySelector<HTMLElement>("#rs-term-slot"), termFocus);
  if (keep) {
    const el = root.querySelector<HTMLInputElement>(`#${keep.id}`);
    if (el) {
      el.focus();
      if (keep.at !== null) el.setSelectionRange(keep.at, keep.at);
    }
  }
  const running = Object.values(j.jobs).some((x) => x.running);
  if (running && !timer) timer = setInterval(draw, 1000);
  if (!running && timer) {
    clearInterval(timer);
    timer = null;
  }
}

// Takes the host module's last probe of the journey's host as its status.
function followProbe(j: Journey): boolean {
  const p = j.alias ? probes.get(j.alias) : undefined;
  if (!p || p === j.status) return false;
  j.status = p;
  markReady(j);
  return true;
}

function markReady(j: Journey): void {
  if (j.status?.ready && !j.readyAt) {
    j.readyAt = Date.now();
    store();
  }
}

async function readHost(j: Journey): Promise<void> {
  if (!j.alias) return;
  j.checking = true;
  draw();
  const alias = j.alias;
  await Promise.all([
    probeHost(alias, true).then(
      (s) => (j.status = s),
      (e) => (j.status = { reachable: false, error: rawErrorText(e), signed_in: "unknown", ms: 0, ready: false }),
    ),
    commands.setupFacts(alias).then(
      (f) => {
        j.facts = f;
        j.factsError = undefined;
      },
      (e) => (j.factsError = rawErrorText(e)),
    ),
  ]);
  j.checking = false;
  markReady(j);
  draw();
}

async function lookOrigins(j: Journey): Promise<void> {
  for (const p of projects()) if (!(p.root in j.origins)) j.origins[p.root] = await commands.gitOrigin(p.root).catch(() => null);
  j.originsLooked = true;
  // The key block names the git servers: fetched again when they change.
  if (j.gitKey?.ok && j.gitKey.marks["needs_config"] === "yes" && !j.keyBlockWritten && gitServers(j.origins).join(" ") !== j.keyBlockFor)
    void refreshKeyBlock(j);
  draw();
}

// A test asked for while one runs is run once more after it: the running
// one may have started before the key, trust or key block it should see.
const gitTestAgain = new WeakSet<Journey>();

async function gitTest(j: Journey): Promise<void> {
  await lookOrigins(j);
  const urls = distinctOrigins(j.origins);
  if (!j.alias || !urls.length) return;
  if (j.gitTesting) {
    gitTestAgain.add(j);
    return;
  }
  j.gitTesting = true;
  draw();
  try {
    for (const c of await commands.setupGitTest(j.alias, urls)) j.gitChecks[c.url] = c;
  } catch (e) {
    toast(refusalSentence("The Git check did not run", e));
  }
  j.gitTesting = false;
  draw();
  if (gitTestAgain.delete(j)) await gitTest(j);
}

async function refreshKeyBlock(j: Journey): Promise<void> {
  const hosts = gitServers(j.origins);
  j.keyBlockFor = hosts.join(" ");
  try {
    j.keyBlock = await commands.setupGitConfigLines(hosts);
    j.keyBlockError = undefined;
  } catch (e) {
    j.keyBlock = undefined;
    j.keyBlockError = rawErrorText(e);
  }
  draw();
}

// Runs one job of the journey: its view follows the events, its end the answer.
async function runJob(j: Journey, job: string, work: () => Promise<import("./logic").JobResult>): Promise<void> {
  j.jobs[job] = startJob(Date.now());
  draw();
  const view = j.jobs[job]!;
  try {
    view.result = await work();
  } catch (e) {
    view.error = rawErrorText(e);
    view.cancelled = errorCode(e) === "cancelled";
  }
  view.running = false;
  view.ended = Date.now();
  draw();
}

async function installOnHost(j: Journey, what: string): Promise<void> {
  if (!j.alias || j.jobs[what]?.running) return;
  const alias = j.alias;
  await runJob(j, what, () => commands.setupInstall(alias, what, what));
  const result = j.jobs[what]?.result;
  if (what === "git_key") {
    if (result?.ok) {
      j.gitKey = result;
      if (result.marks["needs_config"] === "yes") await refreshKeyBlock(j);
    }
    await gitTest(j);
  } else if (result?.ok && what === "node") {
    await readHost(j);
  } else if (result?.ok) {
    await probeHost(alias, true).then(
      (s) => (j.status = s),
      () => undefined,
    );
    markReady(j);
    draw();
  }
}

async function clone(j: Journey, rootPath: string): Promise<void> {
  const url = j.origins[rootPath];
  // One job per id: "Clone" beside a running "Clone all" starts nothing twice.
  if (!j.alias || !url || j.jobs["clone:" + rootPath]?.running) return;
  const alias = j.alias;
  const dest = guessFolder(rootPath);
  await runJob(j, "clone:" + rootPath, () => commands.setupClone(alias, "clone:" + rootPath, url, dest));
  const r = j.jobs["clone:" + rootPath]?.result;
  if (r?.ok && r.marks["path"]) setProjectFolder(rootPath, alias, r.marks["path"]);
  draw();
}

async function connect(j: Journey): Promise<void> {
  const target = j.input.trim();
  if (!target || j.testing) return;
  j.testing = true;
  j.hostKeys = undefined;
  j.hostKeysError = undefined;
  j.aliasError = undefined;
  draw();
  try {
    j.connect = await commands.setupConnect(target);
  } catch (e) {
    j.connect = { target: null, resolved: null, diagnosis: { kind: "other", say: rawErrorText(e) }, keys: [], agent_keys: 0, ms: 0 };
  }
  j.testing = false;
  const t = j.connect.target;
  if (j.connect.diagnosis.kind === "ok" && t && namesUserOrPort(t)) {
    j.aliasName = (j.connect.resolved?.hostname ?? t.host).split(".")[0] || "host";
    await aliasLines(j);
  }
  draw();
}

function aliasArgs(j: Journey): commands.AliasArgs {
  const c = j.connect!;
  return {
    name: j.aliasName.trim(),
    host: c.resolved?.hostname || c.target?.host || "",
    user: c.target?.user || c.resolved?.user || "",
    port: c.target?.port || 22,
    identity: j.shownKey?.path ?? null,
  };
}

async function aliasLines(j: Journey): Promise<void> {
  try {
    j.aliasLines = await commands.setupAliasLines(aliasArgs(j));
    j.aliasError = undefined;
  } catch (e) {
    j.aliasLines = undefined;
    j.aliasError = rawErrorText(e);
  }
  draw();
}

async function loadRegistry(): Promise<void> {
  const a = await commands.remoteHostsLoad();
  const r = readRegistry(a.registry);
  if (r) registry = r;
  if (Array.isArray(a.aliases)) for (const x of a.aliases) if (typeof x === "string" && !sshAliases.includes(x)) sshAliases.push(x);
}

// The one read of the registry, at start; a change waits for it, so that
// an early one is not saved over the list on disk.
let registryRead: Promise<void> = Promise.resolve();

// Saves a changed copy of the view's registry; the copy becomes the saved
// one only when the save went through.
async function changeRegistry(change: (r: HostRegistry) => HostRegistry): Promise<HostRegistry> {
  await registryRead;
  const saved = readRegistry(await commands.remoteHostsSave(change(registry)));
  if (!saved) throw new Error("The list of computers could not be saved.");
  registry = saved;
  hostsChanged();
  return saved;
}

// Its shared connection is closed first (whatever that gives), then the
// list is saved without it.
// Hosts on their way off the list: no probe opens a connection to them again.
const removing = new Set<string>();

// Removing a computer closes the sessions on it first (the person says
// yes to that): none would attach to it again once it is off the list.
async function removeHost(alias: string): Promise<void> {
  if (!alias) return;
  removing.add(alias);
  try {
    await removeListedHost(alias);
  } finally {
    removing.delete(alias);
  }
}

async function removeListedHost(alias: string): Promise<void> {
  const on = sessionMoves.records().filter((r) => r.host === alias);
  if (on.length) {
    const label = labelOf(alias);
    const n = on.length;
    const names = on.map((r) => `“${r.name}”`).join(", ");
    const chosen = await ask({
      title: `Remove ${label}?`,
      lead: `${n === 1 ? "1 session runs" : `${n} sessions run`} on ${label}: ${names}. Removing the computer closes ${n === 1 ? "it" : "them"} here.`,
      actions: [{ id: "remove", label: n === 1 ? "Remove and close it" : `Remove and close ${n}`, primary: true, danger: true }],
    });
    if (chosen !== "remove") return;
    for (const r of on) sessionLifecycle.close(r.id);
    // Their programs there end, and what is tidied after them there is
    // done, over the connection that goes next (a retire is given 15 s).
    const settled = (id: string) => Promise.race([retiredAfterClose(id), new Promise((res) => setTimeout(res, 15_000))]);
    await Promise.all(on.map((r) => terminalEnded(r.id).then(() => settled(r.id))));
  }
  await commands.remoteDisconnect(alias).catch(() => undefined);
  forgetHost(alias);
  try {
    await changeRegistry((r) => withoutHost(r, alias));
  } catch (e) {
    console.error("remote hosts save", e);
  }
  requestSettingsDraw();
}

async function addHost(j: Journey, alias: string): Promise<void> {
  if (j.adding) return;
  j.adding = true;
  j.addError = undefined;
  draw();
  try {
    const saved = await changeRegistry((r) => withHost(r, alias));
    // The core keeps only hosts whose name SSH can be given safely.
    if (!saved.hosts.some((h) => h.alias === alias))
      j.addError = `${alias} was not added: a computer's name may hold only letters, digits, dots, dashes, underscores and @. Add an alias for it.`;
  } catch (e) {
    j.addError = errorSentence(`${alias} was not added`, e);
  }
  j.adding = false;
  if (j.addError) return draw();
  journeys.delete(j.alias ?? "");
  j.resolvedHost = j.connect?.resolved?.hostname || j.connect?.target?.host || undefined;
  j.alias = alias;
  journeys.set(alias, j);
  shown = alias;
  store();
  j.connect = undefined;
  j.step = "machine";
  void readHost(j);
  void lookOrigins(j);
  requestSettingsDraw();
}

// Copies the shown key with the server's password: ssh-copy-id runs in the
// wizard's terminal, where the person types the password; the login is
// tested again once that terminal session ends.
async function copyKeyWithPassword(j: Journey): Promise<void> {
  const c = j.connect;
  if (!c?.target || !j.shownKey) return;
  const line = copyIdLine(j.shownKey.path, c.target.port ?? c.resolved?.port, c.target.dest);
  await runInTerminal({ cwd: appInfo.home || "~", host: null, command: line }, () => void connect(j));
  draw();
}

// A new journey for the separate user, connecting at once.
async function separateUser(target: string): Promise<void> {
  if (!target) return;
  journeys.delete("");
  openSetup(null, "connect", target);
  const j = journeys.get("");
  if (j) await connect(j);
}

// The journey whose login the poll watches, and each journey's latest login.
let loginPollFor: Journey | null = null;
const loginRuns = new WeakMap<Journey, number>();

function stopLoginPoll(): void {
  if (loginPoll) clearInterval(loginPoll);
  loginPoll = null;
  loginPollFor = null;
}

// While the login runs and the sheet is open, the host is probed every 6 s
// until it reports a sign-in.
function pollLogin(j: Journey, alias: string): void {
  stopLoginPoll();
  loginPollFor = j;
  loginPoll = setInterval(() => {
    if (j.login !== "running" || !root) return stopLoginPoll();
    void probeHost(alias, true).then(
      (s) => {
        j.status = s;
        if (s.signed_in === "signed_in") {
          stopLoginPoll();
          j.login = "ended";
          markReady(j);
        }
        if (j === current()) draw();
      },
      () => undefined,
    );
  }, 6000);
}

// Claude Code's own login in the wizard's terminal on the host, in ~/src.
async function startLogin(j: Journey): Promise<void> {
  if (!j.alias) return;
  const alias = j.alias;
  if (!j.facts) await readHost(j);
  if (j.facts && !j.facts.src) return;
  const run = (loginRuns.get(j) ?? 0) + 1;
  loginRuns.set(j, run);
  j.login = "running";
  pollLogin(j, alias);
  await runInTerminal({ cwd: "~/src", host: alias, login: "claude" }, () => {
    // This run may end because a later login began: that login's state and
    // poll stay.
    if (loginRuns.get(j) !== run) return;
    if (loginPollFor === j) stopLoginPoll();
    j.login = "ended";
    void probeHost(alias, true).then(
      (s) => {
        j.status = s;
        markReady(j);
        if (s.signed_in === "signed_in") toast(`Claude Code is signed in on ${labelOf(alias)}.`);
        if (j === current()) draw();
      },
      () => (j === current() ? draw() : undefined),
    );
  });
  draw();
}

// Ondrel, then Claude Code, each when missing, then the onboarding.
async function installAll(j: Journey): Promise<void> {
  if (!j.status?.ondrel) await installOnHost(j, "ondrel");
  if (!j.status?.claude) await installOnHost(j, "claude");
  const st = j.status;
  if (st?.ondrel && st.claude && !st.governor) await installOnHost(j, "onboard");
}

// The projects step's look-up: origins, then whether the proposed folder is
// already on the host for each project not set up there.
async function lookFolders(j: Journey): Promise<void> {
  await lookOrigins(j);
  if (!j.alias) return;
  const alias = j.alias;
  for (const p of projects()) {
    if ((p.runsOn === alias && p.remoteRoot) || p.root in j.found) continue;
    j.found[p.root] = await commands.remoteIsDir(alias, guessFolder(p.root)).catch(() => null);
  }
  draw();
}

async function cloneAll(j: Journey): Promise<void> {
  for (const p of (await sheetView.load()).cloneable(j, projects())) await clone(j, p.root);
}

async function mapFolder(j: Journey, rootPath: string): Promise<void> {
  if (!j.alias) return;
  const alias = j.alias;
  const name = labelOf(alias);
  let typed = guessFolder(rootPath);
  const id = await ask({
    title: `Folder on ${name}`,
    lines: ["An existing folder of this project inside ~/src on the computer."],
    body: `<label class="rs-field">Folder <input id="rs-map-folder" type="text" value="${esc(typed)}" autofocus spellcheck="false"></label>`,
    actions: [{ id: "use", label: "Use folder", primary: true }],
    check: (_id, dlg) => {
      typed = dlg.querySelector<HTMLInputElement>("#rs-map-folder")?.value ?? typed;
      return true;
    },
  });
  if (id !== "use" || !typed.trim()) return;
  const path = mappedFolder(typed);
  const real = await commands.remoteIsDir(alias, path).catch(() => null);
  if (real) {
    delete j.projErr[rootPath];
    setProjectFolder(rootPath, alias, real);
  } else j.projErr[rootPath] = `${path} is not a folder inside ~/src on ${name}.`;
  draw();
}

function enter(j: Journey, step: StepId): void {
  j.step = step;
  if (step === "projects") void lookFolders(j);
  if (step === "machine" && !j.facts) void readHost(j);
  if (step === "git" && j.originsLooked && !Object.keys(j.gitChecks).length) void gitTest(j);
  if (step === "git" && !j.originsLooked) void lookOrigins(j).then(() => gitTest(j));
  draw();
}

function next(j: Journey): void {
  const i = STEPS.findIndex(([id]) => id === j.step);
  if (i >= 0 && i < STEPS.length - 1) enter(j, STEPS[i + 1]![0]);
}

function close(): void {
  const j = current();
  if (j && Object.values(j.jobs).some((x) => x.running))
    toast("Setup keeps running on the computer. Settings › Remote computers shows it again.");
  root?.remove();
  root = null;
  shown = null;
  releaseFocus?.();
  releaseFocus = null;
  const back = focusBefore;
  focusBefore = null;
  // The page may have drawn its opener again meanwhile: the one now there.
  const opener = back?.isConnected ? back : back?.id ? document.getElementById(back.id) : null;
  opener?.focus();
  stopLoginPoll();
  if (timer) clearInterval(timer);
  timer = null;
}

export function openSetup(alias: string | null, step?: StepId, input?: string): void {
  const key = alias ?? "";
  let j = journeys.get(key);
  if (!j) {
    j = newJourney(alias ?? input ?? "", Date.now(), alias ? stored()[alias] : undefined);
    if (alias) j.alias = alias;
    journeys.set(key, j);
    if (alias) {
      void Promise.all([readHost(j), lookOrigins(j)]).then(() => {
        if (!step && j!.step === "connect") enter(j!, firstOpenStep(j!, projects(), registry.default));
      });
    }
  } else if (!alias && input !== undefined && !j.testing) {
    j.input = input;
    j.connect = undefined;
  } else followProbe(j);
  shown = key;
  if (!root) {
    root = document.createElement("div");
    root.className = "rs-veil";
    root.addEventListener("click", onClick);
    root.addEventListener("input", onInput);
    root.addEventListener("change", onChange);
    root.addEventListener("keydown", onKey);
    document.body.appendChild(root);
    focusBefore = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
    releaseFocus = holdFocus(root, { close, keeps: (t) => !!t.closest(".rs-term") });
  }
  // A step reached by opening the sheet does its entry work as when chosen.
  if (step) enter(j, step);
  if (j.login === "running" && j.alias && !loginPoll) pollLogin(j, j.alias);
  const shownNow = () => {
    draw();
    root?.querySelector<HTMLElement>("[autofocus], .rs-primary:not([disabled])")?.focus();
  };
  if (sheetView.loaded) shownNow();
  else
    sheetView.load().then(shownNow, (e: unknown) => {
      // No sheet to show: the empty veil goes again.
      close();
      toast(errorSentence(`The SSH setup did not load`, e, { keepGeneric: true }), { error: true });
    });
}

function onChange(ev: Event): void {
  const j = current();
  const el = ev.target as HTMLInputElement;
  if (!j?.alias || (el.id !== "rs-default" && el.id !== "rs-queen-remote")) return;
  const alias = j.alias;
  const on = el.checked;
  void changeRegistry((r) => {
    const next = { ...r };
    if (el.id === "rs-default") next.default = on ? alias : "local";
    else next.queen_remote = on;
    return next;
  }).then(
    () => draw(),
    (e) => {
      toast(errorSentence("The change was not saved", e), { error: true });
      draw();
    },
  );
}

function onInput(ev: Event): void {
  const j = current();
  const el = ev.target as HTMLInputElement;
  if (!j) return;
  if (el.id === "rs-target") {
    j.input = el.value;
    const b = root?.querySelector<HTMLButtonElement>('[data-act="connect"]');
    if (b) b.disabled = !!j.testing || !j.input.trim();
  } else if (el.id === "rs-alias") {
    j.aliasName = el.value.trim();
    void aliasLines(j);
  }
}

function onKey(ev: KeyboardEvent): void {
  const j = current();
  if (ev.key === "Enter" && j && (ev.target as HTMLElement).tagName === "INPUT" && !(ev.target as HTMLElement).closest(".rs-term")) {
    ev.preventDefault();
    if ((ev.target as HTMLElement).id === "rs-target") void connect(j);
    else root?.querySelector<HTMLButtonElement>(".rs-primary:not([disabled])")?.click();
  } else if (ev.altKey && j?.alias && (ev.key === "ArrowDown" || ev.key === "ArrowUp")) {
    ev.preventDefault();
    const i = STEPS.findIndex(([id]) => id === j.step) + (ev.key === "ArrowDown" ? 1 : -1);
    if (i >= 0 && i < STEPS.length) enter(j, STEPS[i]![0]);
  }
}

function onClick(ev: MouseEvent): void {
  const target = ev.target as HTMLElement;
  if (target === root) return close();
  const el = target.closest<HTMLElement>("[data-act]");
  const j = current();
  if (!el || !j) return;
  const d = el.dataset;
  switch (d.act) {
    case "close":
      return close();
    case "move-everything":
      if (!j.alias) return;
      close();
      return void openMoveEverything(j.alias);
    case "goto":
      return enter(j, d.step as StepId);
    case "next":
      return next(j);
    case "connect":
      return void connect(j);
    case "retest":
      j.input = j.alias ?? j.input;
      return void connect(j);
    case "scan-host":
      void commands
        .setupScanHost(j.input.trim())
        .then(
          (keys) => (j.hostKeys = keys),
          (e) => (j.hostKeysError = rawErrorText(e)),
        )
        .then(() => draw());
      return;
    case "trust-host":
      void commands.setupTrustHost(j.input.trim(), d.fp ?? "").then(
        () => connect(j),
        (e) => toast(refusalText(e)),
      );
      return;
    case "add-dest":
      if (j.connect?.target) void addHost(j, j.connect.target.dest);
      return;
    case "alias-write":
      void commands.setupAliasWrite(aliasArgs(j)).then(
        (name) => {
          const alias = typeof name === "string" && name ? name : aliasArgs(j).name;
          if (!sshAliases.includes(alias)) sshAliases.push(alias);
          return addHost(j, alias);
        },
        (e) => {
          j.aliasError = rawErrorText(e);
          draw();
        },
      );
      return;
    case "check":
      return void readHost(j);
    case "probe":
      if (j.alias)
        void probeHost(j.alias, true).then(
          (s) => {
            j.status = s;
            markReady(j);
            if (j === current()) draw();
          },
          () => undefined,
        );
      return;
    case "folders":
      if (j.alias)
        void commands.setupFolders(j.alias).then(
          () => {
            j.folderError = undefined;
            return readHost(j);
          },
          (e) => {
            j.folderError = rawErrorText(e);
            draw();
          },
        );
      return;
    case "install":
      return void installOnHost(j, d.what ?? "");
    case "cancel": {
      const job = j.jobs[d.job ?? ""];
      if (job?.running) job.step = "Cancelling…";
      draw();
      return void commands.setupCancel(d.job ?? "").catch(() => undefined);
    }
    case "install-all":
      return void installAll(j);
    case "use-alias":
      j.input = d.alias ?? "";
      return void connect(j);
    case "copy":
      void navigator.clipboard.writeText(d.text ?? "").then(
        () => toast("Copied."),
        () => undefined,
      );
      return;
    case "key-show":
      void commands.setupPublicKey(d.path ?? "").then(
        (k) => {
          j.shownKey = k;
          draw();
        },
        (e) => toast(refusalText(e)),
      );
      return;
    case "key-create":
      void commands.setupCreateKey().then(
        (k) => {
          j.shownKey = k;
          draw();
        },
        (e) => toast(refusalText(e)),
      );
      return;
    case "copy-id":
      return void copyKeyWithPassword(j);
    case "separate-user":
      return void separateUser(d.target ?? "");
    case "login-start":
      return void startLogin(j);
    case "login-stop":
      return endRun();
    case "git-test":
      return void gitTest(j);
    case "git-scan":
      if (j.alias)
        void commands.setupGitScan(j.alias, d.url ?? "").then(
          (keys) => {
            j.gitScans[d.url ?? ""] = keys;
            draw();
          },
          (e) => toast(refusalText(e)),
        );
      return;
    case "git-trust":
      if (j.alias)
        void commands.setupGitTrust(j.alias, d.url ?? "", d.fp ?? "").then(
          () => gitTest(j),
          (e) => toast(refusalText(e)),
        );
      return;
    case "key-block":
      if (j.alias)
        void commands.setupGitConfigWrite(j.alias, gitServers(j.origins)).then(
          () => {
            j.keyBlockWritten = true;
            return gitTest(j);
          },
          (e) => {
            j.keyBlockError = rawErrorText(e);
            draw();
          },
        );
      return;
    case "key-page":
      void commands.setupKeyPage(d.url ?? "", d.kind ?? "user").catch((e) => toast(refusalText(e)));
      return;
    case "clone":
      return void clone(j, d.root ?? "");
    case "clone-all":
      return void cloneAll(j);
    case "use-folder":
      if (j.alias && d.root && d.path) setProjectFolder(d.root, j.alias, d.path);
      return draw();
    case "map":
      return void mapFolder(j, d.root ?? "");
  }
}

// ------------------------------------------------------------------ Remote computers card

function loadSuggestions(): void {
  if (suggestions || suggestionsLoading) return;
  requestSettingsDraw();
  suggestionsLoading = commands
    .machineSuggestions()
    .then(
      (s) => {
        suggestions = s;
      },
      () => undefined,
    )
    .finally(() => {
      suggestionsLoading = null;
      requestSettingsDraw();
      drawGetStarted();
    });
}

// ------------------------------------------------------------------ Get started

// Below the new-session form: this computer and the computers worth adding.
function mountGetStarted(view: HTMLElement): void {
  const steps = view.querySelector("#compose-steps");
  if (!steps || view.querySelector("#rs-gs-box")) return;
  steps.insertAdjacentHTML("afterend", `<div id="rs-gs-box"></div>`);
  const box = view.querySelector<HTMLElement>("#rs-gs-box")!;
  box.addEventListener("click", (ev) => {
    const t = (ev.target as Element).closest<HTMLElement>("[data-act]");
    const target = t?.dataset.target ?? "";
    if (t?.dataset.act === "gs-add") openSetup(null, undefined, target);
    else if (t?.dataset.act === "gs-host")
      openSetup(registry.hosts.find((h) => h.alias.toLowerCase() === target.toLowerCase())?.alias ?? target);
  });
  loadSuggestions();
  // A call that failed is asked again when the tools are checked next.
  onAgentsChange(loadSuggestions);
  drawGetStarted();
}

function drawGetStarted(): void {
  const box = document.getElementById("rs-gs-box");
  if (!box) return;
  const list = suggestions
    ? suggestionList(
        suggestions,
        registry.hosts.map((h) => h.alias),
      )
    : null;
  const html = getStartedSection(list, suggestions, computerName(drawGetStarted) || null);
  if (box.dataset.drawn === html) return;
  // The group stays open or folded as the person left it.
  const open = box.querySelector("details")?.open ?? false;
  box.innerHTML = html;
  box.dataset.drawn = html;
  const details = box.querySelector("details");
  if (details) details.open = open;
}

const computersCard = new ComputersCard({
  read: () => commands.cloudComputers(),
  write: (a) => commands.cloudComputerWrite(a),
  confirm: async (o) => {
    const field =
      o.name !== undefined
        ? `<label class="rs-field">Name <input id="rs-computer-name" type="text" value="${esc(o.name)}" maxlength="31" autocomplete="off" spellcheck="false" class="rs-mono" autofocus></label>` +
          `<div class="rs-hint">Use 1 to 31 lowercase letters, digits or hyphens, starting with a letter or digit.</div>`
        : "";
    let name = o.name ?? "";
    const id = await ask({
      title: o.title,
      lines: o.lines,
      body: field,
      actions: [{ id: "yes", label: o.action, primary: true, danger: o.danger, icon: o.icon }],
      check: (_id, dlg) => {
        name = dlg.querySelector<HTMLInputElement>("#rs-computer-name")?.value ?? name;
        return true;
      },
    });
    if (id !== "yes") return false;
    return o.name !== undefined ? { name } : true;
  },
  topUp: openTopUp,
  choosePlan: openBilling,
  // The cloud status does not tell a trial.
  trial: () => false,
  scope: () => planScope(tasksStore.computer.status?.plan),
  rerender: () => {
    if (nav.view === "settings") requestSettingsDraw();
  },
  epoch: () => accountEpoch(),
  requestId: () => newRequestId(),
});

export function loadComputers(): Promise<void> {
  return computersCard.refresh(false);
}

function hostsCard(): string {
  const list = suggestions
    ? suggestionList(
        suggestions,
        registry.hosts.map((h) => h.alias),
      )
    : null;
  // The default host: the registry's default when it is a registered host,
  // else the first host.
  const homeAlias = menuHost(registry.hosts, registry.default);
  const home = homeAlias ? registry.hosts.find((h) => h.alias === homeAlias) : undefined;
  let everything = "";
  if (home) {
    const m = moveEverythingState(home.alias);
    everything =
      `<h4>Move everything to ${esc(home.label || home.alias)}</h4><p>${esc(moveEverythingText(m.count))}</p>` +
      `<button type="button" class="rs-btn" data-act="move-everything-card" data-host="${esc(home.alias)}"${!m.open && !m.count ? " disabled" : ""}>${m.open ? "Show move" : "Move everything…"}</button>`;
  }
  const hosts = hostsMarkup({
    registry,
    probe: (alias) => probes.get(alias),
    probing: hostProbing,
    folderDraft,
  });
  return (
    `<section class="rs-card" id="rs-hosts-card"><h3>Remote computers (SSH)</h3>${hosts}${everything}` +
    `<button type="button" class="rs-btn rs-primary" id="rs-add-computer">Add computer</button>` +
    suggestionsSection(list, suggestions, !!suggestionsLoading) +
    computersCard.html() +
    hostsParts.map((part) => part.body()).join("") +
    `</section>`
  );
}

// The folder being typed for this computer's pool, kept across redraws.
let folderDraft = "";
let folderFocused = false;

// Every host not probed yet is probed when the card is drawn.
function probeUnchecked(): void {
  for (const h of registry.hosts)
    if (!probes.has(h.alias) && !hostProbing(h.alias) && !removing.has(h.alias)) void probeHost(h.alias, false);
}

// A change of the card: saved whole, the card drawn again from the answer.
function saveCard(change: (r: HostRegistry) => HostRegistry): void {
  void changeRegistry(change).then(
    () => requestSettingsDraw(),
    (e: unknown) => {
      console.error("remote hosts save", e);
      requestSettingsDraw();
    },
  );
}

function addPoolFolder(): void {
  const field = document.getElementById("rs-pool-folder") as HTMLInputElement | null;
  const typed = field?.value ?? folderDraft;
  const pool = poolOf(registry);
  const f = poolFolderEntry(typed, pool.folders);
  if (!f) return;
  folderDraft = "";
  saveCard((r) => withPool(r, { folders: [...poolOf(r).folders, f] }));
}

function hostsChange(ev: Event): boolean {
  const el = (ev.target as Element).closest<HTMLElement>(".ui-select");
  if (!el?.closest("#rs-hosts-card")) return false;
  const value = String((ev as CustomEvent<string>).detail ?? "");
  if (el.id === "rs-default-place") saveCard((r) => ({ ...r, default: value }));
  else if (el.id === "rs-pool-slots") saveCard((r) => withPool(r, { slots: Number(value) }));
  else if (el.id.startsWith("rs-no-proxy-")) {
    const alias = el.id.slice("rs-no-proxy-".length);
    saveCard((r) => ({
      ...r,
      hosts: r.hosts.map((h) => {
        if (h.alias !== alias) return h;
        const { no_proxy: _, ...rest } = h;
        return value === "refuse" ? { ...rest, no_proxy: "refuse" as const } : rest;
      }),
    }));
  } else return false;
  return true;
}

// Claude Code's own sign-in in a terminal session of its own on the host,
// in ~/src; when it ends, the host is probed again for its new sign-in.
const signInTerminals = new Map<string, string>(); // terminal id → host
function signInOnHost(alias: string): void {
  if (!alias) return;
  const id = crypto.randomUUID();
  signInTerminals.set(id, alias);
  const label = labelOf(alias);
  navigate("session");
  openTerminal({
    id,
    name: `Sign in · Claude on ${label}`,
    folder: "~/src",
    where: label,
    starter: (size) => spawnSession({ id, kind: "shell", cwd: "~/src", host: alias, login: "claude", resume: false, ...size }),
  });
}

// The card's own buttons and switches; true when it took the click.
function hostsClick(t: HTMLElement): boolean {
  const check = t.closest<HTMLButtonElement>("[data-host-check]");
  if (check) {
    void probeHost(check.dataset.hostCheck ?? "", true);
    return true;
  }
  const signIn = t.closest<HTMLElement>("[data-host-signin]");
  if (signIn) {
    signInOnHost(signIn.dataset.hostSignin ?? "");
    return true;
  }
  const makeDefault = t.closest<HTMLElement>("[data-host-default]");
  if (makeDefault) {
    const alias = makeDefault.dataset.hostDefault ?? "";
    saveCard((r) => ({ ...r, default: alias }));
    return true;
  }
  const sw = t.closest<HTMLElement>("#rs-queen-remote-switch, #rs-pool-on");
  if (sw) {
    const on = sw.getAttribute("aria-checked") !== "true";
    if (sw.id === "rs-pool-on") saveCard((r) => withPool(r, { on }));
    else saveCard((r) => ({ ...r, queen_remote: on }));
    return true;
  }
  const gone = t.closest<HTMLElement>("[data-pool-remove]");
  if (gone) {
    const f = gone.dataset.poolRemove ?? "";
    saveCard((r) => withPool(r, { folders: poolOf(r).folders.filter((x) => x !== f) }));
    return true;
  }
  if (t.closest("#rs-pool-add")) {
    addPoolFolder();
    return true;
  }
  return false;
}

// The pool's folder field: its text survives the card's redraws.
function wireHostsCard(page: HTMLElement): void {
  const field = page.querySelector<HTMLInputElement>("#rs-pool-folder");
  if (!field || field.dataset.wired) return;
  field.dataset.wired = "1";
  field.addEventListener("input", () => (folderDraft = field.value));
  field.addEventListener("focus", () => (folderFocused = true));
  field.addEventListener("blur", () => {
    if (field.isConnected) folderFocused = false;
  });
  field.addEventListener("keydown", (ev) => {
    if (ev.key !== "Enter") return;
    ev.preventDefault();
    addPoolFolder();
  });
  if (folderFocused && (document.activeElement === document.body || !document.activeElement)) {
    field.focus();
    field.setSelectionRange(field.value.length, field.value.length);
  }
}

let cardShown = false;

// Sections other features add after the cloud computers, with their clicks
// and the work they do each time the tab is opened.
export interface HostsPart {
  body: () => string;
  click?: (ev: MouseEvent) => boolean;
  opened?: () => void;
}
const hostsParts: HostsPart[] = [];
export function addHostsPart(part: HostsPart): void {
  hostsParts.push(part);
}
// The last answer of the team's cloud computers, none before the first read.
export function cloudComputersAnswer(): ComputersAnswer | null {
  return computersCard.read();
}

export function install(): void {
  void listen("remote-setup", (p) => {
    for (const j of journeys.values()) {
      // Events and the command's answer come by separate roads: a line that
      // arrives after the answer still belongs to the job's output.
      const job = j.jobs[p.job];
      if (!job) continue;
      applySetupEvent(job, p);
      if (j === current()) draw();
    }
  }).catch(() => undefined);
  // The default computer is probed at start, so that starts there know it.
  registryRead = loadRegistry().catch(() => undefined);
  void registryRead.then(() => {
    if (registry.default && registry.default !== "local") void probeHost(registry.default, false);
    if (nav.view === "settings") requestSettingsDraw();
  });
  onTerminalEnded((end) => {
    const alias = signInTerminals.get(end.id);
    if (alias && !removing.has(alias)) void probeHost(alias, true);
  });
  onTerminalClosed((id) => signInTerminals.delete(id));
  // Settings draws again when opened; while it shows, each probe redraws it.
  onHostProbed((alias) => {
    if (nav.view === "settings" && document.getElementById("rs-hosts-card")) requestSettingsDraw();
    // A host's set-up shows the host module's last probe, whoever asked it.
    const j = journeys.get(alias);
    if (j && followProbe(j) && j === current()) draw();
  });
  registerView("compose", mountGetStarted);
  onAccountChange(() => computersCard.reset());
  setInterval(() => computersCard.tick(), 5000);
  if (!settingsTab("hosts"))
    registerSettingsTab({
      id: "hosts",
      body: () => hostsCard(),
      wire: (page) => {
        wireHostsCard(page);
        computersCard.wire();
        if (page.querySelector("#rs-hosts-card") && nav.view === "settings") probeUnchecked();
      },
      change: hostsChange,
      opened: () => {
        for (const part of hostsParts) part.opened?.();
        if (!cardShown) {
          cardShown = true;
          loadSuggestions();
          void loadComputers();
        }
      },
      click: (ev) => {
        if (hostsParts.some((part) => part.click?.(ev) ?? false)) return true;
        const t = ev.target as HTMLElement;
        if (t.closest("#rs-hosts-card") && hostsClick(t)) return true;
        if (t.closest("#rs-add-computer")) {
          openSetup(null);
          return true;
        }
        const gone = t.closest<HTMLButtonElement>("[data-host-remove]");
        if (gone) {
          gone.disabled = true;
          // Usable again when the person kept it.
          void removeHost(gone.dataset.hostRemove ?? "").finally(() => (gone.disabled = false));
          return true;
        }
        const host = t.closest<HTMLElement>("[data-host-setup]");
        if (host) {
          openSetup(host.dataset.hostSetup ?? null);
          return true;
        }
        const everything = t.closest<HTMLElement>('[data-act="move-everything-card"]');
        if (everything) {
          if (moveEverythingState(everything.dataset.host ?? "").open) showMove();
          else void openMoveEverything(everything.dataset.host ?? "");
          return true;
        }
        const add = t.closest<HTMLElement>('[data-act="suggest-add"]');
        if (add) {
          openSetup(null, undefined, add.dataset.target ?? "");
          return true;
        }
        if (computersCard.click(t)) return true;
        return false;
      },
    });
}
