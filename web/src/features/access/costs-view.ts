// The "Costs" card: what the model calls through the Ondrel proxy cost,
// today, over the last recorded week, in all and per model.
import { errorText } from "../../core/errors";
import { detailsOf } from "../../ui/notices";
import { card, settingRow, settingValue } from "../../ui/components";
import * as commands from "./commands";
import { COSTS_NOTE, costRows, localDate, NOTHING_MEASURED, type SpendOut } from "./spend-logic";

const state = {
  spend: null as SpendOut | null,
  error: null as unknown,
};

const redraws = new Set<() => void>();
export function onCostsChange(fn: () => void): void {
  redraws.add(fn);
}

export function modelSpend(): SpendOut | null {
  return state.spend;
}

// Asks for the spend and keeps the answer (or the error); the caller draws.
export async function loadCosts(): Promise<void> {
  try {
    state.spend = await commands.accessCosts(localDate(new Date()));
    state.error = null;
  } catch (e) {
    state.error = e ?? new Error("");
  }
}

export function costsRedraws(): Iterable<() => void> {
  return redraws;
}

export function costsCard(): string {
  const s = state.spend;
  let rows: string[];
  let note = "";
  if (state.error !== null) {
    // The shared error form: the sentence, and the raw text behind Details.
    rows = [settingRow({ id: "co-spend", title: "Model spend", sub: errorText(state.error), body: detailsOf(state.error) || undefined })];
  } else if (!s) {
    rows = [settingRow({ id: "co-spend", title: "Model spend", control: settingValue({ text: "Loading…", dim: true }) })];
  } else if (!s.available) {
    rows = [settingRow({ id: "co-spend", title: "Model spend", sub: NOTHING_MEASURED })];
  } else {
    rows = costRows(s, localDate(new Date())).map((r, i) =>
      settingRow({ id: `co-row-${i}`, title: r.title, sub: r.sub, child: r.child, control: settingValue({ text: r.value, num: true }) }),
    );
    note = `<p class="ui-card-note">${COSTS_NOTE}</p>`;
  }
  return card({ id: "co-costs", title: "Costs", body: `<div class="ui-setrows">${rows.join("")}</div>${note}` });
}
