// The session inspector's access warning: a key, endpoint or sign-in that is
// not what the app arranged, with "Sign in" or "Route via Ondrel".
import { nav } from "../../app/frame";
import { ws } from "../../app/state";
import { attrs, esc } from "../../core/escape";
import { hasBridge } from "../../core/ipc";
import { button } from "../../ui/components";
import { agentStop } from "../agent_view/commands";
import { attachPlanOf, forgetAttachPlan } from "../attach";
import { killTerminal, restartTerminal, startFailure } from "../terminals/view";
import { agentDisplayName, agentsAnswer, agentsLoading, loadAgents } from "./agents-view";
import * as commands from "./commands";
import { startSignIn } from "./signin-view";
import { accessAskedAt, accessOverview, refreshAccessState } from "./access_state";
import { accessWarning, type AccessWarning } from "./warning-logic";

const STALE_MS = 15_000;
let drawn = "";
const failures = new Map<string, string>();
const routing = new Set<string>();

// The interface's restart of a session, which the sessions feature lends:
// a terminal, a Claude chat or an agent over ACP each start again their
// way, resuming the conversation. Until then, a terminal's own restart.
let restartSession: (id: string) => Promise<boolean> = restartTerminal;
export function setSessionRestart(fn: (id: string) => Promise<boolean>): void {
  restartSession = fn;
}

function block(): HTMLElement | null {
  const pad = document.querySelector<HTMLElement>("#insp .insp-pad");
  if (!pad) return null;
  let el = document.getElementById("insp-access");
  if (!el) {
    el = document.createElement("section");
    el.id = "insp-access";
    el.className = "acc-warn";
    el.setAttribute("role", "status");
    el.addEventListener("click", onClick);
    pad.prepend(el);
  }
  return el;
}

function selected(): { id: string; agent: string; local: boolean } | null {
  const id = nav.view === "session" ? nav.selected : null;
  const rec = id ? ws.state.sessions.find((s) => s.id === id) : undefined;
  if (!id || !rec || rec.kind !== "agent") return null;
  const agent = typeof rec.agent === "string" && rec.agent ? rec.agent : "claude";
  return { id, agent, local: !(typeof rec.host === "string" && rec.host) };
}

function warningFor(s: { id: string; agent: string; local: boolean }): AccessWarning | null {
  const plan = attachPlanOf(s.id);
  return accessWarning({
    session: s.id,
    agent: s.agent,
    local: s.local,
    overview: accessOverview(),
    signIn: agentsAnswer()?.agents.find((a) => a.id === s.agent)?.sign_in?.state ?? null,
    proxy: plan ? { on: plan.proxy.on, retry: plan.proxy.retry, why: plan.proxy.why } : null,
  });
}

// One render pass: asks again for what is old, draws only what changed.
export function drawAccessWarning(): void {
  const el = block();
  if (!el) return;
  const s = hasBridge() ? selected() : null;
  if (!s) {
    el.hidden = true;
    drawn = "";
    return;
  }
  if (Date.now() - accessAskedAt() > STALE_MS) void refreshAccessState().then(() => drawAccessWarning());
  if (!agentsAnswer() && !agentsLoading()) void loadAgents();
  const w = warningFor(s);
  const failed = failures.get(s.id) ?? "";
  const key = JSON.stringify([s.id, w, failed, routing.has(s.id)]);
  if (key === drawn) return;
  drawn = key;
  el.hidden = !w && !failed;
  if (!w && !failed) {
    el.innerHTML = "";
    return;
  }
  const action =
    w?.action === "signin"
      ? button({ label: "Sign in", size: "sm", data: { "acc-warn": "signin" } })
      : w?.action === "route"
        ? button({
            label: "Route via Ondrel",
            size: "sm",
            title: "Restarts the session through the Ondrel proxy; the conversation resumes.",
            disabled: routing.has(s.id),
            data: { "acc-warn": "route" },
          })
        : "";
  el.dataset.session = s.id;
  el.innerHTML =
    (w
      ? `<div${attrs({ class: "acc-warn-body", title: w.hover.join("\n") })}>` +
        `<p class="acc-warn-reason">${esc(w.reason)}</p>` +
        (w.text ? `<p class="acc-warn-text">${esc(w.text)}</p>` : "") +
        `</div>${action}`
      : "") + (failed ? `<p class="acc-warn-error" role="alert">${esc(`Could not restart the session: ${failed}`)}</p>` : "");
}

async function route(id: string): Promise<void> {
  routing.add(id);
  failures.delete(id);
  drawAccessWarning();
  await commands.ondrelProxyRetry().catch(() => undefined);
  try {
    await agentStop(id).catch(() => undefined);
    await killTerminal(id, false, true);
    forgetAttachPlan(id);
    if (!(await restartSession(id))) throw new Error(startFailure(id) ?? "The session did not start again.");
  } catch (e) {
    failures.set(id, e instanceof Error ? e.message : String(e));
  } finally {
    routing.delete(id);
    drawn = "";
    drawAccessWarning();
  }
}

function onClick(ev: Event): void {
  const b = (ev.target as HTMLElement).closest<HTMLButtonElement>("button[data-acc-warn]");
  const s = selected();
  if (!b || b.disabled || !s) return;
  if (b.dataset.accWarn === "signin") startSignIn(s.agent, agentDisplayName(s.agent), "compose");
  else if (b.dataset.accWarn === "route") {
    b.disabled = true;
    void route(s.id);
  }
}
