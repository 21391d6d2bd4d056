// How the account views read a cloud status: the workspace's normal form,
// the account kind and name, this computer's name, the metrics row, the
// plan chip, ages, project sharing, and the sign-out texts.
import { normaliseWorkspace } from "../tasks/logic";

export interface Status {
  ok?: boolean;
  code?: string;
  error?: string;
  available?: boolean;
  connected?: boolean;
  workspace?: string | null;
  org?: string | null;
  org_slug?: string | null;
  instance?: string | null;
  plan?: string | null;
  plan_line?: string | null;
  rights?: unknown;
  metrics_sharing?: string | null;
  metrics_team?: boolean | null;
  metrics_rule_off?: string | null;
  web_url?: string | null;
  last_contact?: string | null;
  project?: { shared?: boolean; vault?: string | null; waiting?: boolean } | null;
  [k: string]: unknown;
}

export const clean = (s: unknown): string => (typeof s === "string" ? s.replace(/\s+/g, " ").trim() : "");

export { normaliseWorkspace };

const signedIn = (s: Status | null): s is Status => !!s && s.ok === true && s.connected === true;

export function accountKind(s: Status | null): "personal" | "team" {
  const plan = typeof s?.plan === "string" ? s.plan.trim() : "";
  return /^personal(?![\p{L}])/iu.test(plan) ? "personal" : "team";
}

export const kindLabel = (s: Status | null): string => (accountKind(s) === "personal" ? "Personal" : "Team");

function looksLikeSlug(c: string, slug: string): boolean {
  const bare = slug.replace(/^@/, "");
  if (bare && c.toLowerCase() === bare.toLowerCase() && !/\p{Lu}/u.test(c) && !/\s/u.test(c)) return true;
  return /^@?[\p{Ll}0-9]+(?:[-_][\p{Ll}0-9]+)+$/u.test(c);
}

export function accountName(s: Status | null): string {
  if (!signedIn(s)) return "Ondrel";
  const ws = clean(s.workspace).replace(/\s*\([^()]*\)$/, "");
  const candidates = [ws, clean(s.org)].filter((c) => c);
  if (!candidates.length) return "Ondrel";
  const slug = clean(s.org_slug);
  return candidates.find((c) => !looksLikeSlug(c, slug)) ?? kindLabel(s);
}

export function computerName(s: Status | null): string | null {
  let n = typeof s?.instance === "string" ? s.instance.trim() : "";
  n = n
    .replace(/\.$/, "")
    .replace(/\.local$/i, "")
    .trim();
  return n || null;
}

// The web address only when it is https.
export function webAddress(s: Status | null): string | null {
  return typeof s?.web_url === "string" && s.web_url.startsWith("https://") ? s.web_url : null;
}

export function planChip(s: Status): string {
  const p = typeof s.plan === "string" ? s.plan.trim().toLowerCase() : "";
  return p === "personal" ? "Personal" : p === "team" ? "Team" : p === "enterprise" ? "Enterprise" : "No plan";
}

export function planText(s: Status): string {
  return typeof s.plan_line === "string" && s.plan_line && s.plan_line !== s.plan ? s.plan_line : "";
}

const METRICS_COMMON = "Hourly counts only; never content, paths or prompts.";
const RULE_WORDS: Record<string, string> = { workspace: "for your team", vault: "for a project", instance: "for this computer" };

export interface MetricsRow {
  value: string;
  text: string;
  dim?: boolean;
  switchOn: boolean | null; // null: no switch
}

// `wish` is the last value the person sent from this computer.
export function metricsRow(s: Status, wish: boolean | null): MetricsRow {
  const state = s.metrics_sharing;
  if (state === "on") return { value: "On", text: `${METRICS_COMMON} Shared from this computer.`, switchOn: true };
  if (state === "off") {
    const rights = Array.isArray(s.rights) ? s.rights : [];
    let reason = "";
    if (rights.length && !rights.includes("metrics.upload")) reason = "Your plan in Ondrel does not include them on this computer.";
    else if (s.metrics_team === false) reason = "Your team turned them off in Ondrel; a team admin can turn them on.";
    else if (typeof s.metrics_rule_off === "string" && s.metrics_rule_off)
      reason = `A rule your team set in Ondrel ${RULE_WORDS[s.metrics_rule_off] ?? "for your company"} keeps them off; a team admin can change it.`;
    if (reason) return { value: "Off", text: `${METRICS_COMMON} ${reason}`, switchOn: null };
    const tail =
      wish === true ? " Turned on here, but your account's settings in Ondrel keep them off." : " Not shared from this computer.";
    return { value: "Off", text: METRICS_COMMON + tail, switchOn: false };
  }
  if (state === "needs_confirmation")
    return {
      value: "Off",
      text: `${METRICS_COMMON} Not shared yet. Once Ondrel on this computer is updated, they are shared without asking.`,
      switchOn: null,
    };
  return { value: "Unknown", text: METRICS_COMMON, dim: true, switchOn: null };
}

export function age(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 48) return `${h}h`;
  return `${Math.floor(h / 24)}d`;
}

// ------------------------------------------------------------------ sign-out

export const SIGN_OUT_WORDS = [
  "signed_out",
  "not_connected",
  "pending",
  "refused",
  "outdated",
  "not_installed",
  "no_answer",
  "failed",
] as const;
export type SignOutWord = (typeof SIGN_OUT_WORDS)[number];

const NOTICES: Record<SignOutWord, [string, boolean]> = {
  signed_out: ["Signed out. Sign in with the same account or another one.", false],
  not_connected: ["This computer was not signed in. Sign in with the account you want.", false],
  pending: [
    "Ondrel could not be reached, so this computer is still signed in and nothing was removed. It signs out on its own once Ondrel answers.",
    true,
  ],
  refused: [
    "Ondrel did not sign this computer out, so nothing changed. Try again later, or remove this computer from your team in Ondrel in the browser.",
    true,
  ],
  outdated: ["Update to Ondrel 3.12.7 or newer to sign out from the app.", true],
  not_installed: ["Ondrel is not installed on this computer.", true],
  no_answer: ["Ondrel did not answer in time. Try again.", true],
  failed: ["Ondrel did not sign this computer out. Try again.", true],
};

export function signOutWord(answer: unknown): SignOutWord {
  return typeof answer === "string" && (SIGN_OUT_WORDS as readonly string[]).includes(answer) ? (answer as SignOutWord) : "failed";
}

export function signOutNotice(word: SignOutWord): { text: string; error: boolean } {
  const [text, error] = NOTICES[word];
  return { text, error };
}

const KEEPS =
  "Your projects, roles, sessions and settings stay. This computer's copies of your team's knowledge, docs and tasks are removed; they stay in your account, except drafts you have not sent yet.";

export function signOutDialog(from: "sign_out" | "add_team", s: Status | null): { title: string; lines: string[]; action: string } {
  const name = signedIn(s) ? accountName(s).trim() : "your team";
  if (from === "add_team")
    return {
      title: "Add a team",
      lines: [
        `This computer is signed in to ${name}. It uses one account at a time: to add a team of another account, sign out here and sign in with that account.`,
        KEEPS,
      ],
      action: "Sign out and switch account",
    };
  return {
    title: "Sign out of Ondrel?",
    lines: [
      `This computer signs out of ${name} and frees its place in the team.`,
      KEEPS,
      "Afterwards, sign in with the same account or another one.",
    ],
    action: "Sign out",
  };
}

// Team mode after a status: off when the account changed, on for a
// connected team account, unchanged for an answer that says nothing.
export function teamMode(s: Status | null, was: boolean): boolean {
  if (!s) return was;
  if (s.code === "account_changed") return false;
  if (s.ok === true) return s.connected === true && accountKind(s) === "team";
  return was;
}

// The user row's state chip.
export function userRowChip(s: Status | null): { state: "idle" | "live" | "off"; text: string; tip: string } {
  if (!s) return { state: "idle", text: "Checking", tip: "Checking whether this computer is connected to your account" };
  if (signedIn(s))
    return { state: "live", text: "Online", tip: "Online: this computer is connected to your account and shares with your team" };
  return { state: "off", text: "Not connected", tip: "Not connected: this computer works on its own until you sign in" };
}

// ------------------------------------------------------------------ the side bar

const NOT_NAMES = new Set(
  "cloud ondrel ondrelcloud queen agent bot ci runner gitlabrunner build builder deploy admin administrator root user guest ubuntu debian ec2user nobody daemon system service you me thismac thiscomputer personal team workspace".split(
    " ",
  ),
);

function acceptableName(raw: unknown, login: string): string | null {
  const n = clean(raw);
  if (!n) return null;
  const rest = n.replace(/^session[-_ ]?/i, "");
  if (/^[0-9a-f]+(?:-[0-9a-f]+)*$/i.test(rest) && rest.replace(/-/g, "").length >= 6 && /\d/.test(rest)) return null;
  if (/cloud/i.test(n)) return null;
  if (login && n.toLowerCase() === login.toLowerCase()) return null;
  if (NOT_NAMES.has(n.toLowerCase().replace(/[\s._-]/g, ""))) return null;
  return n;
}

// The name in the user row, and the note under it when the name is this
// computer's user's own.
export function userName(
  status: Status | null,
  o: { login: string; fullName: string; computer: string | null },
): { name: string; note: string | null } {
  const s = status ? normaliseWorkspace(status) : null;
  const login = o.login.trim();
  if (signedIn(s)) {
    const ws = clean(s.workspace);
    const inParens = /\(([^()]*)\)$/.exec(ws)?.[1] ?? "";
    const email = clean(s.person_email);
    const emailOk = /^[^\s@]*@[^\s@]*\.[^\s@]*$/.test(email) && email.toLowerCase() !== login.toLowerCase();
    const account = accountName(s);
    const name =
      acceptableName(s.person, login) ??
      acceptableName(inParens, login) ??
      (accountKind(s) === "personal" ? acceptableName(s.org, login) : null) ??
      (emailOk ? email : null) ??
      (account !== "Ondrel" ? acceptableName(account, login) : null);
    return { name: name ?? "This computer", note: null };
  }
  const full = acceptableName(o.fullName, login);
  if (full) return { name: full, note: o.computer ? `User of ${o.computer}` : "User of this computer" };
  return { name: "This computer", note: null };
}

// This computer's name as the account knows it, or its own name when the
// two are one computer.
export function shownComputerName(s: Status | null, own: { name: string | null; hosts: string[] }): string | null {
  const inst = computerName(s);
  const tidy = (n: string) =>
    n
      .trim()
      .replace(/\.$/, "")
      .replace(/\.local$/i, "")
      .trim();
  const slug = (n: string) =>
    n
      .toLowerCase()
      .replace(/[^\p{L}\p{N}]+/gu, "-")
      .replace(/^-+|-+$/g, "");
  if (!inst) return own.name || null;
  if (own.name) {
    const hosts = own.hosts.map(tidy).filter((h) => h);
    if (hosts.some((h) => h.toLowerCase() === inst.toLowerCase()) || slug(own.name) === slug(inst)) return own.name;
  }
  return inst;
}

// The account row at the head of the side bar.
export function accountRow(s: Status | null, computer: string | null, updateNotice: string): { title: string; sub: string; tip: string } {
  const title = accountName(s ? normaliseWorkspace(s) : null);
  if (!s) return { title, sub: "Checking…", tip: "Checking Ondrel…" };
  if (s.ok !== true) {
    if (s.code === "not_installed")
      return { title, sub: "Ondrel is not installed.", tip: "Ondrel is not installed on this computer. Install it in Settings › Ondrel." };
    if (s.code === "needs_update") return { title, sub: "Ondrel needs an update.", tip: updateNotice };
    return { title, sub: "Status unknown", tip: `Ondrel: unknown — ${clean(s.error) || "no answer"}` };
  }
  if (s.connected !== true) return { title, sub: "Not connected", tip: "This computer is not connected to your team" };
  const plan = clean(s.plan);
  const tip = `${kindLabel(s)} · ${title}${computer ? ` · this computer: ${computer}` : ""}`;
  return { title, sub: plan ? `${plan} plan` : "Ondrel", tip };
}

export interface MenuEntry {
  value: string;
  label: string;
  note?: string;
  disabled?: boolean;
  heading?: string;
  // A separator line drawn above this entry.
  separator?: boolean;
}

// The account menu, in order, under the account kind's heading; "current"
// marks the account in use.
export function accountMenu(s: Status | null, computer: string | null): MenuEntry[] {
  const st = s ? normaliseWorkspace(s) : null;
  const out: MenuEntry[] = [];
  const heading = kindLabel(st);
  if (signedIn(st)) {
    const plan = clean(st.plan);
    const note = [plan ? `${plan} plan` : "", computer ?? ""].filter((x) => x).join(" · ");
    out.push({ value: "current", label: clean(st.workspace) || kindLabel(st), heading, ...(note ? { note } : {}) });
  } else out.push({ value: "none", label: "This computer is not connected to a team yet.", heading, disabled: true });
  const rest: MenuEntry[] = [];
  if (webAddress(st)) rest.push({ value: "open", label: "Open Ondrel in the browser" });
  rest.push(signedIn(st) ? { value: "add-team", label: "Add a team…" } : { value: "connect", label: "Connect this computer…" });
  rest[0]!.separator = true;
  out.push(...rest);
  return out;
}

// "Last contact" of the Connection card: the age and the full text, when
// the text reads as a date.
export function lastContact(s: Status | null, now: number): { value: string; tip: string } | null {
  if (!signedIn(s) || typeof s.last_contact !== "string") return null;
  const at = Date.parse(s.last_contact);
  if (!Number.isFinite(at)) return null;
  return { value: `${age(now - at)} ago`, tip: s.last_contact };
}

// A project's line: its sharing, or why it is only here.
export function projectSharingLine(project: Status | null, account: Status | null): string {
  const p = project?.ok === true ? project.project : null;
  if (p?.shared === true) return sharingLabel(typeof p.vault === "string" ? p.vault : null, account);
  let line = "Only on this computer";
  if (!project) {
    if (signedIn(account)) line += " · Checking sharing…";
  } else if (project.ok !== true) line += " · Sharing could not be checked";
  else if (p?.waiting === true) line += " · Waiting for your yes";
  return line;
}

function ownerPart(v: string | null | undefined, needSlash: boolean): string | null {
  if (typeof v !== "string") return null;
  const t = v.trim();
  if (needSlash) {
    const i = t.indexOf("/", 1);
    if (i < 0) return null;
    return t.slice(0, i).trim().replace(/^@/, "").toLowerCase() || null;
  }
  return t.replace(/^@/, "").toLowerCase() || null;
}

export function sharingLabel(vault: string | null, account: Status | null): string {
  const owner = ownerPart(vault, true);
  const team = signedIn(account) ? ownerPart(account.org_slug, false) : null;
  if (!owner || !team) return "Shared";
  const personalLike = accountKind(account) === "personal" || /^p-[0-9a-f]{16}$/i.test(team);
  if (owner !== team) return personalLike ? "Shared" : "Shared from another account";
  return personalLike ? "Shared with your account" : "Shared with your team";
}
