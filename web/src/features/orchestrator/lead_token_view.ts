// Settings › Account › Lead token: its state, creating, replacing and
// revoking it, and the fresh token with its set-up text, shown once.
import { errorText } from "../../core/errors";
import { hasBridge } from "../../core/ipc";
import { button, card, codeBlock, settingRow, settingValue } from "../../ui/components";
import { ask, toast } from "../../ui/toast";
import * as commands from "./commands";
import { freshToken, leadRow, leadSetupText, leadStateOf, type LeadState } from "./lead_token";

const ui = { state: null as LeadState | null, token: null as string | null, busy: false };
let host: HTMLElement | null = null;

function draw(): void {
  if (!host?.isConnected) return;
  const r = leadRow(ui.state);
  const controls =
    settingValue({ text: r.value, dim: r.dim }) +
    r.actions.map((a) => button({ id: `lead-${a.id}`, label: a.label, size: "sm", disabled: ui.busy, data: { lead: a.id } })).join("");
  const shown = ui.token
    ? `<div class="lead-fresh" id="lead-fresh"><p class="ui-card-note">Copy it now: it is shown only this once, and the app keeps only its hash.</p>` +
      codeBlock({ text: leadSetupText(ui.token), lang: "sh", copy: true, label: "Lead token set-up" }) +
      button({ id: "lead-done", label: "Done", size: "sm", data: { lead: "done" } }) +
      `</div>`
    : "";
  host.innerHTML = card({
    id: "lead-token",
    title: "Lead token",
    body: `<div class="ui-setrows">${settingRow({ id: "lead-token-row", title: "Lead token", sub: r.sub, control: controls })}</div>${shown}`,
  });
}

function take(answer: unknown): void {
  const s = leadStateOf(answer);
  if (s) ui.state = s;
}

// Each opening of Settings asks again; a fresh token shown before is gone
// by then.
export async function refreshLeadToken(): Promise<void> {
  ui.token = null;
  if (!hasBridge()) return draw();
  try {
    take(await commands.leadTokenStatus());
  } catch {
    // The row keeps what it showed.
  }
  draw();
}

async function act(what: "create" | "replace" | "revoke"): Promise<void> {
  if (ui.busy) return;
  if (what === "replace") {
    const go = await ask({
      title: "Replace the Lead token?",
      lines: ["The token in use stops working at once; give the Lead the new one."],
      actions: [{ id: "go", label: "Replace", primary: true }],
    });
    if (go !== "go") return;
  } else if (what === "revoke") {
    const go = await ask({
      title: "Revoke the Lead token?",
      lines: ["The Lead's next call is refused. You can create a new token at any time."],
      actions: [{ id: "go", label: "Revoke", primary: true }],
    });
    if (go !== "go") return;
  }
  ui.busy = true;
  draw();
  try {
    if (what === "revoke") {
      take(await commands.leadTokenRevoke());
      ui.token = null;
      toast("Lead token revoked.");
    } else {
      const answer = await commands.leadTokenCreate();
      take(answer);
      ui.token = freshToken(answer);
    }
  } catch (e) {
    toast(`Could not ${what} the Lead token: ${errorText(e)}`, { error: true });
  } finally {
    ui.busy = false;
    draw();
  }
}

function onClick(ev: MouseEvent): void {
  const what = (ev.target as Element).closest<HTMLElement>("[data-lead]")?.dataset.lead;
  if (what === "done") {
    ui.token = null;
    draw();
  } else if (what === "create" || what === "replace" || what === "revoke") void act(what);
}

export function mountLeadToken(el: HTMLElement): void {
  host = el;
  el.addEventListener("click", onClick);
  draw();
  void refreshLeadToken();
}
