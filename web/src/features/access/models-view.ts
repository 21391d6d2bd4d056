// Settings › Agents & models, "Model source": own subscription or the
// Ondrel balance, the balance, why new sessions still use the own
// subscription, and the models offered through Ondrel.
import { button, card, select, settingRow, settingValue } from "../../ui/components";
import { cloudConnected, usageAnswer } from "./account-view";
import * as commands from "./commands";
import { BALANCE_TEXT, catalogFrom, EMPTY_CATALOG, GatewayPoller, modelLine, modelsRowText, newSessionsText, OWN_TEXT, sourceInUse, storedChoice, type Catalog } from "./models-logic";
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

// Refreshes the catalog in the background (one call at a time).
function refreshCatalog(): void {
  if (store.loading || !cloudConnected()) return;
  store.loading = commands
    .modelsCatalog()
    .then(
      (a) => {
        store.answered = true;
        return catalogFrom(a);
      },
      () => EMPTY_CATALOG,
    )
    .then((c) => {
      store.loading = null;
      if (JSON.stringify(c) === JSON.stringify(store.catalog)) return;
      store.catalog = c;
      changed();
    });
}

export function catalog(): Catalog {
  if (!cloudConnected()) return EMPTY_CATALOG;
  refreshCatalog();
  return store.catalog;
}

export function modelSourceCard(): string {
  const c = catalog();
  const connected = cloudConnected();
  const offered = c.ready || testSwitch();
  const chosen = choice();
  const rows: string[] = [];
  if (!offered) rows.push(settingRow({ id: "ms-models", title: "Models", sub: OWN_TEXT, control: settingValue({ text: "Own subscription" }) }));
  else
    rows.push(
      settingRow({
        id: "ms-models",
        title: "Models",
        sub: chosen === "balance" ? BALANCE_TEXT : OWN_TEXT,
        control: select({ id: "set-model-source", label: "Models", value: chosen, size: "sm", options: [{ value: "own", label: "Own subscription" }, { value: "balance", label: "Ondrel balance" }] }),
      }),
    );
  const balance = balanceFigures(usageAnswer());
  if (!connected) rows.push(settingRow({ id: "ms-balance", title: "Balance", sub: "Connect this computer to Ondrel to use and top up your balance." }));
  else {
    const r = balanceRow(balance);
    const url = balance?.topUpUrl ?? BILLING_PAGE;
    const control =
      (r.value ? settingValue({ text: r.value, dim: r.value === "No model credit", dot: r.tone === "stop" ? "stop" : r.tone === "warn" ? "warn" : r.tone ? "done" : undefined }) : "") +
      (r.button ? button({ id: "model-source-topup", label: "Buy extra usage", size: "sm", data: { "ac-open": url } }) : "");
    rows.push(settingRow({ id: "ms-balance", title: r.title, sub: r.text, control }));
  }
  const gateway = poller.for(chosen, offered);
  if (chosen === "balance" && sourceInUse(chosen, offered, gateway, balance) === "own")
    rows.push(settingRow({ id: "ms-new", title: "New sessions", sub: newSessionsText(gateway, balance), control: settingValue({ text: "Own subscription", dim: true }) }));
  if (c.models.length) {
    rows.push(settingRow({ id: "ms-ondrel", title: "Ondrel models", sub: modelsRowText(c.ready || testSwitch()), control: settingValue({ text: `${c.models.length} ${c.models.length === 1 ? "model" : "models"}` }) }));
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

