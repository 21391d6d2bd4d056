// The health view's plain logic: the answers' shapes and the texts of its
// rows and confirmations, free of the page.
import { esc } from "../../core/escape";
import type { AnswerOf } from "../../core/ipc";

// ------------------------------------------------------------------ answers

// The report; only a cached-only ask may find none.
export type HealthReport = NonNullable<AnswerOf<"qv_health">>;
export type Finding = NonNullable<HealthReport["doctor"]>["attention"][number];
export type Advice = NonNullable<Finding["advice"]>;
export type ServiceStatus = AnswerOf<"qv_services">;
export type UpdateState = AnswerOf<"qv_versions">;
export type Posture = AnswerOf<"qv_posture">;
export type QueryRecord = Posture["security"];

// A status query's document (the tool's own, always an object), or none.
export function statusDoc(r: QueryRecord | undefined): Record<string, unknown> | null {
  return r?.state === "ok" && r.doc !== null && typeof r.doc === "object" ? (r.doc as Record<string, unknown>) : null;
}

// Why a status query gave no document, when it says.
export function statusWhy(r: QueryRecord | undefined): string | undefined {
  return r && r.state !== "ok" ? r.why : undefined;
}

// ------------------------------------------------------------------ texts

export const RECOMMENDED_VERSION = "3.12.6";
export const UNSUPPORTED = `This Ondrel does not report it. Update to Ondrel ${RECOMMENDED_VERSION} or newer to see it here.`;

// Words the interface does not show as the companion tool writes them.
export const GLOSSARY_PATTERNS: RegExp[] = [/\bqueens?\b/i, /\bhive\b/i, /\bdrones?\b/i];
export const inGlossary = (text: string): boolean => GLOSSARY_PATTERNS.some((r) => r.test(text));

export function versionLabel(text: string | null | undefined): string | null {
  if (typeof text !== "string") return null;
  const t = text.trim();
  if (!t) return null;
  if (/^warning: modified redistribution/i.test(t)) return "Modified copy";
  const m = /^(?:ondrel\s+)?v?(\d+\.\d+\.\d+[^\s(]*)\s*(?:\([^)]*\))?$/.exec(t);
  return m ? m[1]! : t;
}

export function ageText(ms: number, now: number): string {
  const s = Math.max(0, Math.round((now - ms) / 1000));
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  return `${Math.round(s / 3600)} h ago`;
}

export const isTriple = (v: string): boolean => /^\d{1,4}\.\d{1,4}\.\d{1,4}$/.test(v);

// Passed, total and attention counts of the doctor summary.
export function healthCounts(d: NonNullable<HealthReport["doctor"]>): { passed: number; total: number; attention: number } {
  if (d.listed > 0) return { total: d.listed, attention: d.attention.length, passed: d.listed - d.attention.length };
  return { total: d.total, attention: d.needs_attention, passed: d.passed ?? d.total - d.needs_attention };
}

export function attentionPill(n: number): string {
  return `${n} need${n === 1 ? "s" : ""} attention`;
}

// The fix action an advice action stands for, when it has exactly one command.
export function fixActionOf(commands: string[]): string | null {
  if (commands.length !== 1) return null;
  const c = commands[0]!.trim();
  if (c === "ondrel doctor --fix") return "doctor-fix";
  if (c === "ondrel proxy disable") return "proxy-disable";
  return null;
}

export function adviceShowable(a: Advice): boolean {
  return ![a.title, a.detail, ...a.actions.flatMap((x) => [x.label, x.changes])].some(inGlossary);
}

export type Integration = NonNullable<HealthReport["integrations"]>[number];

export function integrationRank(i: Integration): number {
  const failing = i.checks.filter((c) => !c.ok).length;
  if (failing === 0 || i.in_app) return 0;
  return failing < i.checks.length ? 1 : 2;
}

export function integrationRow(i: Integration): { sub: string; pill: string; live: boolean; setUp: boolean } {
  const failing = i.checks.filter((c) => !c.ok);
  const missing = `Missing: ${failing.map((c) => c.name).join(", ")}.`;
  if (!failing.length)
    return {
      sub: i.checks.length ? `${i.checks.map((c) => c.name).join(", ")}: in place.` : "In place.",
      pill: "Connected",
      live: true,
      setUp: false,
    };
  const all = failing.length === i.checks.length;
  if (i.in_app)
    return {
      sub: `The app gives each ${i.name} session it starts its own Ondrel setup. Outside the app: ${all ? "not set up." : missing}`,
      pill: "Ready in the app",
      live: true,
      setUp: true,
    };
  return {
    sub: all ? `Ondrel is not set up for ${i.name}. Set up adds its MCP config, hooks and instructions.` : missing,
    pill: all ? "Not set up" : "Partly set up",
    live: false,
    setUp: true,
  };
}

export function sortedIntegrations(list: Integration[]): Integration[] {
  return list
    .map((i, n) => ({ i, n, r: integrationRank(i) }))
    .sort((a, b) => a.r - b.r || a.n - b.n)
    .map((x) => x.i);
}

// Sub-text (HTML) of the "Local service" row.
export function serviceText(s: ServiceStatus["service"]): string {
  if (s.listening && s.stopped_by_you) {
    const again =
      s.autostart === true
        ? "Ondrel started it again on its own (its autostart, at login or after a crash)."
        : s.autostart === false
          ? "It is running again, started outside the app."
          : "Ondrel or something else started it again; the app did not.";
    return `You stopped it. ${again} The app itself doesn’t start it.${s.autostart === false ? "" : " To keep it stopped, stop it and turn off the autostart."}`;
  }
  if (s.listening)
    return s.local_read
      ? "The app talks to Ondrel through its service on this computer (a private socket)."
      : "Running. This Ondrel's service has no routes for the app yet, so the app also asks the command line.";
  const base = s.stopped_by_you
    ? "Stopped by you. The app doesn’t start it again until you press Start; it asks the command line meanwhile."
    : "Not running. The app asks the command line meanwhile.";
  return base + (s.autostart === false ? " Ondrel’s autostart is off." : "");
}

// Sub-text (HTML) of the "Security" row for an "ok" record.
export function securityText(doc: Record<string, unknown>): string {
  const parts: string[] = [];
  if (doc.path_jail === true) parts.push(`Path jail on${doc.jail_detail != null ? `: ${esc(doc.jail_detail)}` : ""}.`);
  if (doc.path_jail === false) parts.push("Path jail off.");
  if (doc.shell != null) parts.push(`Shell: ${esc(doc.shell)}.`);
  if (doc.allow_paths_count != null) {
    const n = Number(doc.allow_paths_count);
    parts.push(`${esc(doc.allow_paths_count)} extra folder${n === 1 ? "" : "s"} allowed.`);
  }
  return parts.filter(Boolean).join(" ");
}

// Whether usage data is shared: known true, known false, or unknown.
export function usageShared(t: QueryRecord | undefined): boolean | null {
  const doc = statusDoc(t);
  if (!doc) return null;
  return !(doc.preference === "off" || doc.sending === false);
}

// ------------------------------------------------------------------ confirmations

export const QUIET_CONFIRMED = new Set(["service-stop", "service-disable", "service-enable", "proxy-stop"]);

export interface Confirmation {
  title: string;
  text: string;
  go: string;
  action: string;
  alt?: { go: string; action: string };
}

const FIXED: Record<string, Omit<Confirmation, "action">> = {
  "doctor-fix": {
    title: "Fix",
    go: "Run doctor --fix",
    text: "Ondrel repairs its setup on this computer, in a shell here so you can follow each step. Besides the shell hook, agent and editor configs, rules, hooks and skills, Ondrel 3.12.1's fix also moves its data folders into one place (old layouts, the XDG layout), comments out shell allowlist entries it finds wrong, removes project pins from global MCP configs, cleans stale proxy settings and URLs, resets a crash-loop counter and prunes orphaned knowledge.",
  },
  "setup-fix": {
    title: "Set up agents",
    go: "Set up all agents",
    text: "Ondrel sets up its MCP config, hooks and rules for every agent it finds on this computer (ondrel setup --fix), in a shell here.",
  },
  "proxy-disable": {
    title: "Proxy off",
    go: "Turn off proxy",
    text: "Turn off the Ondrel proxy on this computer? Ondrel restores each client's own model address (Claude Code and others go straight to their provider again), removes the proxy's autostart and stops measuring model cost, in a shell here (ondrel proxy disable).",
  },
  "secrets-off": {
    title: "Secrets detection off",
    go: "Turn off",
    text: "Turn off secrets detection on this computer? API keys and .env values would reach the agents unmasked. Ondrel asks you once more in the shell.",
  },
  "proxy-stop": {
    title: "Stop proxy",
    go: "Stop proxy",
    text: "Stop the Ondrel proxy on this computer? Sessions that reach their model through it lose that way until it runs again, and model cost is no longer measured.",
  },
  "service-disable": {
    title: "Stop and turn off autostart",
    go: "Stop and turn off autostart",
    text: "Stop Ondrel on this computer and turn off its autostart? It then stays stopped, also after the next login, until you press Start or turn the autostart on again.",
  },
  "service-enable": {
    title: "Turn on autostart",
    go: "Turn on autostart",
    text: "Turn on Ondrel’s autostart on this computer? Ondrel starts the service now, at every login and after a crash.",
  },
};

export interface ConfirmFacts {
  installed: string | null; // the installed version's label
  autostart: boolean | null;
  target: string | null; // the chosen update target
  kept: string | null;
  pinned: string | null;
}

export function confirmationFor(action: string, f: ConfirmFacts): Confirmation | null {
  const fixed = FIXED[action];
  if (fixed) return { ...fixed, action };
  const installed = f.installed ?? "the installed version";
  if (action === "service-stop") {
    if (f.autostart === false)
      return {
        title: "Stop service",
        go: "Stop",
        action,
        text: "Stop Ondrel on this computer? Its autostart is off, so it stays stopped: the app doesn’t start it again until you press Start, and asks the command line meanwhile.",
      };
    const lead = f.autostart === true ? "Ondrel’s autostart is on" : "If Ondrel’s autostart is on, as it usually is";
    return {
      title: "Stop service",
      go: "Stop",
      action,
      text: `Stop Ondrel on this computer? ${lead}, Ondrel starts it again on its own at the next login, or after a crash. The app itself doesn’t start it until you press Start. To keep it stopped, stop it and turn off the autostart.`,
      alt: { go: "Stop and turn off autostart", action: "service-disable" },
    };
  }
  if (action === "update-to") {
    if (!f.target) return null;
    return {
      title: `Update to ${f.target}`,
      go: `Update to ${f.target}`,
      action: `update-to:${f.target}`,
      text: `Update Ondrel on this computer from ${installed} to ${f.target}? Ondrel downloads it, checks it and rewires its setup, in a shell here. It may ask there whether to turn on automatic updates [y/N]: your answer decides, and Enter keeps them off.`,
    };
  }
  if (action === "update-rollback") {
    if (f.kept)
      return {
        title: `Roll back to ${f.kept}`,
        go: `Roll back to ${f.kept}`,
        action,
        text: `Go back on this computer from ${installed} to ${f.kept}, the verified copy Ondrel kept at the last update? It runs in a shell here.`,
      };
    return {
      title: "Roll back",
      go: "Roll back",
      action,
      text: "Go back to the copy Ondrel kept at the last update on this computer? The app can’t name that version: this Ondrel gave no update receipt it could read. Ondrel names it in the shell before it restores it.",
    };
  }
  if (action === "update-unpin") {
    const head = f.pinned
      ? `Unpin Ondrel ${f.pinned} on this computer?`
      : "Unpin Ondrel on this computer? The app can’t name the pinned version: it was not pinned from here, and this Ondrel does not report its pin.";
    return {
      title: f.pinned ? `Unpin ${f.pinned}` : "Unpin",
      go: f.pinned ? `Unpin ${f.pinned}` : "Unpin",
      action,
      text: `${head} If an update schedule is turned on (ondrel update --schedule), Ondrel may then update itself to the newest release.`,
    };
  }
  return null;
}
