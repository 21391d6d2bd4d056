// The health view in the Ondrel tab of Settings: four cards about the
// companion tool on this computer (its doctor's health, local service and
// proxy; updates and pins; integrations; security and usage data), their
// confirmations, the switches run at once and the repairs run in a shell.
import "./view.css";

import { CommandCache } from "../../core/cache";
import { esc } from "../../core/escape";
import { errorSentence, errorText, rawErrorText } from "../../core/errors";
import { button, details, input, settingRow, settingsCard, settingValue } from "../../ui/components";
import * as commands from "./commands";
import {
  adviceShowable,
  ageText,
  attentionPill,
  type Confirmation,
  confirmationFor,
  fixActionOf,
  type HealthReport,
  healthCounts,
  inGlossary,
  integrationRow,
  isTriple,
  type Posture,
  QUIET_CONFIRMED,
  securityText,
  serviceText,
  type ServiceStatus,
  sortedIntegrations,
  statusDoc,
  statusWhy,
  UNSUPPORTED,
  type UpdateState,
  usageShared,
  versionLabel,
} from "./logic";

// ------------------------------------------------------------------ caches and view state

const MIN = 60_000;
const SERVICES_TTL = 15_000;
let servicesAskedAt = -Infinity; // when qv_services was last called
function askServices(): Promise<ServiceStatus> {
  servicesAskedAt = Date.now();
  return commands.qvServices();
}
export const caches = {
  health: new CommandCache<HealthReport>((force) => commands.qvHealth(force), MIN, Date.now, rawErrorText),
  services: new CommandCache<ServiceStatus>(askServices, SERVICES_TTL, Date.now, rawErrorText),
  versions: new CommandCache<UpdateState>(() => commands.qvVersions(), MIN, Date.now, rawErrorText),
  posture: new CommandCache<Posture>(() => commands.qvPosture(), MIN, Date.now, rawErrorText),
};

// What the page gives the view: its re-render, a toast, and the start of a
// repair session; `extraStale` marks the other caches the page shows.
export interface ViewHooks {
  rerender: () => void;
  toast: (text: string) => void;
  runAction: (action: string, title: string) => void;
  extraStale?: () => void;
}

const state = {
  inFlight: new Set<string>(),
  open: null as string | null,
  updateOpen: false,
  updateText: "",
  target: null as string | null,
  pinOpen: false,
  pinText: "",
  launched: new Map<string, number>(), // fix action -> launch time
  running: new Map<string, string>(), // session id -> fix action
};
let hooks: ViewHooks = { rerender: () => undefined, toast: () => undefined, runAction: () => undefined };

// The view's periodic tick: the service row is asked again once 15 s have
// passed since it was last asked (by a render, a forced call or a tick), at
// the tick or, when that call is more recent, as soon as its 15 s are up.
let servicesCatchUp: ReturnType<typeof setTimeout> | undefined;
export function servicesTick(shown: () => boolean = () => true): void {
  clearTimeout(servicesCatchUp);
  servicesCatchUp = undefined;
  const left = servicesAskedAt + SERVICES_TTL - Date.now();
  if (left > 0) {
    servicesCatchUp = setTimeout(() => {
      servicesCatchUp = undefined;
      if (shown()) servicesTick(shown);
    }, left);
    return;
  }
  caches.services.stale();
  hooks.rerender();
}

export function setHooks(h: ViewHooks): void {
  hooks = h;
}

// ------------------------------------------------------------------ controls

const pill = (text: string, tone: "dim" | "live" | "warn") =>
  settingValue({ text, dim: tone === "dim", dot: tone === "dim" ? undefined : tone === "live" ? "done" : "warn" });
// Busy buttons are disabled too, unless `clickable` (a click while busy asks again).
const btn = (
  text: string,
  value: string,
  o: { variant?: "primary" | "quiet"; disabled?: boolean; busy?: boolean; clickable?: boolean; title?: string } = {},
) =>
  button({
    label: text,
    size: "sm",
    variant: o.variant,
    disabled: o.disabled || (o.busy && !o.clickable),
    loading: o.busy,
    title: o.title,
    data: { ie: value },
  });
const quietBtn = (text: string, action: string) => btn(text, `quiet:${action}`, { busy: state.inFlight.has(action) });
// A quiet-styled button that asks first; busy while its quiet action runs.
const askQuiet = (text: string, action: string) => btn(text, `ask:${action}`, { variant: "quiet", busy: state.inFlight.has(action) });
const controls = (...parts: string[]) => `<span class="hv-c">${parts.join("")}</span>`;

function installedLabel(): string | null {
  return (
    versionLabel(caches.versions.v?.current) ?? versionLabel(caches.health.v?.version) ?? versionLabel(caches.services.v?.service.version)
  );
}

function confirmation(action: string): Confirmation | null {
  const v = caches.versions.v;
  return confirmationFor(action, {
    installed: versionLabel(v?.current) ?? versionLabel(caches.health.v?.version),
    autostart: caches.services.v?.service.autostart ?? null,
    target: state.target,
    kept: v?.kept ?? null,
    pinned: (v?.state === "ok" ? v.pinned : null) ?? v?.pinned_here ?? null,
  });
}

function confirmCard(action: string): string {
  if (state.open !== action) return "";
  const c = confirmation(action);
  if (!c) return "";
  return settingRow({
    id: `hv-confirm-${action}`,
    child: true,
    title: c.title,
    sub: esc(c.text),
    subMarkup: true,
    control: controls(
      btn("Cancel", "cancel"),
      c.alt ? btn(c.alt.go, `alt:${action}`) : "",
      btn(c.go, `go:${action}`, { variant: "primary" }),
    ),
  });
}

// ------------------------------------------------------------------ cards

function healthRows(): string[] {
  const h = caches.health;
  const again = btn(h.busy ? "Checking…" : "Check again", "health-again", { busy: h.busy, clickable: true });
  if (!h.v) {
    if (h.err !== undefined)
      return [settingRow({ id: "hv-health", title: "Health", sub: esc(h.err), subMarkup: true, control: controls(again) })];
    return [
      settingRow({
        id: "hv-health",
        title: "Health",
        sub: "Ondrel checks this computer with its own doctor. That takes about a minute.",
        control: controls(pill("Checking…", "dim")),
      }),
    ];
  }
  const d = h.v.doctor;
  if (!d)
    return [
      settingRow({
        id: "hv-health",
        title: "Health",
        sub: esc(h.v.doctor_error ?? "Ondrel gave no answer."),
        subMarkup: true,
        control: controls(again),
      }),
    ];
  const c = healthCounts(d);
  const sub = `${c.passed} of ${c.total} checks pass. Checked ${ageText(h.v.checked_at, Date.now())}, by ondrel doctor.`;
  const ctl = c.attention
    ? controls(pill(attentionPill(c.attention), "warn"), again, btn("Fix…", "ask:doctor-fix"))
    : controls(pill("Healthy", "live"), again);
  const rows = [settingRow({ id: "hv-health", title: "Health", sub, control: ctl }), confirmCard("doctor-fix")];
  let proxyCardShown = false;
  for (const f of d.attention.slice(0, 8)) {
    if (f.advice && adviceShowable(f.advice)) {
      rows.push(settingRow({ title: f.advice.title, child: true, sub: esc(f.advice.detail), subMarkup: true }));
      for (const a of f.advice.actions) {
        const fix = fixActionOf(a.commands);
        const cmds = a.commands.join("\n");
        const body = cmds.trim() ? details({ summary: a.commands.length === 1 ? "Command" : "Commands", text: cmds }) : undefined;
        rows.push(
          fix
            ? settingRow({
                title: "",
                child: true,
                sub: esc(a.changes),
                subMarkup: true,
                body,
                control: controls(btn(`${a.label}…`, `ask:${fix}`)),
              })
            : settingRow({ title: a.label, child: true, sub: esc(a.changes), subMarkup: true, body }),
        );
        if (fix === "proxy-disable" && !proxyCardShown) {
          proxyCardShown = true;
          rows.push(confirmCard("proxy-disable"));
        }
      }
    } else {
      const plain = errorText(f.detail);
      const detail =
        !f.detail.trim() || plain === "Something unexpected went wrong." || inGlossary(f.detail)
          ? "Run ondrel doctor in a terminal for the details."
          : plain;
      rows.push(settingRow({ title: f.name, child: true, sub: esc(detail), subMarkup: true }));
    }
  }
  return rows;
}

function serviceRows(): string[] {
  const s = caches.services;
  if (!s.v)
    return [
      settingRow({
        id: "hv-service",
        title: "Local service",
        sub: esc(s.err ?? "Asking Ondrel on this computer."),
        subMarkup: true,
        control: controls(pill("…", "dim")),
      }),
    ];
  const svc = s.v.service;
  const suffix = versionLabel(svc.version) ? ` · ${versionLabel(svc.version)}` : "";
  let ctl: string;
  if (svc.listening && svc.stopped_by_you)
    ctl = controls(
      pill(`Running${suffix}`, "live"),
      svc.autostart === false ? askQuiet("Stop…", "service-stop") : askQuiet("Stop and turn off autostart…", "service-disable"),
    );
  else if (svc.listening) ctl = controls(pill(`Running${suffix}`, "live"), askQuiet("Stop…", "service-stop"));
  else
    ctl = controls(
      pill("Stopped", "dim"),
      quietBtn("Start", "service-start"),
      svc.autostart === false ? btn("Turn on autostart…", "ask:service-enable") : "",
    );
  const p = s.v.proxy;
  return [
    settingRow({ id: "hv-service", title: "Local service", sub: serviceText(svc), subMarkup: true, control: ctl }),
    confirmCard("service-stop"),
    confirmCard("service-disable"),
    confirmCard("service-enable"),
    p.up
      ? settingRow({
          id: "hv-proxy",
          title: "Proxy",
          sub: `Measures model cost per session, on 127.0.0.1:${esc(p.port)}.`,
          subMarkup: true,
          control: controls(pill("Running", "live"), askQuiet("Stop…", "proxy-stop")),
        })
      : settingRow({
          id: "hv-proxy",
          title: "Proxy",
          sub: "Not running. Model cost per session is measured only while it runs.",
          control: controls(pill("Stopped", "dim"), quietBtn("Start", "proxy-start")),
        }),
    confirmCard("proxy-stop"),
  ];
}

// The pin entry shows what the person typed, else the installed version.
const pinEntry = (): string => state.pinText || (installedLabel() ?? "");
// The pin entry on the page, as the last wiring found it.
let pinField: { value: string } | null = null;

function versionInput(id: string, value: string): string {
  return input({ id, value, placeholder: "3.12.2", mono: true, size: "sm", label: "Version" });
}

function updateRows(): string[] {
  const c = caches.versions;
  const v = c.v;
  const ok = v?.state === "ok";
  const installed = installedLabel();
  let sub = installed ? `${installed} on this computer.` : "";
  if (v && ok && v.auto_update != null)
    sub += ` ${v.auto_update ? "Automatic updates on." : `Automatic updates off${v.notify_only ? "; Ondrel tells you about a new version" : ""}.`}`;
  if (v && !ok) sub += ` ${UNSUPPORTED}`;
  const rows = [
    settingRow({
      id: "hv-version",
      title: "Ondrel version",
      sub: esc(sub.trim()),
      subMarkup: true,
      control: controls(v ? "" : pill(c.err !== undefined ? "Unknown" : "Checking…", "dim"), btn("Update…", "update-pick")),
    }),
  ];
  if (state.updateOpen)
    rows.push(
      settingRow({
        title: "Version",
        child: true,
        sub: `Installed on this computer: <b>${esc(installed ?? "unknown")}</b>. Write the version you want.`,
        subMarkup: true,
        control: controls(
          versionInput("ie-upd", state.updateText),
          btn("Cancel", "cancel"),
          btn("Continue", "update-next", { variant: "primary" }),
        ),
      }),
    );
  if (state.target) rows.push(confirmCard("update-to"));
  const pinText = ok
    ? v!.pinned
      ? `Pinned to ${v!.pinned}.`
      : "Not pinned."
    : v?.pinned_here
      ? `Last pinned from here: ${v.pinned_here}.`
      : "";
  const keptText = ok ? (v!.kept ? `Kept for a roll back: ${v!.kept}.` : "No copy is kept for a roll back.") : "";
  rows.push(
    settingRow({
      id: "hv-pin",
      title: "Pin or roll back",
      sub: esc(`Keep one version, or go back to the copy kept at the last update. ${pinText} ${keptText}`.trim()),
      subMarkup: true,
      control: controls(
        btn("Pin…", "pin"),
        btn("Unpin…", "ask:update-unpin", { disabled: ok && v!.pinned == null }),
        btn("Roll back…", "ask:update-rollback", { disabled: ok && v!.kept == null }),
      ),
    }),
  );
  if (state.pinOpen)
    rows.push(
      settingRow({
        title: "Version",
        child: true,
        sub: `Keep Ondrel at this version on this computer (Ondrel installs it if needed). Installed: <b>${esc(installed ?? "unknown")}</b>.`,
        subMarkup: true,
        control: controls(versionInput("ie-pin", pinEntry()), btn("Cancel", "cancel"), btn("Pin", "pin-go", { variant: "primary" })),
      }),
    );
  rows.push(confirmCard("update-unpin"), confirmCard("update-rollback"));
  return rows;
}

function integrationRows(): string[] {
  const h = caches.health;
  if (!h.v)
    return [
      settingRow({
        title: "Agents",
        sub: "Asked with Ondrel's health check.",
        control: controls(pill(h.err !== undefined ? "Unknown" : "Checking…", "dim")),
      }),
    ];
  const list = h.v.integrations;
  if (!list)
    return [settingRow({ title: "Agents", sub: esc(h.v.integrations_error ?? "Ondrel gave no integrations document."), subMarkup: true })];
  if (!list.length)
    return [settingRow({ title: "No agents found", sub: "Ondrel found no agent or editor it integrates with on this computer." })];
  const setUp = button({ label: "Set up…", size: "sm", data: { ie: "ask:setup-fix" } }).replace(
    "<button",
    '<button aria-label="Set up all agents…"',
  );
  const rows = sortedIntegrations(list).map((i) => {
    const r = integrationRow(i);
    return settingRow({
      title: i.name,
      sub: esc(r.sub),
      subMarkup: true,
      control: controls(pill(r.pill, r.live ? "live" : "dim"), r.setUp ? setUp : ""),
    });
  });
  rows.push(confirmCard("setup-fix"));
  return rows;
}

function securityRows(): string[] {
  const p = caches.posture;
  const sec = p.v?.security;
  let secRow: string;
  if (!p.v)
    secRow = settingRow({
      title: "Security",
      sub: "Path jail, shell gating and redaction on this computer.",
      control: controls(pill(p.err !== undefined ? "Unknown" : "Checking…", "dim")),
    });
  else if (sec!.state === "ok") {
    const doc = statusDoc(sec) ?? {};
    secRow = settingRow({
      title: "Security",
      sub: securityText(doc),
      subMarkup: true,
      control: doc.level != null ? controls(pill(String(doc.level), "dim")) : "",
    });
  } else if (sec!.state === "unsupported") secRow = settingRow({ title: "Security", sub: UNSUPPORTED });
  else
    secRow = settingRow({
      title: "Security",
      sub: esc(statusWhy(sec) ?? "Ondrel gave no security document."),
      subMarkup: true,
      control: controls(pill("Unknown", "dim")),
    });

  const doc = statusDoc(sec) ?? {};
  const detection = doc.secrets_detection;
  const secretsRow = settingRow({
    id: "hv-secrets",
    title: "Secrets detection",
    sub: `Masks API keys and .env values before an agent sees them.${doc.secrets_protected === false ? " Off on this computer." : ""}`,
    control: controls(
      detection === true ? pill("On", "live") : detection === false ? pill("Off", "dim") : "",
      detection !== false ? btn("Turn off…", "ask:secrets-off") : "",
      detection !== true ? quietBtn("Turn on", "secrets-on") : "",
    ),
  });

  const tel = p.v?.telemetry;
  const shared = usageShared(tel);
  const blocked = statusDoc(tel)?.blocked_by;
  let usageSub = "Anonymous counts Ondrel may send to improve it; never content, paths or prompts.";
  if (blocked != null) usageSub += ` Held back by ${esc(blocked)}.`;
  if (shared === null && tel?.state === "unsupported") usageSub += ` ${UNSUPPORTED}`;
  let usagePill = "";
  if (shared !== null) usagePill = shared ? pill("Shared", "live") : pill("Not shared", "dim");
  else if (p.v) usagePill = tel?.state === "unsupported" ? "" : pill("Unknown", "dim");
  else usagePill = pill(p.err !== undefined ? "Unknown" : "Checking…", "dim");
  const usageButtons =
    blocked != null
      ? ""
      : (shared !== true ? quietBtn("Share", "telemetry-on") : "") + (shared !== false ? quietBtn("Don’t share", "telemetry-off") : "");
  return [
    secRow,
    secretsRow,
    confirmCard("secrets-off"),
    settingRow({ id: "hv-usage", title: "Usage data", sub: usageSub, subMarkup: true, control: controls(usagePill, usageButtons) }),
  ];
}

// The four cards, the page's Connection row at the end of the first; asks
// each cache for fresh data when `ask` is set.
export function healthCards(ask: boolean, connection = ""): string {
  if (ask) for (const c of Object.values(caches)) c.want(hooks.rerender);
  return (
    `<div class="hv" id="hv">` +
    settingsCard({ title: "On this computer", rows: [...healthRows(), ...serviceRows(), connection] }) +
    settingsCard({ title: "Ondrel updates", rows: updateRows() }) +
    settingsCard({ title: "Integrations", rows: integrationRows() }) +
    settingsCard({ title: "Security & usage data", rows: securityRows() }) +
    `</div>`
  );
}

// ------------------------------------------------------------------ actions

function closeAll(): void {
  state.open = null;
  state.updateOpen = false;
  state.pinOpen = false;
}

async function runQuiet(action: string): Promise<void> {
  if (state.inFlight.has(action)) return;
  state.inFlight.add(action);
  hooks.rerender();
  try {
    await commands.qvQuietAction(action);
  } catch (e) {
    hooks.toast(errorSentence("Ondrel did not do it", e));
  }
  state.inFlight.delete(action);
  caches.services.want(hooks.rerender, true);
  caches.posture.want(hooks.rerender, true);
  hooks.rerender();
}

const FIX_PENDING_MS = 15_000;

function launchFix(action: string, title: string): void {
  const at = state.launched.get(action);
  if ((at !== undefined && Date.now() - at < FIX_PENDING_MS) || [...state.running.values()].includes(action)) {
    hooks.toast(`Ondrel · ${title} is already running in the sidebar.`);
    return;
  }
  const now = Date.now();
  state.launched.set(action, now);
  setTimeout(() => {
    if (state.launched.get(action) === now) state.launched.delete(action);
  }, FIX_PENDING_MS);
  hooks.runAction(action, title);
}

// The session layer tells the view when an action's terminal started and ended.
export function actionStarted(id: string, action: string): void {
  state.running.set(id, action);
  state.launched.delete(action);
}

export function actionEnded(id: string): void {
  if (!state.running.delete(id)) return;
  void commands
    .qvInstanceChanged()
    .catch(() => undefined)
    .then(() => {
      for (const c of Object.values(caches)) c.stale();
      hooks.extraStale?.();
      hooks.rerender();
    });
}

// Runs a confirmation; true when a quiet action took over the re-render.
function go(key: string, alt: boolean): boolean {
  const c = confirmation(key);
  closeAll();
  state.target = null;
  if (!c) return false;
  const action = alt && c.alt ? c.alt.action : c.action;
  if (QUIET_CONFIRMED.has(action)) {
    // A quiet action not yet running draws the closed card as it starts.
    const drawn = !state.inFlight.has(action);
    void runQuiet(action);
    return drawn;
  }
  launchFix(action, c.title);
  return false;
}

// Handles a click on an element of the view; true when it was one.
export function handleClick(target: Element): boolean {
  const el = target.closest<HTMLElement>("[data-ie]");
  if (!el || !el.closest("#hv")) return false;
  const v = el.dataset.ie!;
  if (v === "cancel") {
    closeAll();
    state.target = null;
  } else if (v.startsWith("ask:")) {
    const action = v.slice(4);
    closeAll();
    state.open = action;
    if (action === "update-unpin" || action === "update-rollback") caches.versions.want(hooks.rerender, true);
  } else if (v.startsWith("go:") || v.startsWith("alt:")) {
    if (go(v.slice(v.indexOf(":") + 1), v.startsWith("alt:"))) return true;
  } else if (v.startsWith("quiet:")) {
    void runQuiet(v.slice(6));
    return true;
  } else if (v === "health-again") {
    caches.health.want(hooks.rerender, true);
    caches.services.want(hooks.rerender, true);
    caches.versions.want(hooks.rerender, true);
    caches.posture.want(hooks.rerender, true);
  } else if (v === "pin") {
    closeAll();
    state.pinOpen = true;
  } else if (v === "update-pick") {
    closeAll();
    state.updateOpen = true;
  } else if (v === "update-next") {
    const want = state.updateText.trim();
    const installed = caches.versions.v?.current ?? caches.health.v?.version ?? null;
    if (!isTriple(want)) return (hooks.toast("Write the version as x.y.z, e.g. 3.12.2."), true);
    if (want === installed) return (hooks.toast(`Ondrel ${want} is installed already.`), true);
    closeAll();
    state.updateText = "";
    state.target = want;
    state.open = "update-to";
  } else if (v === "pin-go") {
    // What the entry holds now: an entry emptied since it was drawn pins nothing.
    const want = (pinField ? pinField.value : pinEntry()).trim();
    if (!isTriple(want)) return (hooks.toast("Write the version as x.y.z, e.g. 3.12.1."), true);
    closeAll();
    state.pinText = "";
    launchFix(`update-pin:${want}`, `Pin ${want}`);
  } else return false;
  hooks.rerender();
  return true;
}

// Typing into the version entries keeps their text across re-renders.
export function wireInputs(root: HTMLElement): void {
  const upd = root.querySelector<HTMLInputElement>("#ie-upd");
  if (upd) upd.oninput = () => void (state.updateText = upd.value);
  const pin = root.querySelector<HTMLInputElement>("#ie-pin");
  pinField = pin;
  if (pin) pin.oninput = () => void (state.pinText = pin.value);
}
