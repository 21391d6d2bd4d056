// The Connectors tab's pure parts: what the provider list answer says, the
// rows with their status words, buttons and hints, the texts of a check, and
// the connect form's own checks. Nothing here touches the page.
import type { ProviderCheck, ProviderEntry, ProvidersAnswer } from "./commands";

export const CONNECTORS_VERSION = "3.12.6";

// ------------------------------------------------------------------ the connect form's settings

export type SettingForm = "token" | "address" | "host" | "email" | "project" | "database";

export interface ProviderSetting {
  name: string;
  label: string;
  secret: boolean;
  optional: boolean;
  form: SettingForm;
  help: string;
  placeholder?: string;
}

// The only providers whose settings the application sends, in table order.
export const PROVIDER_SETTINGS: Record<string, ProviderSetting[]> = {
  github: [
    {
      name: "GITHUB_TOKEN",
      label: "Access token",
      secret: true,
      optional: false,
      form: "token",
      help: "A personal access token that can read the repository's issues and pull requests.",
    },
    {
      name: "GITHUB_API_URL",
      label: "API address",
      secret: false,
      optional: true,
      form: "address",
      placeholder: "https://github.example.com/api/v3",
      help: "Only for a GitHub Enterprise server. Empty: GitHub's public service, and an address saved before is cleared.",
    },
  ],
  gitlab: [
    {
      name: "GITLAB_TOKEN",
      label: "Access token",
      secret: true,
      optional: false,
      form: "token",
      help: "A personal access token with the read_api scope.",
    },
    {
      name: "GITLAB_HOST",
      label: "GitLab address",
      secret: false,
      optional: true,
      form: "host",
      placeholder: "gitlab.example.com",
      help: "Only for a self-hosted GitLab. Empty: GitLab's public service, and an address saved before is cleared.",
    },
  ],
  jira: [
    {
      name: "JIRA_URL",
      label: "Site address",
      secret: false,
      optional: false,
      form: "address",
      placeholder: "https://example.atlassian.net",
      help: "The address you open Jira at.",
    },
    {
      name: "JIRA_EMAIL",
      label: "Email",
      secret: false,
      optional: false,
      form: "email",
      help: "The email of the Jira account the token belongs to.",
    },
    { name: "JIRA_TOKEN", label: "API token", secret: true, optional: false, form: "token", help: "" },
    {
      name: "JIRA_PROJECT",
      label: "Project key",
      secret: false,
      optional: true,
      form: "project",
      placeholder: "PROJ",
      help: "Limits the tickets to one Jira project. Empty: every project the account sees, and a key saved before is cleared.",
    },
  ],
  postgres: [
    {
      name: "DATABASE_URL",
      label: "Database address",
      secret: true,
      optional: false,
      form: "database",
      help: "A connection address with its user and password. Use a user that may only read.",
    },
  ],
};

export const VALUE_LIMIT = 4096;

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

// One field's value as it is sent, or the sentence shown under the field.
export function checkSetting(s: ProviderSetting, raw: string): { value: string } | { message: string } {
  const v = raw.trim();
  if (!v) return s.optional ? { value: "" } : { message: `Enter the ${s.label.toLowerCase()}.` };
  if ([...v].length > VALUE_LIMIT || CONTROL.test(v)) return { message: `One line of at most ${VALUE_LIMIT} characters.` };
  switch (s.form) {
    case "token":
      return /\s/.test(v) ? { message: "A token has no spaces." } : { value: v };
    case "address":
      return /^https?:\/\/[^/\s?#:]+(:\d{1,5})?(\/\S*)?$/.test(v)
        ? { value: v.replace(/\/+$/, "") }
        : { message: "An address that starts with https://." };
    case "host": {
      const host = v.replace(/^https?:\/\//, "").replace(/\/+$/, "");
      return /^[A-Za-z0-9.-]+(:\d{1,5})?$/.test(host)
        ? { value: v.replace(/\/+$/, "") }
        : { message: "A host name, such as gitlab.example.com." };
    }
    case "email":
      return /^[^\s@]+@[^\s@]+$/.test(v) ? { value: v } : { message: "An email address." };
    case "project":
      return /^[A-Za-z][A-Za-z0-9_]{0,63}$/.test(v) ? { value: v } : { message: "A project key, such as PROJ." };
    case "database":
      return /^postgres(ql)?:\/\/\S+$/.test(v) ? { value: v } : { message: "An address that starts with postgres://." };
  }
}

// Every field of the provider in table order, optional empty ones with an
// empty value; the first field that does not check is named instead.
export function checkConnectForm(
  id: string,
  values: Record<string, string>,
): { field: string; message: string } | { pairs: Array<[string, string]> } {
  const pairs: Array<[string, string]> = [];
  for (const s of PROVIDER_SETTINGS[id] ?? []) {
    const r = checkSetting(s, values[s.name] ?? "");
    if ("message" in r) return { field: s.name, message: r.message };
    pairs.push([s.name, r.value]);
  }
  return { pairs };
}

// ------------------------------------------------------------------ checks

export function providerName(p: ProviderEntry): string {
  return typeof p.display_name === "string" && p.display_name ? p.display_name : p.id;
}

// What a check says, in one line.
export function checkText(name: string, c: ProviderCheck): string {
  if (c.connected) {
    let t = "Connected";
    if (typeof c.account === "string" && c.account) t += ` as ${c.account}`;
    if (typeof c.latency_ms === "number") t += ` · ${c.latency_ms} ms`;
    return t;
  }
  switch (c.reason) {
    case "not_configured":
      return `${name} is not set up yet: Ondrel has no ${name} sign-in. Connect gives it one.`;
    case "auth":
      return `${name} refused the sign-in: the credentials Ondrel uses were not accepted.`;
    case "unreachable":
    case "timeout":
      return `${name} could not be reached. Try again later.`;
    case "rate_limited":
      return `${name} is limiting requests. Try again later.`;
    case "not_found":
      return `${name} did not find the project or repository Ondrel asked for.`;
    default:
      return typeof c.error === "string" && c.error ? c.error : `${name} did not connect.`;
  }
}

// ------------------------------------------------------------------ the list

export function statusWord(status: string | undefined): string {
  const s = status ?? "";
  if (s === "available" || s === "ready" || s === "configured") return "Set up";
  if (s === "not_configured") return "Not set up";
  if (s === "requires_auth" || s === "auth") return "Needs sign-in";
  if (s === "disabled") return "Off";
  const words = s.replace(/_/g, " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

function sourceHint(name: string, source: string | undefined): string {
  if (source === "mcp_bridge") return `${name} comes from an MCP server Ondrel is set up to use. Its sign-in is that server's own.`;
  if (source === "config") return `${name} is defined in this project's .ondrel/providers folder; its sign-in is set there.`;
  if (source === "space") return `${name} is found on its own once this project is linked to a space.`;
  return "";
}

export interface ConnectorRow {
  id: string;
  name: string;
  status: string;
  // The Connect (or Change) button, for the providers whose settings the app sends.
  connect: "Connect" | "Change" | null;
  showCheck: boolean;
  // What a row of another source says in place of Connect; kept after a check.
  hint: string;
  // The text of the last check, or "".
  checked: string;
  filterText: string;
}

export function connectorRow(p: ProviderEntry, check: ProviderCheck | null): ConnectorRow {
  const name = providerName(p);
  const builtin = p.source === undefined || p.source === null || p.source === "builtin";
  const connectable = builtin && Object.hasOwn(PROVIDER_SETTINGS, p.id);
  const connected = check ? check.connected : ["available", "ready", "configured"].includes(p.status ?? "");
  const status = statusWord(p.status);
  const hint = builtin ? "" : sourceHint(name, p.source);
  const checked = check ? checkText(name, check) : "";
  return {
    id: p.id,
    name,
    status,
    connect: connectable ? (connected ? "Change" : "Connect") : null,
    showCheck: p.checkable !== false && !(connectable && !connected && !check),
    hint,
    checked,
    filterText: [name, p.id, status, hint, checked].join(" ").toLowerCase(),
  };
}

type ProvidersDoc = { enabled?: unknown; providers?: unknown };

// The companion tool's document as it came, when it is an object.
function docOf(answer: ProvidersAnswer | null): ProvidersDoc | null {
  const doc = answer?.available ? answer.doc : null;
  return doc && typeof doc === "object" ? (doc as ProvidersDoc) : null;
}

// The providers of an answer's document, each an object with a text id.
export function providerList(answer: ProvidersAnswer | null): ProviderEntry[] | null {
  const list = docOf(answer)?.providers;
  if (!Array.isArray(list)) return null;
  return list.filter((p): p is ProviderEntry => !!p && typeof p === "object" && typeof (p as { id?: unknown }).id === "string");
}

// The number of connectors, when the list is known.
export function connectorCount(answer: ProvidersAnswer | null): number | undefined {
  return providerList(answer)?.length;
}

export type ConnectorsShown =
  | { kind: "remote" }
  | { kind: "no-project" }
  | { kind: "loading" }
  | { kind: "failed"; error: string }
  | { kind: "update"; text: string }
  | { kind: "unavailable"; why: string }
  | { kind: "off" }
  | { kind: "empty" }
  | { kind: "list"; providers: ProviderEntry[] };

// What the tab shows for the project: `answer` is the last answer read,
// `error` the last rejected call's text.
export function connectorsShown(o: {
  remote: boolean;
  folder: string | null;
  answer: ProvidersAnswer | null;
  error: string | null;
}): ConnectorsShown {
  if (o.remote) return { kind: "remote" };
  if (!o.folder) return { kind: "no-project" };
  const a = o.answer;
  if (!a) return o.error !== null ? { kind: "failed", error: o.error } : { kind: "loading" };
  const doc = docOf(a);
  const why = a.available ? "" : a.why;
  if ((!a.available && a.code === "not_offered") || (!doc && !why))
    return { kind: "update", text: `Update to Ondrel ${CONNECTORS_VERSION} or newer to see the project's connectors here.` };
  if (!doc) return { kind: "unavailable", why: why || "Ondrel did not answer." };
  if (doc.enabled === false) return { kind: "off" };
  const providers = providerList(a) ?? [];
  return providers.length ? { kind: "list", providers } : { kind: "empty" };
}
