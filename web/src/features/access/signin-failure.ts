// The card shown in a session's place when its start was stopped because
// the agent is not signed in, or its model account needs billing.
import { openSettings } from "../../app/frame";
import { esc } from "../../core/escape";
import { button } from "../../ui/components";
import { setPaneCard } from "../agent_pane/view";
import { agentsAnswer, agentSignedOut } from "./agents-view";
import { REMOTE_ONLY } from "./agents-logic";
import { failureTexts, type SignInFailure } from "./signin-logic";
import { startSignIn } from "./signin-view";
import { accessOverview, refreshAccessState } from "./access_state";

// Asks before the Orchestrator starts: "signed_out" stops the start.
export function orchestratorSignedOut(agent: string): Promise<"signed_out" | null> {
  return agentSignedOut(agent, accessOverview, refreshAccessState);
}

function hostOf(session: string): HTMLElement | null {
  return document.querySelector<HTMLElement>(`.shell-term[data-id="${CSS.escape(session)}"]`);
}

export function clearSignInFailure(session: string): void {
  hostOf(session)?.querySelector(".signin-fail")?.remove();
  setPaneCard(session, null);
}

// Shows the card over the session's terminal, or in its chat when it has
// none (a session on an ACP agent).
export function showSignInFailure(session: string, f: SignInFailure): void {
  const host = hostOf(session);
  clearSignInFailure(session);
  const installed = agentsAnswer()?.agents.some((a) => a.id === f.agent && a.installed) ?? false;
  const t = failureTexts(f, installed && !REMOTE_ONLY.has(f.agent));
  const el = document.createElement("section");
  el.className = "signin-fail ui-card";
  el.setAttribute("role", "alert");
  el.innerHTML =
    `<div class="ui-card-h"><h3>${esc(t.title)}</h3></div><div class="ui-card-b"><p>${esc(t.body)}</p>` +
    `<div class="signin-fail-actions">${t.actions.map((a, i) => button({ label: a, size: "sm", variant: i === 0 ? "primary" : undefined, data: { "fail-act": String(i) } })).join("")}</div></div>`;
  el.addEventListener("click", (ev) => {
    const b = (ev.target as HTMLElement).closest<HTMLButtonElement>("button[data-fail-act]");
    if (!b) return;
    const label = t.actions[Number(b.dataset.failAct)];
    if (label?.startsWith("Sign in to ")) startSignIn(f.agent, f.name, "compose");
    else {
      openSettings("agents");
      const target = f.queen ? "ma-queen-agent" : "ma-keys";
      requestAnimationFrame(() => document.getElementById(target)?.scrollIntoView({ block: "start" }));
    }
  });
  if (host) host.append(el);
  else setPaneCard(session, el);
}
