// The sign-in session: the agent program's own sign-in runs in a terminal,
// and a card above it turns what the program prints into plain actions
// (open the sign-in page, copy a device code, send back a pasted code, for
// OpenCode choose the account). At the end it says with which account the
// person is signed in.
import { appInfo, nav, navigate } from "../../app/frame";
import { spawnSession } from "../../core/commands";
import { ws } from "../../app/state";
import { esc } from "../../core/escape";
import { lastChars } from "../../core/text";
import { button, input } from "../../ui/components";
import { toast } from "../../ui/toast";
import {
  closeTerminal,
  currentTerminal,
  onTerminalChange,
  onTerminalClosed,
  openTerminal,
  tapOutput,
  terminalStartFailed,
  terminalState,
} from "../terminals/view";
import * as commands from "./commands";
import { agentsAnswer, reloadAgents } from "./agents-view";
import {
  accountName,
  automationStep,
  cardKind,
  copied,
  detectPrompt,
  failedBody,
  KEEP_CHARS,
  lastWords,
  OPENCODE_CHOICES,
  promptBody,
  returnLabels,
  samePrompt,
  signedInNote,
  WAIT_MS,
  type Automation,
  type Prompt,
} from "./signin-logic";

interface SignInSession {
  id: string;
  agent: string;
  name: string;
  origin: string | null;
  decoder: TextDecoder;
  kept: string;
  prompt: Prompt;
  firstSeen: number;
  timer: ReturnType<typeof setTimeout> | null;
  automation: Automation | null;
  ended: boolean;
  started: boolean;
  exitHandled: boolean;
  untap: () => void;
}

const signIns = new Map<string, SignInSession>();
let wired = false;

// Starts the agent's sign-in in a new terminal and shows it.
export function startSignIn(agent: string, name: string, origin: string | null = null): void {
  wire();
  const id = crypto.randomUUID();
  const folder = ws.shellDir || appInfo.home || "/";
  navigate("session");
  openTerminal({
    id,
    name: "Sign in · " + name,
    folder,
    // A terminal session that runs the agent program's own sign-in.
    starter: (size) => spawnSession({ id, cwd: folder, login: agent, ...size, kind: "shell", resume: false }),
    // Enter after the end tries again, as the card's button does.
    onEnterEnded: () => {
      const s = signIns.get(id);
      if (s) again(s);
    },
  });
  const s: SignInSession = {
    id,
    agent,
    name,
    origin,
    decoder: new TextDecoder(),
    kept: "",
    prompt: { link: null, code: null, paste: false },
    firstSeen: 0,
    timer: null,
    automation: null,
    ended: false,
    started: false,
    exitHandled: false,
    untap: () => undefined,
  };
  s.untap = tapOutput(id, (bytes) => watch(s, bytes));
  signIns.set(id, s);
  drawCard();
}

function watch(s: SignInSession, bytes: Uint8Array): void {
  s.started = true;
  s.kept += s.decoder.decode(bytes, { stream: true });
  const keep = lastChars(s.kept, KEEP_CHARS);
  if (keep !== s.kept) {
    const cut = s.kept.length - keep.length;
    s.kept = keep;
    if (s.automation) s.automation.offset = Math.max(0, s.automation.offset - cut);
  }
  runAutomation(s);
  const p = detectPrompt(s.kept);
  if (samePrompt(p, s.prompt)) return;
  s.prompt = p;
  if ((p.link || p.code) && !s.firstSeen) {
    s.firstSeen = Date.now();
    s.timer = setTimeout(drawCard, WAIT_MS + 50);
  }
  drawCard();
}

function runAutomation(s: SignInSession): void {
  if (!s.automation) return;
  const { send, next } = automationStep(s.automation, s.kept);
  s.automation = next;
  if (send !== null) commands.writeSignIn(s.id, send).catch(() => undefined);
}

function cancelLabel(s: SignInSession): string {
  return returnLabels(s.origin).cancel;
}

function cardOf(s: SignInSession): { markup: string; over: boolean } {
  const kind = cardKind({ agent: s.agent, ended: s.ended, prompt: s.prompt, chosen: !!s.automation });
  const cancel = button({ id: "si-cancel", label: cancelLabel(s), size: "sm" });
  let title = `Sign in to ${s.name}`;
  let body = "";
  let actions = "";
  let field = "";
  if (kind === "failed") {
    title = `${s.name} is not signed in`;
    body = failedBody(s.name, lastWords(s.kept));
    actions =
      button({ id: "si-again", label: "Try again", variant: "primary", size: "sm" }) +
      button({ id: "si-back", label: returnLabels(s.origin).back, size: "sm" });
  } else if (kind === "choose") {
    body = `Choose the account ${s.name} signs in with. Your browser opens its sign-in page next. For an API key, use Settings › API keys.`;
    actions =
      OPENCODE_CHOICES.map((c, i) =>
        button({ label: c.label, size: "sm", variant: i === 0 ? "primary" : "secondary", data: { "si-choice": String(i) } }),
      ).join("") + cancel;
  } else if (kind === "answer-below") {
    // The agent asks in its terminal, which stays in sight below the card.
    body = `${s.name} asks below how you want to sign in. Answer it there; this closes by itself once you are signed in.`;
    actions = cancel;
  } else if (kind === "starting") {
    body = `Starting the sign-in of ${s.name}…`;
    actions = cancel;
  } else {
    const waitedOut = s.firstSeen > 0 && Date.now() - s.firstSeen >= WAIT_MS;
    body = promptBody(s.name, accountName(s.agent, s.automation?.choice ?? null), s.prompt.code, waitedOut);
    if (s.prompt.link) actions += button({ id: "si-open", label: "Open sign-in page", variant: "primary", size: "sm" });
    if (s.prompt.code) actions += button({ id: "si-copy", label: "Copy code " + s.prompt.code, size: "sm" });
    if (waitedOut) actions += button({ id: "si-again", label: "Start over", variant: s.prompt.link ? "secondary" : "primary", size: "sm" });
    actions += cancel;
    if (s.prompt.paste)
      field =
        `<form id="si-code-form" class="si-code">` +
        input({ id: "si-code", placeholder: "Code from the sign-in page", label: `Code from the ${s.name} sign-in page`, size: "sm" }) +
        button({ id: "si-send", label: "Send code", size: "sm", type: "submit" }) +
        `</form>`;
  }
  const markup = `<div class="si-card" role="region" aria-label="${esc(title)}"><h3 class="si-t">${esc(title)}</h3><p class="si-b">${esc(body)}</p>${field}<div class="si-a">${actions}</div></div>`;
  // Only the card that has the person answer in the terminal leaves it in
  // sight; the others cover it.
  return { markup, over: kind !== "answer-below" };
}

function drawCard(): void {
  const area = document.getElementById("shell-area");
  if (!area) return;
  let holder = document.getElementById("si-holder");
  const id = currentTerminal();
  const s = id ? signIns.get(id) : undefined;
  const card = s ? cardOf(s) : null;
  if (!card) {
    holder?.remove();
    return;
  }
  const { markup, over } = card;
  if (!holder) {
    holder = document.createElement("div");
    holder.id = "si-holder";
  }
  // Over the terminal it sits inside its area; above it, before the area.
  if (over && holder.parentElement !== area) area.appendChild(holder);
  else if (!over && holder.nextElementSibling !== area) area.parentElement!.insertBefore(holder, area);
  holder.classList.toggle("si-over", over);
  const field = holder.querySelector<HTMLInputElement>("#si-code");
  const typed = field?.value ?? "";
  const focused = document.activeElement === field;
  holder.innerHTML = markup;
  const again = holder.querySelector<HTMLInputElement>("#si-code");
  if (again) {
    again.value = typed;
    if (focused) again.focus();
  }
}

function note(text: string): void {
  toast(text);
}

async function openPage(s: SignInSession): Promise<void> {
  const link = s.prompt.link;
  if (!link) return;
  try {
    await commands.accessOpenSignIn(s.agent, link);
  } catch {
    if (await copied(link)) note("Sign-in link copied: paste it into your browser");
    else toast(`The sign-in link could not be copied: ${link}`, { error: true });
  }
}

function sendCode(s: SignInSession): void {
  const field = document.getElementById("si-code") as HTMLInputElement | null;
  const code = field?.value.trim() ?? "";
  if (terminalState(s.id) !== "running" || !code) return;
  commands.writeSignIn(s.id, code + "\r").catch(() => undefined);
  field!.value = "";
  note("Code sent");
}

function forget(s: SignInSession): void {
  s.untap();
  if (s.timer) clearTimeout(s.timer);
  signIns.delete(s.id);
}

function again(s: SignInSession): void {
  forget(s);
  closeTerminal(s.id);
  startSignIn(s.agent, s.name, s.origin);
}

function back(s: SignInSession): void {
  forget(s);
  closeTerminal(s.id);
  void reloadAgents();
  // Back where it was started: a session view's sign-in returns to the
  // compose view.
  navigate(s.origin === "compose" ? "compose" : "settings");
}

// What opens after a sign-in the person watched: the Orchestrator gives it.
let afterSignIn: () => void = () => undefined;
export function setAfterSignIn(fn: () => void): void {
  afterSignIn = fn;
}

// The program ended: read the sign-in state again (a read already under
// way began before the end, so a new one follows it) and say how it went.
async function ended(s: SignInSession): Promise<void> {
  await reloadAgents();
  if (!signIns.has(s.id)) return;
  const row = agentsAnswer()?.agents.find((a) => a.id === s.agent);
  if (row?.sign_in?.state === "signed_in") {
    const account = await commands.accessAccount(s.agent).catch(() => null);
    note(signedInNote(s.name, account));
    const looking = nav.view === "session" && currentTerminal() === s.id;
    forget(s);
    closeTerminal(s.id);
    // Signed in while watching: the Orchestrator is what comes next.
    if (looking) afterSignIn();
    return;
  }
  s.ended = true;
  drawCard();
}

function onChange(): void {
  for (const s of signIns.values()) {
    const now = terminalState(s.id);
    if (now === "starting" || now === "running") s.started = true;
    if (!s.exitHandled && s.started && now === "ended") {
      s.exitHandled = true;
      // A sign-in that never ran has nothing to report: the card offers
      // another try rather than waiting on a program that is not there.
      if (terminalStartFailed(s.id)) s.ended = true;
      else void ended(s);
    }
  }
  drawCard();
}

function onClick(ev: MouseEvent): void {
  const t = ev.target as Element;
  if (!t.closest("#si-holder")) return;
  const id = currentTerminal();
  const s = id ? signIns.get(id) : undefined;
  if (!s) return;
  const choice = t.closest<HTMLElement>("[data-si-choice]");
  if (choice) {
    if (terminalState(s.id) !== "running" || s.automation) return;
    s.automation = { choice: OPENCODE_CHOICES[Number(choice.dataset.siChoice)]!, step: 0, offset: 0 };
    runAutomation(s);
    drawCard();
  } else if (t.closest("#si-open")) void openPage(s);
  else if (t.closest("#si-copy")) {
    void copied(s.prompt.code ?? "").then((ok) => (ok ? note("Code copied") : toast("The code could not be copied.", { error: true })));
  } else if (t.closest("#si-send")) {
    ev.preventDefault();
    sendCode(s);
  } else if (t.closest("#si-again")) again(s);
  else if (t.closest("#si-cancel") || t.closest("#si-back")) back(s);
}

function wire(): void {
  if (wired) return;
  wired = true;
  onTerminalChange(onChange);
  onTerminalClosed((id) => {
    const s = signIns.get(id);
    if (s) forget(s);
    drawCard();
  });
  document.addEventListener("click", onClick);
  document.addEventListener("submit", (ev) => {
    if (!(ev.target as Element).closest?.("#si-code-form")) return;
    ev.preventDefault();
    const id = currentTerminal();
    const s = id ? signIns.get(id) : undefined;
    if (s) sendCode(s);
  });
}
