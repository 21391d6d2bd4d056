// The "Open questions" control in the top bar: what waits for the person's
// decision here and on hosts, with a sheet per item whose choices go to the
// agents (never carried out in this window).
import { onBoot } from "../../app/registry";
import { scheduler } from "../../app/state";
import { hasBridge } from "../../core/ipc";
import { esc } from "../../core/escape";
import { rawErrorText } from "../../core/errors";
import { ask, toast } from "../../ui/toast";
import { busPost, landingOpen, needsYouItems } from "./commands";
import {
  NeedsYouStore,
  confirmationOf,
  kindLabel,
  openLandingLinks,
  optionLabel,
  readItems,
  sendChoice,
  whereText,
  type NeedsYouViewItem,
} from "./logic";

export const store = new NeedsYouStore();
let lastReasons = "";
let signature = "";

function hostLabel(host: string): string {
  return host;
}

function rowTitle(item: NeedsYouViewItem): string {
  return item.title.replace(/\s+/g, " ");
}

function rowLine(item: NeedsYouViewItem): string {
  return [kindLabel(item.kind), whereText(item), item.host ? hostLabel(item.host) : "", item.recommendation ?? ""]
    .filter(Boolean)
    .join(" · ");
}

function draw(): void {
  const slot = document.getElementById("tb-needs");
  if (!slot) return;
  const open = store.open();
  const sig = JSON.stringify([open.map((i) => [i.host, i.id, i.options]), store.moot.map((i) => i.id)]);
  if (sig === signature) return;
  signature = sig;
  if (!open.length && !store.moot.length) {
    slot.innerHTML = "";
    return;
  }
  slot.innerHTML = `<button type="button" class="ui-btn is-sm is-quiet ny-open" id="ny-open" aria-haspopup="dialog">Open questions${open.length ? ` <span class="ny-count">${open.length}</span>` : ""}</button>`;
}

async function openItem(item: NeedsYouViewItem): Promise<void> {
  const facts: string[] = [];
  if (item.why) facts.push(item.why);
  for (const unit of item.units ?? []) facts.push(unit);
  if (item.recommendation) facts.push(`Recommended: ${item.recommendation}`);
  const where = whereText(item);
  if (where) facts.push(`Where: ${where}`);
  facts.push(`Runs on: ${item.host ? hostLabel(item.host) : "This computer"}`);
  if (item.options.length)
    facts.push(`Your choice: Ondrel carries it out on ${item.host ? hostLabel(item.host) : "this computer"}. Nothing runs in this window.`);
  const actions = item.options.map((o, i) => ({ id: `opt:${o}`, label: optionLabel(o, item), primary: i === 0 }));
  for (;;) {
    const chosen = await ask({ title: rowTitle(item), lead: kindLabel(item.kind), lines: facts, actions, cancel: "Close", sheet: true });
    if (!chosen || !chosen.startsWith("opt:")) return;
    const option = chosen.slice(4);
    const confirm = confirmationOf(option, item);
    if (confirm) {
      const ok = await ask({ title: confirm.title, lines: [confirm.line], actions: [{ id: "yes", label: optionLabel(option, item), primary: true }], cancel: "Back", compact: true });
      if (ok !== "yes") continue;
    }
    if (item.kind === "landing-overlap") {
      const opened = await openLandingLinks(item, option, landingOpen);
      toast(opened.text, { error: !opened.ok });
      return;
    }
    const r = await sendChoice(store, item, option, {
      projectOnHost: () => null,
      hostLabel,
      post: (args) => busPost(args),
    });
    signature = "";
    draw();
    toast(r.text, { error: !r.ok });
    return;
  }
}

async function openList(): Promise<void> {
  const open = store.open();
  const rows = open
    .map((item, i) => `<li><button type="button" class="ny-row" data-pick="${i}"><strong>${esc(rowTitle(item))}</strong><span class="ny-line">${esc(rowLine(item))}</span><span class="ny-act">${item.options.length ? "Decide" : "Open"}</span></button></li>`)
    .join("");
  const moot = store.moot
    .map((item) => `<li class="ny-moot"><span>${esc(rowTitle(item))}</span><span class="ny-line">${esc(["Resolved by your merge", item.superseded?.note ?? "", whereText(item)].filter(Boolean).join(" · "))}</span></li>`)
    .join("");
  // A row's click (wired below) closes this list and opens its item.
  await ask({ title: "Open questions", body: `<ul class="ny-list">${rows}${moot}</ul>`, cancel: "Close", sheet: true });
}

async function poll(): Promise<void> {
  let answer;
  try {
    answer = await needsYouItems([]);
  } catch (err) {
    answer = { ok: false, items: [], reasons: { local: rawErrorText(err) } };
  }
  const reasons = Object.entries(answer.reasons ?? {}).map(([k, v]) => `${k}: ${v}`).join("\n");
  if (reasons !== lastReasons) {
    lastReasons = reasons;
    if (reasons) console.warn("needs you:", reasons);
  }
  if (answer.ok === false) return;
  store.set(readItems(answer), Date.now());
  draw();
}

export function installNeedsYou(): void {
  document.addEventListener("click", (ev) => {
    const target = ev.target as Element;
    if (target.closest("#ny-open")) {
      void openList();
      return;
    }
    const pick = target.closest<HTMLElement>("[data-pick]");
    if (pick) {
      const item = store.open()[Number(pick.dataset.pick)];
      pick.closest(".ui-veil")?.querySelector<HTMLElement>("[data-action='cancel']")?.click();
      if (item) void openItem(item);
    }
  });
  onBoot("jobs", () => {
    if (!hasBridge()) return;
    void poll();
    scheduler.every("needs-you", 30_000, poll, { hidden: "run" });
  });
}
