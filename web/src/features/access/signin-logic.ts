// Reading an agent program's sign-in from its terminal output: the sign-in
// link, a device code, whether it asks for a code to be pasted back, its
// last words when it gives up, the OpenCode menus the interface answers for
// the person, and which card the sign-in view shows.

import { lastChars } from "../../core/text";

export const KEEP_CHARS = 32768;
export const WAIT_MS = 180_000;

// Agents whose sign-in always goes through a web page.
export const BROWSER_AGENTS = new Set(["claude", "codex", "copilot", "cursor"]);

export interface OpenCodeChoice {
  label: string;
  search: string;
  methodLine: string;
  account: string;
}
export const OPENCODE_CHOICES: OpenCodeChoice[] = [
  { label: "Claude Pro/Max", search: "anthropic", methodLine: "Login method", account: "Claude" },
  { label: "ChatGPT Plus/Pro", search: "openai", methodLine: "Login method", account: "ChatGPT" },
  { label: "GitHub Copilot", search: "github copilot", methodLine: "Select GitHub deployment type", account: "GitHub" },
];

export function accountName(agent: string, choice: OpenCodeChoice | null): string | null {
  if (agent === "codex") return "ChatGPT";
  if (agent === "claude") return "Claude";
  if (agent === "opencode" && choice) return choice.account;
  return null;
}

// Terminal escape sequences and carriage returns removed.
export function stripEscapes(text: string): string {
  /* eslint-disable no-control-regex */
  return text
    .replace(/\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)/g, "")
    .replace(/\x1b\[[0-?]*[ -/]*[@-~]/g, "")
    .replace(/\x1b[^[\]]/g, "")
    .replace(/\r/g, "");
  /* eslint-enable no-control-regex */
}

export interface Prompt {
  link: string | null;
  code: string | null;
  paste: boolean;
}

export function samePrompt(a: Prompt, b: Prompt): boolean {
  return a.link === b.link && a.code === b.code && a.paste === b.paste;
}

// The last link that is not a local callback, a device code, and whether a
// code is to be pasted, in text without escapes.
export function detectPrompt(raw: string): Prompt {
  const text = stripEscapes(raw);
  let link: string | null = null;
  for (const m of text.matchAll(/https:\/\/[^\s"'<>`]+/g)) {
    const url = m[0].replace(/[.,;:)\]]+$/, "");
    const host = url.slice("https://".length).split(/[/?#]/)[0]!.replace(/:\d+$/, "");
    if (host === "localhost" || host === "127.0.0.1") continue;
    link = url;
  }
  const code = /\bcode(?::\s*|\s+)([A-Z0-9]{4}-[A-Z0-9]{4,})/.exec(text)?.[1] ?? null;
  const paste = /paste (?:(?:the|your) )?(?:(?:authorization|auth) )?code\b/i.test(text);
  return { link, code, paste };
}

const BOX = /[\u2500-\u259f\u25a0-\u25ff\u2800-\u28ff]/g;

// The last two different lines that hold words, for the failure card.
export function lastWords(raw: string): string {
  const lines = stripEscapes(raw)
    .split("\n")
    .map((l) => l.replace(BOX, " ").replace(/\s+/g, " ").trim())
    .filter((l) => /\p{L}\p{L}/u.test(l));
  const picked: string[] = [];
  for (let i = lines.length - 1; i >= 0 && picked.length < 2; i--) if (!picked.includes(lines[i]!)) picked.unshift(lines[i]!);
  const words = picked.join(" ");
  return lastChars(words, 240) === words ? words : "…" + lastChars(words, 239);
}

export interface Automation {
  choice: OpenCodeChoice;
  step: number;
  offset: number;
}

// One step of answering OpenCode's menus: what to type, and the next state.
export function automationStep(a: Automation, kept: string): { send: string | null; next: Automation } {
  const after = stripEscapes(kept.slice(a.offset).replace(/\r/g, "\n"));
  if (a.step === 0 && after.includes("Select provider") && after.includes("Search:"))
    return { send: a.choice.search, next: { ...a, step: 1, offset: kept.length } };
  if (a.step === 1) {
    const escaped = a.choice.search.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    if (new RegExp(`Search: ${escaped}[\\s\\S]*\\(\\d+ match`).test(after)) return { send: "\r", next: { ...a, step: 2 } };
  }
  if (a.step === 2 && after.includes(a.choice.methodLine)) return { send: "\r", next: { ...a, step: 3 } };
  return { send: null, next: a };
}

export type CardKind = "failed" | "choose" | "answer-below" | "starting" | "prompt";

export interface CardInput {
  agent: string;
  ended: boolean;
  prompt: Prompt;
  chosen: boolean;
}

export function cardKind(c: CardInput): CardKind {
  if (c.ended) return "failed";
  const nothing = !c.prompt.link && !c.prompt.code;
  if (c.agent === "opencode" && nothing && !c.chosen) return "choose";
  if (!BROWSER_AGENTS.has(c.agent) && nothing && !c.chosen) return "answer-below";
  if (nothing) return "starting";
  return "prompt";
}

export function promptBody(name: string, account: string | null, code: string | null, waitedOut: boolean): string {
  let body = `Sign in with your ${account ?? "own " + name} account in your browser.`;
  if (code) body += ` Enter the code ${code} on that page.`;
  body += " This closes by itself once you are signed in.";
  if (waitedOut) body += " Still waiting for your browser: if you closed the page, open it again or start over.";
  return body;
}

export function failedBody(name: string, words: string): string {
  const head = "The sign-in ended before you were signed in. Try again.";
  return words ? `${head} ${name} said: “${words}”` : head;
}

// A sign-in started from a session view goes back to the "compose" view, the
// welcome page ("Get started"); the buttons that return there say so.
export function returnLabels(origin: string | null): { cancel: string; back: string } {
  return origin === "compose"
    ? { cancel: "Cancel and go back to Get started", back: "Back to Get started" }
    : { cancel: "Cancel sign-in", back: "Back" };
}

export function signedInNote(name: string, account: string | null): string {
  return account ? `${name}: signed in as ${account}` : `${name}: signed in`;
}

// The card shown in a session's place when its start was stopped.
export interface SignInFailure {
  kind: "signin" | "billing";
  agent: string;
  name: string;
  queen: boolean;
}

export function failureTexts(f: SignInFailure, canSignIn: boolean): { title: string; body: string; actions: string[] } {
  return {
    title: f.kind === "billing" ? "The model account needs billing" : "Sign-in to the model failed",
    body:
      f.kind === "billing"
        ? `${f.name} has no plan or credit on the account it is signed in with. Waiting does not help.`
        : `${f.name} is not signed in on this computer, or its sign-in no longer works. Waiting does not help.`,
    actions: [...(canSignIn ? [`Sign in to ${f.name}`] : []), f.queen ? "Run the Orchestrator on another agent" : "Add an API key"],
  };
}

// ------------------------------------------------------------------ the chat view's sign-in bar

const LOGIN_START = /Select\s*login\s*method|Browser\s*didn.?t\s*open/gi;

// Whether a Claude Code terminal shows its login prompt in its latest
// output, and the sign-in link it printed there (none while it still asks
// how the person pays). A "Login successful" after the prompt ends it.
export function claudeLoginPrompt(raw: string): { link: string | null } | null {
  const text = stripEscapes(raw);
  const flat = text.replace(/\s+/g, "").toLowerCase();
  const choose = flat.lastIndexOf("selectloginmethod");
  const paste = Math.max(
    flat.lastIndexOf("pastecodehereifprompted"),
    flat.lastIndexOf("browserdidn'topen"),
    flat.lastIndexOf("browserdidntopen"),
  );
  const at = Math.max(choose, paste);
  if (at < 0) return null;
  if (Math.max(flat.lastIndexOf("loginsuccessful"), flat.lastIndexOf("loggedinas")) > at) return null;
  if (paste < choose) return { link: null };
  let from = 0;
  for (const m of text.matchAll(LOGIN_START)) from = m.index ?? 0;
  return { link: detectPrompt(text.slice(from)).link };
}

// The failure card a failed turn's "access" event raises for a session: for
// the agent the envelope names, else the session's.
export function accessFailureOf(
  env: { agent?: unknown; event: { type?: unknown; reason?: unknown } },
  rec: { agent?: unknown; queen?: unknown },
  nameOf: (agent: string) => string,
): SignInFailure | null {
  const event = env.event;
  if (event.type !== "access") return null;
  const named = (v: unknown) => (typeof v === "string" && v ? v : null);
  const agent = named(env.agent) ?? named(rec.agent) ?? "claude";
  return { kind: event.reason === "billing" ? "billing" : "signin", agent, name: nameOf(agent), queen: rec.queen === true };
}

// The words with which agents and model providers say an account has no
// plan or credit.
const BILLING = [
  "billing_error",
  "credit balance is too low",
  "credit balance too low",
  "not available on your plan",
  "does not have access to claude",
  "check your plan and billing",
  "insufficient_quota",
];

// The failure card of a start the core stopped for a missing sign-in or
// key ("Sign in to <agent> first: Settings › …"), or that the agent ended
// because its account has no plan or credit, as a failed turn raises it.
export function startFailureOf(text: string, agent: string, name: string, queen: boolean): SignInFailure | null {
  if (/^Sign in to .+ first: Settings /.test(text)) return { kind: "signin", agent, name, queen };
  const low = text.toLowerCase();
  return BILLING.some((b) => low.includes(b)) ? { kind: "billing", agent, name, queen } : null;
}

// Puts `text` on the clipboard; whether it got there.
export async function copied(text: string): Promise<boolean> {
  if (!navigator.clipboard) return false;
  return navigator.clipboard.writeText(text).then(
    () => true,
    () => false,
  );
}
