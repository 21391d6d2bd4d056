// The Account tab's own cards, from the state account-view.ts holds;
// loaded when Settings first opens.
import { requestSettingsDraw } from "../../app/settings";
import { ws } from "../../app/state";
import { esc, withoutOwnIds } from "../../core/escape";
import { button, card, progress, settingRow, settingValue } from "../../ui/components";
import { cardTime } from "../agent_view/limits";
import { limitedProviders } from "../agent_view/view";
import { onSavingsChange, plansSaved } from "../support/savings-view";
import { cardsDrawn, state } from "./account-view";
import { costsCard, modelSpend, onCostsChange } from "./costs-view";
import { compact, providerGroups, providerName, providerText, tokenRows } from "./tokens-logic";
import { balanceFigures, BILLING_PAGE, creditRows, usageNote, usageRows, type CreditRow } from "./usage-logic";

let panel: HTMLElement | null = null;

function creditRowMarkup(r: CreditRow, i: number): string {
  let control = r.value
    ? settingValue({
        text: r.value,
        dot: r.tone === "stop" ? "stop" : r.tone === "warn" ? "warn" : r.tone ? "done" : undefined,
        dim: r.value === "Reading…",
      })
    : "";
  if (r.button === "billing")
    control += button({ label: "Open billing…", size: "sm", data: { "ac-open": BILLING_PAGE, "ac-billing": "1" } });
  if (r.button === "buy")
    control += button({
      label: "Buy extra usage",
      size: "sm",
      variant: "primary",
      data: { "ac-open": balanceFigures(state.usage)?.topUpUrl ?? BILLING_PAGE, "ac-billing": "1" },
    });
  return settingRow({ id: `mc-row-${i}`, title: r.title, sub: r.text, control });
}

function creditCard(): string {
  if (!state.connected) return "";
  const credit = state.usage?.available ? state.usage.model_credit : null;
  const pct = credit && Number.isInteger(credit.used_pct) ? Math.min(100, Math.max(0, credit.used_pct as number)) : null;
  const rows = creditRows(state.credit, state.plan, pct).map(creditRowMarkup);
  return card({ id: "model-credit", title: "Model credit", body: `<div class="ui-setrows">${rows.join("")}</div>` });
}

function usageCard(): string {
  const rows = usageRows(state.usage, Date.now());
  if (!rows || !state.usage?.ok || !state.usage.available) return "";
  const markup = rows.map((r, i) => {
    const action = r.action ? button({ label: r.action.label, size: "sm", icon: "external", data: { "ac-open": r.action.url } }) : "";
    const value = settingValue({ text: r.value, dot: r.tone === "stop" ? "stop" : r.tone === "warn" ? "warn" : undefined });
    return settingRow({
      id: `cu-row-${i}`,
      title: r.title,
      sub: r.text,
      control: value + action,
      body: progress({ value: Math.round(r.share * 1000), max: 1000, label: r.title, tone: r.tone === "stop" ? "stop" : undefined }),
    });
  });
  return card({
    id: "cloud-usage",
    title: "Usage",
    body: `<div class="ui-setrows">${markup.join("")}</div><p class="ui-card-note">${esc(usageNote(state.usage))}</p>`,
  });
}

function chip(n: number, unit: string): string {
  return `<span class="ui-setval is-num" title="${esc(n.toLocaleString("en-US") + " " + unit)}">${esc(compact(n) + " " + unit)}</span>`;
}

// A token row's agent and model: those of the interface's session of its key.
function sessionFacts(key: string): { agent?: string; model?: string } | undefined {
  const s = ws.state.sessions.find((x) => x.id === key) as Record<string, unknown> | undefined;
  if (!s) return undefined;
  return {
    ...(typeof s.agent === "string" && s.agent ? { agent: s.agent } : {}),
    ...(typeof s.model === "string" && s.model ? { model: s.model } : {}),
  };
}

function tokensCard(): string {
  const rows = tokenRows(state.account, state.roleName);
  if (!rows.length) return "";
  return card({
    id: "tokens",
    title: "Tokens",
    body: `<div class="ui-setrows">${rows.map((r, i) => settingRow({ id: `tk-row-${i}`, title: r.title, sub: r.sub, child: r.child, control: chip(r.chip, "tokens") })).join("")}</div>`,
  });
}

function providersCard(): string {
  const spend = modelSpend();
  const now = Date.now();
  const groups = providerGroups(state.account, sessionFacts, spend?.available ? spend.per_model : null, limitedProviders(now));
  if (!groups.length) return "";
  const rows = groups.flatMap((g, i) => [
    settingRow({
      id: `pv-row-${i}`,
      title: providerName(g.provider),
      sub: providerText(g),
      control:
        g.cost === null
          ? settingValue({ text: "Not measured", dim: true })
          : settingValue({ text: g.cost >= 100 ? "$" + Math.round(g.cost).toLocaleString("en-US") : "$" + g.cost.toFixed(2), num: true }),
    }),
    g.limitedUntil === undefined
      ? ""
      : settingRow({
          id: `pv-limit-${i}`,
          title: "Limit reached",
          child: true,
          control: settingValue({ text: `Continues at ${cardTime(g.limitedUntil, now)}`, dot: "warn" }),
        }),
  ]);
  return card({
    id: "usage-providers",
    title: "Usage by provider",
    body: `<div class="ui-setrows">${rows.join("")}</div><p class="ui-card-note">Cost is the API equivalent at list price, via the Ondrel proxy.</p>`,
  });
}

// "Plans": what Ondrel saved this month, once it saved something.
function plansCard(): string {
  const r = plansSaved();
  if (!r) return "";
  const value = settingValue({ text: r.value ?? "", num: true });
  return card({
    id: "plans",
    title: "Plans",
    body: `<div class="ui-setrows">${settingRow({ id: r.id, title: r.title, sub: r.sub, control: value })}</div>`,
  });
}

// The markup drawn last, without the numbers of its fresh ids.
let shown = "";

// Cards that look the same stay as they are, and the focus with them.
export function draw(): void {
  if (!panel) return;
  const markup = creditCard() + plansCard() + usageCard();
  const shape = withoutOwnIds(markup);
  if (shape !== shown) {
    shown = shape;
    panel.innerHTML = markup;
  }
  cardsDrawn();
}

// The usage block of the Ondrel tab: the tokens, then per provider, then
// the costs.
export function usageBlock(): string {
  return tokensCard() + providersCard() + costsCard();
}

export function mounted(): boolean {
  return !!panel;
}

export function mountCards(el: HTMLElement): void {
  panel = el;
  onCostsChange(() => {
    draw();
    requestSettingsDraw();
  });
  onSavingsChange(draw);
  draw();
}
