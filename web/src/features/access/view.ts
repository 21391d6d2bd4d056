// Settings › Agents & models: the API keys card (add, replace and remove a
// provider's key, the custom provider's base address, the proxy's state)
// and the key each agent program uses, with its helper-session switch.
// Loaded when Settings first opens; the overview is held in access_state.
import { esc, label } from "../../core/escape";
import { rawErrorText } from "../../core/errors";
import { badge, button, card, dot, input, select, settingRow, switchControl } from "../../ui/components";
import { agentDisplayName, agentsAnswer, agentsCard, loadAgents, onAgentsChange, openInstallPage, setUpBridge } from "./agents-view";
import * as commands from "./commands";
import { onAccountChange, openAccountPage } from "./account-view";
import { costsRedraws, loadCosts } from "./costs-view";
import { modelSourceCard, onModelSourceChoice, onModelsChange, onQueenModelChoice } from "./models-view";
import { startSignIn } from "./signin-view";
import { access, agentsTabCards, loadAccessState, onOverviewChange, overviewRedraws } from "./access_state";
import {
  baseChanged,
  helperText,
  keysNote,
  offeredProviders,
  providerText,
  proxyText,
  type AccessOverview,
  type ProviderView,
} from "./logic";

const state = {
  keyError: "",
  openForm: null as string | null,
  armed: null as string | null,
};

let panel: HTMLElement | null = null;

// The overview and the costs, asked together as the settings view opens;
// the page is drawn once both have answered.
export async function refreshAccess(): Promise<void> {
  const [, fresh] = await Promise.all([loadCosts(), loadAccessState()]);
  const draws = new Set(costsRedraws());
  if (fresh) for (const fn of overviewRedraws()) draws.add(fn);
  for (const fn of draws) fn();
}

// Every change: its answer replaces the overview, a refusal becomes the key
// error and the overview stays.
async function change(call: () => Promise<AccessOverview>): Promise<boolean> {
  try {
    access.overview = await call();
    state.keyError = "";
    return true;
  } catch (e) {
    state.keyError = rawErrorText(e);
    return false;
  } finally {
    draw();
  }
}

function keyForm(p: ProviderView, o: AccessOverview): string {
  const base =
    p.id === "custom"
      ? `<label class="ma-field"><span class="ma-label">Base URL</span>${input({ id: "ma-base", value: o.custom_base, placeholder: "https://…", label: "Base URL" })}<span class="ma-hint">OpenAI-compatible.</span></label>`
      : "";
  const error = state.keyError ? `<p class="ma-error" role="alert">${esc(state.keyError)}</p>` : "";
  return (
    `<form class="ma-form" id="ma-form" data-provider="${esc(p.id)}">` +
    `<h4 class="ma-form-t">${p.has_key ? "Replace the key" : "Add a key"}</h4>` +
    `<p class="ma-form-s">${label(`Goes straight to the ${o.vault}; Ondrel keeps no copy.`)}</p>` +
    base +
    `<label class="ma-field"><span class="ma-label">${label(p.name + " API key")}</span>` +
    input({ id: "ma-key", type: "password", placeholder: "Paste the key", label: p.name + " API key", invalid: !!state.keyError }) +
    `</label>${error}` +
    `<div class="ma-form-a">${button({ label: "Cancel", id: "ma-cancel", size: "sm" })}${button({ label: `Save to ${o.vault}`, id: "ma-save", variant: "primary", size: "sm" })}</div>` +
    `</form>`
  );
}

function providerRow(p: ProviderView, o: AccessOverview): string {
  const formOpen = state.openForm === p.id;
  let control = "";
  if (!formOpen && o.keychain) {
    if (p.has_key) {
      const armed = state.armed === p.id;
      control =
        button({ label: armed ? "Remove?" : "Remove", size: "sm", armed, data: { "ma-act": "remove", provider: p.id } }) +
        button({ label: "Replace", size: "sm", data: { "ma-act": "open", provider: p.id } });
    } else control = button({ label: "Add key", size: "sm", data: { "ma-act": "open", provider: p.id } });
  }
  return settingRow({
    id: `ma-key-${p.id}`,
    title: p.name,
    sub: providerText(p, o, listedName),
    control,
    body: formOpen ? keyForm(p, o) : undefined,
  });
}

function keysCard(o: AccessOverview): string {
  const proxy = settingRow({
    id: "ma-proxy",
    title: "Ondrel proxy",
    sub: proxyText(o),
    control:
      o.proxy_port !== null
        ? `<span class="ma-live">${dot({ state: "working", size: "xs" })}${badge({ label: "Running", tone: "done" })}</span>`
        : badge({ label: "Off" }),
  });
  const rows = o.providers.map((p) => providerRow(p, o)).join("") + proxy;
  return card({
    id: "ma-keys",
    title: "API keys",
    body: `<div class="ui-setrows">${rows}</div><p class="ui-card-note" id="ma-note">${esc(keysNote(o))}</p>`,
  });
}

// An agent's name as the agent list gives it, else its id.
function listedName(agent: string): string {
  return agentsAnswer()?.agents.find((a) => a.id === agent)?.name || agent;
}

// An agent's provider selector and, when it has a key, its helper switch.
function keyControls(o: AccessOverview | null, agent: string): { control: string; after: string } {
  if (!o || !(o.fits[agent] ?? []).length) return { control: "", after: "" };
  const name = listedName(agent);
  const offered = offeredProviders(o, agent);
  const mapped = o.map[agent];
  const control = offered.length
    ? select({
        id: `ma-use-${agent}`,
        label: `${name} uses`,
        value: mapped ?? "",
        size: "sm",
        options: [{ value: "", label: "Own login" }, ...offered.map((p) => ({ value: p.id, label: `${p.name} key` }))],
      })
    : "";
  if (!mapped) return { control, after: "" };
  const on = o.helpers.includes(agent);
  const after = settingRow({
    id: `ma-helpers-${agent}`,
    child: true,
    title: "Also for helper sessions",
    sub: helperText(on),
    control: switchControl({ id: `ma-helper-${agent}`, checked: on, label: "Key also for helper sessions" }),
  });
  return { control, after };
}

// The form the fields on screen belong to.
let drawnForm: string | null = null;

// The open form's fields survive a redraw (the agents list or the overview
// can arrive while the person types a key), as do their focus and caret;
// another provider's form starts empty.
export function draw(): void {
  if (!panel) return;
  const o = access.overview;
  const focused = document.activeElement?.id;
  const typed = new Map<string, { value: string; caret: number | null }>();
  for (const id of state.openForm !== null && state.openForm === drawnForm ? ["ma-key", "ma-base"] : []) {
    const field = panel.querySelector<HTMLInputElement>(`#${id}`);
    if (field) typed.set(id, { value: field.value, caret: field.selectionStart });
  }
  drawnForm = state.openForm;
  panel.innerHTML = (o ? keysCard(o) : "") + agentsCard(o, (agent) => keyControls(o, agent)) + modelSourceCard();
  for (const [id, kept] of typed) {
    const field = panel.querySelector<HTMLInputElement>(`#${id}`);
    if (!field) continue;
    field.value = kept.value;
    if (focused === id) {
      field.focus();
      if (kept.caret !== null) field.setSelectionRange(kept.caret, kept.caret);
    }
  }
  if ((focused === "ma-key" || focused === "ma-base") && !typed.has(focused)) panel.querySelector<HTMLElement>(`#${focused}`)?.focus();
  panel.insertAdjacentHTML("beforeend", agentsTabCards.map((card) => card()).join(""));
}

function openForm(provider: string): void {
  state.openForm = provider;
  state.keyError = "";
  state.armed = null;
  draw();
  const o = access.overview;
  const toBase = provider === "custom" && !o?.custom_base;
  panel?.querySelector<HTMLElement>(toBase ? "#ma-base" : "#ma-key")?.focus();
}

function closeForm(clearError: boolean): void {
  state.openForm = null;
  if (clearError) state.keyError = "";
  draw();
}

async function saveForm(): Promise<void> {
  const o = access.overview;
  const provider = state.openForm;
  if (!o || !provider || !panel) return;
  const baseField = panel.querySelector<HTMLInputElement>("#ma-base");
  const keyField = panel.querySelector<HTMLInputElement>("#ma-key");
  const base = baseField ? baseField.value : null;
  // A refused address keeps the key typed, for the person to try again.
  if (baseChanged(base, o) && !(await change(() => commands.accessSetBase(base!)))) return;
  const field = panel.querySelector<HTMLInputElement>("#ma-key") ?? keyField;
  const key = field?.value ?? "";
  if (field) field.value = "";
  if (await change(() => commands.accessSetKey(provider, key))) closeForm(false);
}

function onClick(ev: MouseEvent): void {
  const t = ev.target as Element;
  const act = t.closest<HTMLElement>("[data-ma-act]");
  if (act) {
    const provider = act.dataset.provider!;
    if (act.dataset.maAct === "open") openForm(provider);
    else if (state.armed === provider) {
      state.armed = null;
      void change(() => commands.accessRemoveKey(provider));
    } else {
      state.armed = provider;
      draw();
    }
    return;
  }
  const signIn = t.closest<HTMLElement>("[data-ag-signin]");
  if (signIn) {
    const agent = signIn.dataset.agSignin!;
    startSignIn(agent, agentDisplayName(agent), "settings");
    return;
  }
  if (t.closest("#ag-again")) void loadAgents(true);
  const setup = t.closest<HTMLButtonElement>("button[data-ag-setup]");
  if (setup && !setup.disabled) void setUpBridge(setup.dataset.agSetup!);
  const install = t.closest<HTMLElement>("[data-ag-install]");
  if (install) openInstallPage(install.dataset.agInstall!);
  const page = t.closest<HTMLElement>("[data-ac-open]");
  if (page) openAccountPage(page);
  if (t.closest("#ma-save")) void saveForm();
  else if (t.closest("#ma-cancel")) closeForm(true);
  const sw = t.closest<HTMLElement>(".ui-switch[id^='ma-helper-']");
  if (sw) {
    const agent = sw.id.slice("ma-helper-".length);
    void change(() => commands.accessHelpers(agent, sw.getAttribute("aria-checked") !== "true"));
  }
}

function onChoice(ev: Event): void {
  if (onModelSourceChoice(ev) || onQueenModelChoice(ev)) return;
  const sel = (ev.target as Element).closest<HTMLElement>(".ui-select[id^='ma-use-']");
  if (!sel) return;
  const agent = sel.id.slice("ma-use-".length);
  void change(() => commands.accessMap(agent, (ev as CustomEvent<string>).detail));
}

function onKey(ev: KeyboardEvent): void {
  if ((ev.target as Element).id !== "ma-key") return;
  if (ev.key === "Enter") {
    ev.preventDefault();
    void saveForm();
  } else if (ev.key === "Escape") {
    ev.preventDefault();
    closeForm(false);
  }
}

export function mountAccess(el: HTMLElement): void {
  panel = el;
  el.addEventListener("click", onClick);
  el.addEventListener("ui-change", onChoice);
  el.addEventListener("keydown", onKey);
  el.addEventListener("submit", (ev) => ev.preventDefault());
  onAgentsChange(draw);
  onAccountChange(draw);
  onModelsChange(draw);
  onOverviewChange(draw);
  // Opened before its code loaded: drawn at once from what is held, then
  // with the fresh overview.
  draw();
  void refreshAccess();
  void loadAgents();
}
