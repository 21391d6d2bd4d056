// The Lead token as the person sees it in Settings › Account: whether one
// is active and since when, and the setup text shown once next to a fresh
// token (the variable the `mcp` bridge reads, and the header for direct
// calls to the agent endpoint).
export const LEAD_ENV = "ONDREL_CLOUD_LEAD";
export const LEAD_HEADER = "X-Cloud-Lead";

export interface LeadState {
  active: boolean;
  created: number | null; // seconds since 1970
}

// The answer of a status, create or revoke; null when it is not one.
export function leadStateOf(v: unknown): LeadState | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.active !== "boolean") return null;
  const created = typeof o.created === "number" && Number.isFinite(o.created) && o.created >= 0 ? o.created : null;
  return { active: o.active, created: o.active ? created : null };
}

// The fresh token of a create answer: the kind prefix and 64 hexadecimal
// digits, nothing else (it goes into a shell line).
export function freshToken(v: unknown): string | null {
  const t = v && typeof v === "object" ? (v as Record<string, unknown>).token : null;
  return typeof t === "string" && /^[a-z][a-z-]*-[0-9a-f]{64}$/.test(t) ? t : null;
}

function createdText(created: number | null): string {
  if (!created) return "Active.";
  const d = new Date(created * 1000);
  return `Active since ${d.toLocaleDateString("en-GB", { day: "numeric", month: "short", year: "numeric" })}, ${d.toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" })}.`;
}

export interface LeadRow {
  sub: string;
  value: string;
  dim: boolean;
  actions: Array<{ id: "create" | "replace" | "revoke"; label: string }>;
}

export function leadRow(s: LeadState | null): LeadRow {
  const what = "Your own coding session outside the app (the Lead) calls the app's agent endpoint with it.";
  if (!s) return { sub: what, value: "Checking", dim: true, actions: [] };
  if (!s.active) return { sub: `${what} None is active.`, value: "None", dim: true, actions: [{ id: "create", label: "Create token" }] };
  return {
    sub: `${what} ${createdText(s.created)} Only its hash is kept here.`,
    value: "Active",
    dim: false,
    actions: [
      { id: "replace", label: "Replace…" },
      { id: "revoke", label: "Revoke…" },
    ],
  };
}

// What the person copies into the Lead's set-up.
export function leadSetupText(token: string): string {
  return `export ${LEAD_ENV}='${token}'\n\n# Direct calls to the agent endpoint carry the header:\n${LEAD_HEADER}: ${token}`;
}
