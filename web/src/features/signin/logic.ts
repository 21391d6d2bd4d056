// The sign-in's reading of the tool's lines and of the run's outcome, and the
// check of another cloud address for one sign-in. The dialog "Connect this
// computer" and the sign-in screen of Settings › Account word a few of them
// apart.
import { coreTrim } from "../../core/text";

export const SERVICE_DOMAIN = "ondrel.dev";
export const OUTDATED_VERSION = "3.12.7";
// The address the tool signs in at when its settings name none.
export const USUAL_ADDRESS = "https://cloud.ondrel.dev";

export type Where = "dialog" | "screen";

export interface Outcome {
  status: number | null;
  events: number;
  stderr: string;
  problem: string | null;
}

export type Line =
  | { event: "code"; url: string; code: string; expiresAt: number | null }
  | { event: "connected" }
  | { event: "error"; code: string; message: string };

function httpUrl(v: unknown): string | null {
  if (typeof v !== "string") return null;
  try {
    const u = new URL(v);
    return u.protocol === "https:" || u.protocol === "http:" ? v : null;
  } catch {
    return null;
  }
}

// One line of the tool, or null when the sign-in does not use it.
export function readLine(text: string, now = Date.now()): Line | null {
  let o: unknown;
  try {
    o = JSON.parse(text);
  } catch {
    return null;
  }
  if (!o || typeof o !== "object" || Array.isArray(o)) return null;
  const r = o as Record<string, unknown>;
  if (r.event === "code") {
    const url = httpUrl(r.verification_uri_complete) ?? httpUrl(r.verification_uri);
    // At most 64 characters, counted as code points so that a cut never
    // splits a character in two.
    const code = typeof r.user_code === "string" ? Array.from(r.user_code.trim()).slice(0, 64).join("") : "";
    if (!url || !code) return null;
    const exp = typeof r.expires_in === "number" && r.expires_in > 0 ? now + r.expires_in * 1000 : null;
    return { event: "code", url, code, expiresAt: exp };
  }
  if (r.event === "connected") return { event: "connected" };
  if (r.event === "error") {
    const code = typeof r.code === "string" && /^[a-z0-9_.-]{1,64}$/.test(r.code) ? r.code : "error";
    const message = typeof r.message === "string" ? r.message.trim() : "";
    return { event: "error", code, message };
  }
  return null;
}

// An https page "/device" (or "/device/") on a sub-host of the service's own
// domain: opened by the app itself. Anything else, the bare domain among
// them, is only shown.
export function opensByItself(url: string, domain = SERVICE_DOMAIN): boolean {
  // The same address test the core makes before it opens a page: no port,
  // no user part, no blank or control character.
  if (!url.startsWith("https://") || /[\s\p{Cc}]/u.test(url)) return false;
  if (/[:@]/.test(url.slice(8).split(/[/?#]/)[0] ?? "")) return false;
  try {
    const u = new URL(url);
    if (u.protocol !== "https:") return false;
    const host = u.hostname.toLowerCase();
    if (!host.endsWith("." + domain)) return false;
    return u.pathname === "/device" || u.pathname === "/device/";
  } catch {
    return false;
  }
}

export function nextRun(previous: number, now = Date.now()): number {
  return Math.max(now, previous + 1);
}

const KEY_SENTENCES: Record<string, string> = {
  chat_key_bound: "Your team already knows another chat key for this computer. Remove that chat key on the web first, then sign in again.",
  chat_key_cleared: "Your team removed this computer's chat key. This computer makes a new one; sign in again.",
  chat_key_invalid: "This computer's chat key could not be set up, so this computer was not connected. Sign in again.",
  task_propose_key_bound:
    "Your team already knows another task proposal key for this computer. Remove it on the web first, then sign in again.",
  task_propose_key_cleared: "Your team removed this computer's task proposal key. This computer makes a new one; sign in again.",
  task_propose_key_invalid: "This computer's task proposal key could not be set up, so this computer was not connected. Sign in again.",
  optin_key_bound: "Your team already knows another task pickup key for this computer. Remove it on the web first, then sign in again.",
  optin_key_cleared: "Your team removed this computer's task pickup key. This computer makes a new one; sign in again.",
  optin_key_invalid: "This computer's task pickup key could not be set up, so this computer was not connected. Sign in again.",
  app_key_not_announced:
    "This version of Ondrel is too old to tell your team this computer's keys, so this computer was not connected. Update Ondrel, then connect again.",
  expired: "The sign-in page was not confirmed in time. Sign in again.",
  denied: "The sign-in was declined in your browser. Sign in again.",
};

export function interrupted(where: Where): string {
  return where === "dialog" ? "Sign-in was interrupted. Close this and connect again." : "Sign-in was interrupted. Try again.";
}

export function failureTitle(where: Where): string {
  return where === "dialog" ? "Not connected" : "Not signed in";
}

export function errorSentence(code: string, message: string, where: Where = "dialog"): string {
  const known = KEY_SENTENCES[code];
  if (known) return known;
  if (code === "interrupted") return interrupted(where);
  if (code === "config") {
    return /\broot[_ ]key\b|root public key/i.test(message)
      ? "This server needs its root public key before you can sign in. Ask the admin of this server for it, add it as root_key under [cloud] in the Ondrel config.toml (run ondrel config path to find the file), then sign in again."
      : "The Ondrel settings stop the sign-in. Run ondrel config path to find its config.toml, check it, then sign in again.";
  }
  return message ? message.replace(/Ondrel Cloud/g, "Ondrel") : "Ondrel did not start the sign-in.";
}

export interface View {
  state: "idle" | "failed" | "outdated" | "no_answer";
  title: string;
  text: string;
}

// What the sign-in shows once the command answered without "connected".
export function outcomeView(o: Outcome, codeShown: boolean, where: Where = "dialog"): View {
  const p = o.problem;
  const fail = (text: string): View => ({ state: "failed", title: failureTitle(where), text });
  if (p === "cancelled") return { state: "idle", title: "", text: "" };
  const outdated = o.events === 0 && (p === "outdated" || (!p && o.status !== null && o.status !== 0 && /unknown command/i.test(o.stderr)));
  if (outdated)
    return { state: "outdated", title: "Update Ondrel", text: `Update to Ondrel ${OUTDATED_VERSION} or newer to sign in from the app.` };
  if (p === "no_answer") return { state: "no_answer", title: "No answer", text: "Ondrel did not answer in time. Try again." };
  const words: Record<string, string> = {
    not_installed: "Ondrel is not installed on this computer.",
    app_only: "Ondrel did not recognise this app, so this computer was not connected. Quit and reopen Ondrel Code, then sign in again.",
    chat_key: "This computer's chat key could not be set up, so this computer was not connected. Sign in again.",
    task_key: "This computer's task proposal key could not be set up, so this computer was not connected. Sign in again.",
    optin_key: "This computer's task pickup key could not be set up, so this computer was not connected. Sign in again.",
    app_keys: "This computer's keys could not be set up, so this computer was not connected. Sign in again.",
    deadline: "The sign-in page was not confirmed in time. Sign in again.",
  };
  if (p && words[p]) return fail(words[p]);
  if (codeShown || o.events > 0 || (o.status === null && !p)) return fail(interrupted(where));
  return fail("Ondrel did not start the sign-in.");
}

export function validUntil(expiresAt: number): string {
  const d = new Date(expiresAt);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

const ADDRESS_REFUSAL = `Enter an https address with a host name only, such as ${USUAL_ADDRESS}.`;

// Another cloud address for one sign-in, checked as the core checks it:
// null for a blank field (the tool's own setting), else the normalised
// address or the refusal sentence.
export function checkAddress(text: string): { address: string | null } | { error: string } {
  const refuse = { error: ADDRESS_REFUSAL };
  let s = coreTrim(text);
  if (!s) return { address: null };
  if (s.endsWith("/")) s = s.slice(0, -1);
  if (new TextEncoder().encode(s).length > 256) return refuse;
  const sep = s.indexOf("://");
  if (sep < 0) return refuse;
  const scheme = s.slice(0, sep);
  const rest = s.slice(sep + 3);
  const colon = rest.indexOf(":");
  let host = colon < 0 ? rest : rest.slice(0, colon);
  const port = colon < 0 ? null : rest.slice(colon + 1);
  if (!/^[A-Za-z0-9.-]+$/.test(host) || /^[-.]/.test(host) || host.endsWith("-") || host.includes("..")) return refuse;
  host = host.toLowerCase();
  if (port !== null && (!/^[0-9]{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535)) return refuse;
  if (!(scheme === "https" || (scheme === "http" && (host === "localhost" || host === "127.0.0.1")))) return refuse;
  return { address: `${scheme}://${host}${port !== null ? ":" + port : ""}` };
}

// "Signs in at cloud.ondrel.dev", marked when it holds for this sign-in only.
export function addressLine(address: string, chosen: boolean): string {
  return `Signs in at ${address.replace(/^[a-z]+:\/\//, "")}${chosen ? " (this sign-in only)" : ""}`;
}

export interface Shown {
  title: string;
  reason?: string;
  body: string;
  link?: string;
  actions: Array<{ id: "reopen" | "copy" | "cancel" | "again"; label: string }>;
}

export interface RunnerView {
  phase: "idle" | "starting" | "code" | "connected" | "failed" | "outdated" | "no_answer";
  connected: boolean;
  code: { url: string; code: string; expiresAt: number | null; opened: boolean } | null;
  failure: null | ((where: Where) => { title: string; text: string });
}

// What a view shows of the runner: null when it has nothing to say (idle).
export function shownOf(r: RunnerView, where: Where): Shown | null {
  const own = where === "dialog" ? "This dialog continues on its own." : "This screen continues on its own.";
  const cancel = where === "screen" ? [{ id: "cancel" as const, label: "Cancel" }] : [];
  if (r.phase === "starting") return { title: "Starting the sign-in…", body: "", actions: cancel };
  if (r.phase === "code" && r.code) {
    const c = r.code;
    const reason = `Code ${c.code}` + (c.expiresAt ? ` · valid until ${validUntil(c.expiresAt)}` : "");
    return c.opened
      ? {
          title: "Continue in your browser",
          reason,
          body: `The sign-in page opened in your browser. Check that it shows this code, then sign in. ${own}`,
          actions: [{ id: "reopen", label: "Open the page again" }, ...cancel],
        }
      : {
          title: "Continue in your browser",
          reason,
          link: c.url,
          body: `Open this link in your browser, check that the page shows this code, then sign in. ${own}`,
          actions: [{ id: "copy", label: "Copy the link" }, ...cancel],
        };
  }
  if (r.phase === "connected" || (where === "dialog" && r.phase === "idle" && r.connected))
    return where === "dialog"
      ? { title: "Connected", body: "This computer is connected to your team.", actions: [] }
      : { title: "Signed in", body: "Checking your Ondrel sign-in.", actions: [] };
  if ((r.phase === "failed" || r.phase === "outdated" || r.phase === "no_answer") && r.failure) {
    const f = r.failure(where);
    return { title: f.title, body: f.text, actions: r.phase === "no_answer" ? [{ id: "again", label: "Try again" }] : [] };
  }
  return null;
}
