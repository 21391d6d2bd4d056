// The sign-in bar over a running Claude Code session whose terminal shows
// its login prompt: open the sign-in page and send the code back, or pick
// how the person pays. Raised, too: the sign-in failure card when a turn
// fails for a lost sign-in or for billing.
import { ws } from "../../app/state";
import { onEvent } from "../../core/events";
import { esc } from "../../core/escape";
import { lastChars } from "../../core/text";
import { button, input } from "../../ui/components";
import { toast } from "../../ui/toast";
import { tapOutput, terminalState, typeInto } from "../terminals/view";
import { eventSessionId } from "../agent_view/view";
import * as commands from "./commands";
import { agentDisplayName } from "./agents-view";
import { accessFailureOf, claudeLoginPrompt, copied, KEEP_CHARS } from "./signin-logic";
import { clearSignInFailure, showSignInFailure } from "./signin-failure";

interface Watched {
  kept: string;
  decoder: TextDecoder;
  prompt: { link: string | null } | null;
  untap: () => void;
}

const watched = new Map<string, Watched>();

function claudeSessions(): Array<{ id: string; queen: boolean }> {
  return ws.state.sessions
    .filter((s) => s.kind === "agent" && (typeof s.agent !== "string" || !s.agent || s.agent === "claude") && typeof s.id === "string")
    .map((s) => ({ id: s.id as string, queen: s.queen === true }));
}

function hostOf(id: string): HTMLElement | null {
  return document.querySelector<HTMLElement>(`.shell-term[data-id="${CSS.escape(id)}"]`);
}

// The agent's name as the agents answer gives it.
const claudeName = (): string => agentDisplayName("claude");

function barMarkup(id: string, p: { link: string | null }): string {
  const NAME = claudeName();
  const title = `Sign in to ${NAME}`;
  if (p.link)
    return (
      `<h3 class="si-t">${esc(title)}</h3><p class="si-b">Open the sign-in page and sign in with your Claude account. If the page shows a code, paste it here. This chat goes on by itself once you are signed in.</p>` +
      `<form class="si-code lb-form">${input({ id: `lb-code-${id}`, placeholder: "Code from the sign-in page", label: `Code from the ${NAME} sign-in page`, size: "sm" })}` +
      button({ label: "Send code", size: "sm", type: "submit", data: { lb: "send" } }) +
      `</form><div class="si-a">${button({ label: "Open sign-in page", size: "sm", variant: "primary", data: { lb: "open" } })}</div>`
    );
  return (
    `<h3 class="si-t">${esc(title)}</h3><p class="si-b">How do you pay for ${esc(NAME)}? Your browser opens its sign-in page next.</p>` +
    `<div class="si-a">${button({ label: "Claude subscription", size: "sm", variant: "primary", data: { lb: "subscription" } })}` +
    button({ label: "Anthropic Console account", size: "sm", data: { lb: "console" } }) +
    `</div>`
  );
}

function drawBar(id: string): void {
  const w = watched.get(id);
  const host = hostOf(id);
  if (!host) return;
  let bar = host.querySelector<HTMLElement>(".login-bar");
  if (!w?.prompt) {
    bar?.remove();
    return;
  }
  const html = barMarkup(id, w.prompt);
  if (bar?.dataset.drawn === html) return;
  // The bar takes over from a sign-in failure card: both would say the same.
  clearSignInFailure(id);
  if (!bar) {
    bar = document.createElement("section");
    bar.className = "login-bar si-card";
    bar.setAttribute("role", "region");
    bar.setAttribute("aria-label", `Sign in to ${claudeName()}`);
    bar.addEventListener("click", (ev) => void onBarClick(id, ev));
    bar.addEventListener("submit", (ev) => {
      ev.preventDefault();
      sendCode(id, bar!);
    });
    host.prepend(bar);
  }
  bar.dataset.drawn = html;
  bar.innerHTML = html;
}

function sendCode(id: string, bar: HTMLElement): void {
  const field = bar.querySelector<HTMLInputElement>("input");
  const code = field?.value.trim() ?? "";
  if (!code || terminalState(id) !== "running") return;
  void typeInto(id, code + "\r").catch(() => undefined);
  field!.value = "";
  toast("Code sent");
}

async function onBarClick(id: string, ev: Event): Promise<void> {
  const b = (ev.target as Element).closest<HTMLElement>("[data-lb]");
  const w = watched.get(id);
  if (!b || !w?.prompt) return;
  if (b.dataset.lb === "subscription") void typeInto(id, "\r").catch(() => undefined);
  else if (b.dataset.lb === "console") {
    await typeInto(id, "\x1b[B").catch(() => undefined);
    void typeInto(id, "\r").catch(() => undefined);
  } else if (b.dataset.lb === "open" && w.prompt.link) {
    const link = w.prompt.link;
    try {
      await commands.accessOpenSignIn("claude", link);
    } catch {
      if (await copied(link)) toast("Sign-in link copied: paste it into your browser");
      else toast(`The sign-in link could not be copied: ${link}`, { error: true });
    }
  }
}

// Words one of which the output must bring before the kept text is looked
// at again: a busy session's output costs no scan of it.
const LOOK_AGAIN = /login|method|paste|browser|success|logged|https:/i;

function watch(id: string, w: Watched, bytes: Uint8Array): void {
  const piece = w.decoder.decode(bytes, { stream: true });
  w.kept += piece;
  w.kept = lastChars(w.kept, KEEP_CHARS);
  // The piece and a little before it, for a word split between two pieces.
  if (!w.prompt && !LOOK_AGAIN.test(w.kept.slice(-(piece.length + 32)))) return;
  const p = claudeLoginPrompt(w.kept);
  if ((p?.link ?? "-") === (w.prompt?.link ?? "-") && !p === !w.prompt) return;
  w.prompt = p;
  drawBar(id);
}

// Follows the output of every running Claude Code session; drops what ended.
export function drawLoginBars(): void {
  const live = new Set<string>();
  for (const s of claudeSessions()) {
    if (terminalState(s.id) !== "running") continue;
    live.add(s.id);
    if (!watched.has(s.id)) {
      const w: Watched = { kept: "", decoder: new TextDecoder(), prompt: null, untap: () => undefined };
      watched.set(s.id, w);
      w.untap = tapOutput(s.id, (bytes) => watch(s.id, w, bytes));
    }
    drawBar(s.id);
  }
  for (const [id, w] of watched)
    if (!live.has(id)) {
      w.untap();
      watched.delete(id);
      hostOf(id)?.querySelector(".login-bar")?.remove();
    }
}

// A turn that failed for a lost sign-in or for billing shows the failure
// card in the session's place; the next turn clears it.
export function installAccessFailures(): void {
  onEvent("agent-event", (env) => {
    const id = eventSessionId(env);
    const rec = id ? ws.state.sessions.find((s) => s.id === id) : undefined;
    if (!id || !rec) return;
    if (env.event.type === "turn_start") return clearSignInFailure(id);
    const f = accessFailureOf(env, rec, agentDisplayName);
    if (f && !watched.get(id)?.prompt) showSignInFailure(id, f);
  });
}
