// Settings › Agents & models, "Model source": own subscription or the
// Ondrel balance, the balance, why new sessions still use the own
// subscription, and the models offered through Ondrel.
import { nav } from "../../app/frame";
import { requestSettingsDraw } from "../../app/settings";
import { persist, ws } from "../../app/state";
import { button, card, select, settingRow, settingValue } from "../../ui/components";
import { toast } from "../../ui/toast";
import { accountEpoch, onAccountChange } from "../account_scope/scope";
import { cloudConnected, onBillingReturn, refreshCloud, refreshUsage, usageAnswer } from "./account-view";
import * as commands from "./commands";
import { chooseQueenModel, GATE_TEXT, gateChoice, ondrelNote, ondrelRefusal, queenModelOptions } from "./models-logic";
import {
  BALANCE_TEXT,
  catalogFrom,
  EMPTY_CATALOG,
  GatewayPoller,
  modelLine,
  modelsRowText,
  newSessionsText,
  OWN_TEXT,
  sourceInUse,
  storedChoice,
  type Catalog,
} from "./models-logic";
import { balanceFigures, balanceRow, BILLING_PAGE } from "./usage-logic";

const SOURCE_KEY = "ondrel.model-source";
const TEST_KEY = "ondrel.gateway.test";

const store = {
  catalog: EMPTY_CATALOG as Catalog,
  answered: false,
  loading: null as Promise<void> | null,
};

const redraws = new Set<() => void>();
export function onModelsChange(fn: () => void): void {
  redraws.add(fn);
}
const changed = () => {
  for (const fn of redraws) fn();
};

const poller = new GatewayPoller(() => commands.gatewayState(), changed);

function testSwitch(): boolean {
  try {
    return localStorage.getItem(TEST_KEY) === "1";
  } catch {
    return false;
  }
}

export function choice(): "own" | "balance" {
  return storedChoice(() => localStorage.getItem(SOURCE_KEY));
}

// Refreshes the catalog in the background (one call at a time); an answer
// fetched under an earlier account is dropped, and leaves alone the call
// made since. New models redraw the settings page, the role editor's
// pickers with it.
function refreshCatalog(): void {
  if (store.loading || !cloudConnected()) return;
  const epoch = accountEpoch();
  let answered = false;
  const call: Promise<void> = commands
    .modelsCatalog()
    .then(
      (a) => {
        answered = true;
        return catalogFrom(a);
      },
      () => EMPTY_CATALOG,
    )
    .then((c) => {
      if (store.loading === call) store.loading = null;
      if (epoch !== accountEpoch()) return;
      if (answered) store.answered = true;
      if (JSON.stringify(c) === JSON.stringify(store.catalog)) return;
      store.catalog = c;
      changed();
      if (nav.view === "settings") requestSettingsDraw();
    });
  store.loading = call;
}

export function catalog(): Catalog {
  if (!cloudConnected()) return EMPTY_CATALOG;
  refreshCatalog();
  return store.catalog;
}

onAccountChange(() => {
  store.catalog = EMPTY_CATALOG;
  store.answered = false;
  store.loading = null;
  poller.reset();
  changed();
});
// Back from the plan page or a checkout, the gateway is asked again.
onBillingReturn(() => poller.invalidate());

const readyNow = (c: Catalog) => c.ready || testSwitch();

// The catalog as the views see it now, with whether it is ready.
export function catalogNow(): { catalog: Catalog; ready: boolean } {
  const c = catalog();
  return { catalog: c, ready: readyNow(c) };
}

// Whether the catalog has answered: at once when not connected or already
// answered, else after a refresh or `limitMs`, whichever comes first.
export async function catalogSettled(limitMs = 5000): Promise<boolean> {
  if (!cloudConnected() || store.answered) return true;
  refreshCatalog();
  let timer: ReturnType<typeof setTimeout> | undefined;
  await Promise.race([store.loading ?? Promise.resolve(), new Promise<void>((r) => (timer = setTimeout(r, limitMs)))]);
  clearTimeout(timer);
  return store.answered;
}

// The start gate of an agent session (not the Orchestrator's): on the
// balance, a catalog that has not answered within 5 seconds stops it. A
// page that last read this computer as not connected reads the cloud
// status again first: it may have been connected since.
export async function modelStartGate(roleSource: "own" | "ondrel" | null = null, limitMs = 5000): Promise<string | null> {
  if (gateChoice(roleSource, choice()) !== "balance" || testSwitch()) return null;
  if (!cloudConnected()) {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const read = refreshCloud().catch(() => undefined);
    await Promise.race([read, new Promise<void>((r) => (timer = setTimeout(r, limitMs)))]);
    clearTimeout(timer);
    if (!cloudConnected()) return null;
  }
  return (await catalogSettled(limitMs)) ? null : GATE_TEXT;
}

// Why her conversation does not start on the model chosen for her, or null.
export function queenStartRefusal(remote: boolean): string | null {
  if ((ws.state.queenAgent || "claude") !== "claude") return null;
  const c = catalog();
  return ondrelRefusal({ who: { kind: "queen" }, catalog: c, ready: readyNow(c), model: ws.state.queenModel ?? "", claude: null, remote });
}

// Why a session in a role does not start on its role's model, or null:
// `claude` tells whether the session's agent is driven as Claude Code.
export function roleStartRefusal(
  role: { name: string; source?: "own" | "ondrel" | null; model: string },
  o: { claude: boolean; remote: boolean },
): string | null {
  const c = catalog();
  return ondrelRefusal({
    who: { kind: "role", name: role.name.trim() || null, source: role.source ?? null },
    catalog: c,
    ready: readyNow(c),
    model: role.model,
    claude: o.claude,
    remote: o.remote,
  });
}

// The source a new session really uses, decided as it starts. What the
// rule needs and this page may not hold yet (a cloud status that says
// connected, the catalog's answer, the gateway's view, the usage answer the
// core holds now) is asked for, and waited for at most 5 seconds, as the
// start gate waits for the catalog.
export async function startSource(limitMs = 5000): Promise<"own" | "balance"> {
  if (choice() !== "balance") return "own";
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<void>((r) => (timer = setTimeout(r, limitMs)));
  await Promise.race([startFacts(limitMs), late]);
  clearTimeout(timer);
  const offered = catalogNow().ready;
  return sourceInUse("balance", offered, poller.for("balance", offered), balanceFigures(usageAnswer()));
}

async function startFacts(limitMs: number): Promise<void> {
  if (!cloudConnected()) await refreshCloud();
  await catalogSettled(limitMs);
  const offered = catalogNow().ready;
  // The usage answer as the core holds it now, after the gateway's read.
  await poller.settled("balance", offered);
  await refreshUsage();
}

// The Orchestrator's card's "Model" row, while she runs on Claude Code.
export function queenModelRow(): string {
  if ((ws.state.queenAgent || "claude") !== "claude") return "";
  const c = catalog();
  const note = ondrelNote(c, readyNow(c), true);
  const current = ws.state.queenModel ?? "";
  return settingRow({
    id: "ma-queen-model",
    title: "Model",
    sub: "Its conversations start on this model from their next start." + (note ? ` ${note}` : ""),
    control: select({
      id: "set-queen-model",
      label: "Model",
      value: current,
      size: "sm",
      options: queenModelOptions(c, readyNow(c), current),
    }),
  });
}

// Told when the person chose another model for the Orchestrator.
const queenModelListeners: Array<(model: string) => void> = [];
export function onQueenModelChange(fn: (model: string) => void): void {
  queenModelListeners.push(fn);
}

// The model select's change; true when it was this card's.
export function onQueenModelChoice(ev: Event): boolean {
  if (!(ev.target as Element).closest?.("#set-queen-model")) return false;
  const c = catalog();
  const got = chooseQueenModel({
    choice: String((ev as CustomEvent<string>).detail ?? ""),
    current: ws.state.queenModel ?? "",
    catalog: c,
    ready: readyNow(c),
    claude: (ws.state.queenAgent || "claude") === "claude",
  });
  if (got && "refused" in got) toast(got.refused, { error: true });
  else if (got) {
    ws.state.queenModel = got.keep;
    persist();
    toast(got.say);
    for (const fn of queenModelListeners) fn(got.keep);
  }
  changed();
  return true;
}

export function modelSourceCard(): string {
  const c = catalog();
  const connected = cloudConnected();
  const offered = c.ready || testSwitch();
  const chosen = choice();
  const rows: string[] = [];
  if (!offered)
    rows.push(settingRow({ id: "ms-models", title: "Models", sub: OWN_TEXT, control: settingValue({ text: "Own subscription" }) }));
  else
    rows.push(
      settingRow({
        id: "ms-models",
        title: "Models",
        sub: chosen === "balance" ? BALANCE_TEXT : OWN_TEXT,
        control: select({
          id: "set-model-source",
          label: "Models",
          value: chosen,
          size: "sm",
          options: [
            { value: "own", label: "Own subscription" },
            { value: "balance", label: "Ondrel balance" },
          ],
        }),
      }),
    );
  // Without the offer the section ends here but for the models list, and
  // so it does after "Balance" while this computer is not connected.
  // The gateway view is read at every drawing, connected or not.
  const gateway = poller.for(chosen, offered);
  if (offered) {
    const balance = balanceFigures(usageAnswer());
    if (!connected)
      rows.push(settingRow({ id: "ms-balance", title: "Balance", sub: "Connect this computer to Ondrel to use and top up your balance." }));
    else {
      const r = balanceRow(balance);
      const url = balance?.topUpUrl ?? BILLING_PAGE;
      const control =
        (r.value
          ? settingValue({
              text: r.value,
              dim: r.value === "No model credit",
              dot: r.tone === "stop" ? "stop" : r.tone === "warn" ? "warn" : r.tone ? "done" : undefined,
            })
          : "") +
        (r.button
          ? button({ id: "model-source-topup", label: "Buy extra usage", size: "sm", data: { "ac-open": url, "ac-billing": "1" } })
          : "");
      rows.push(settingRow({ id: "ms-balance", title: r.title, sub: r.text, control }));
      if (chosen === "balance" && sourceInUse(chosen, offered, gateway, balance) === "own")
        rows.push(
          settingRow({
            id: "ms-new",
            title: "New sessions",
            sub: newSessionsText(gateway, balance),
            control: settingValue({ text: "Own subscription", dim: true }),
          }),
        );
    }
  }
  if (c.models.length) {
    rows.push(
      settingRow({
        id: "ms-ondrel",
        title: "Ondrel models",
        sub: modelsRowText(c.ready || testSwitch()),
        control: settingValue({ text: `${c.models.length} ${c.models.length === 1 ? "model" : "models"}` }),
      }),
    );
    for (const m of c.models) rows.push(settingRow({ title: m.name, sub: modelLine(m), child: true }));
  }
  return card({ id: "model-source", title: "Model source", body: `<div class="ui-setrows">${rows.join("")}</div>` });
}

// The select's change; true when it was this section's.
export function onModelSourceChoice(ev: Event): boolean {
  const sel = (ev.target as Element).closest<HTMLElement>("#set-model-source");
  if (!sel) return false;
  try {
    localStorage.setItem(SOURCE_KEY, (ev as CustomEvent<string>).detail === "balance" ? "balance" : "own");
  } catch {
    /* an unusable store keeps the own subscription */
  }
  changed();
  return true;
}
