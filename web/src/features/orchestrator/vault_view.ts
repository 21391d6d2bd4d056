// Settings › Account › Orchestrator's memory: her vault state, asked again
// when the last answer is older than a minute; "Try again" asks afresh.
import { hasBridge } from "../../core/ipc";
import { button, card, settingRow, settingValue } from "../../ui/components";
import { onAccountChange, scopedCall } from "../account_scope/scope";
import * as commands from "./commands";
import { vaultRows, vaultStateOf, type VaultState } from "./vault_state";

const FRESH_MS = 60_000;
const ui = { state: null as VaultState | null, at: 0, busy: false };
let host: HTMLElement | null = null;

function draw(): void {
  if (!host?.isConnected) return;
  const r = vaultRows(ui.state, Date.now());
  const control =
    settingValue({ text: r.value, dim: r.dim }) +
    (r.retry
      ? button({ id: "queen-vault-again", label: "Try again", size: "sm", disabled: ui.busy, data: { "queen-vault": "again" } })
      : "");
  const rows = [settingRow({ id: "queen-vault-row", title: "Orchestrator's memory", sub: r.sub, control })];
  if (r.capture)
    rows.push(
      settingRow({
        id: "queen-vault-capture",
        title: "Capture gate",
        sub: r.capture.sub,
        child: true,
        control: settingValue({ text: r.capture.value, num: true }),
      }),
    );
  host.innerHTML = card({ id: "queen-vault", title: "Orchestrator's memory", body: `<div class="ui-setrows">${rows.join("")}</div>` });
}

// One read at a time. A forced read asked while another runs follows it
// (the running one may have begun before what the caller changed), and the
// callers wait for both.
let running: Promise<void> | null = null;
let owed = false;

export function refreshQueenVault(force = false): Promise<void> {
  if (!hasBridge()) return Promise.resolve();
  if (running) {
    if (force) owed = true;
    return running;
  }
  if (!force && ui.state && Date.now() - ui.at < FRESH_MS) return Promise.resolve();
  running = (async () => {
    let forced = force;
    try {
      // An answer read for the account before a change is dropped, and the
      // new account's state is asked for.
      while ((await readQueenVault(forced)) || owed) {
        owed = false;
        forced = true;
      }
    } finally {
      running = null;
    }
  })();
  return running;
}

// One read of the state; true when its answer was dropped.
async function readQueenVault(force: boolean): Promise<boolean> {
  ui.busy = true;
  draw();
  try {
    const answer = await scopedCall(() => commands.queenVaultState(force));
    const s = answer ? vaultStateOf(answer) : null;
    if (s) {
      ui.state = s;
      ui.at = Date.now();
    }
    return answer === null;
  } catch {
    // The card keeps its last answer.
    return false;
  } finally {
    ui.busy = false;
    draw();
  }
}

// Another account: what was read for the previous one is forgotten and the
// card asks again.
onAccountChange(() => {
  ui.state = null;
  ui.at = 0;
  draw();
  if (host?.isConnected) void refreshQueenVault();
});

export function mountQueenVault(el: HTMLElement): void {
  host = el;
  el.addEventListener("click", (ev) => {
    if ((ev.target as Element).closest("[data-queen-vault='again']")) void refreshQueenVault(true);
  });
  draw();
  void refreshQueenVault();
}
