// The Orchestrator's memory in Settings: whether her folder is synced with
// a vault of the team's cloud, when it last synced, and the capture gate's
// counts for this computer, read from her vault state.
import { age } from "../cloud/logic";

// Her folder's project as the cloud status reports it: whether it is
// shared, with which vault, and whether the sharing waits for the person.
interface VaultProject {
  shared: boolean;
  vault: string | null;
  waiting: boolean;
}

export interface VaultState {
  ok: unknown;
  error: unknown;
  connected: unknown;
  last_contact: unknown;
  project: VaultProject | null;
  capture: { considered: number; captured: number; rejected: Record<string, number> } | null;
  linked: string | null;
  identity: boolean;
  folder: string;
}

export function vaultStateOf(v: unknown): VaultState | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.folder !== "string" || typeof o.identity !== "boolean") return null;
  const c = o.capture as VaultState["capture"] | undefined;
  const capture =
    c && typeof c.considered === "number" && typeof c.captured === "number" && c.rejected && typeof c.rejected === "object" ? c : null;
  const p = o.project && typeof o.project === "object" ? (o.project as Record<string, unknown>) : null;
  const project = p
    ? { shared: p.shared === true, vault: typeof p.vault === "string" && p.vault ? p.vault : null, waiting: p.waiting === true }
    : null;
  return {
    ok: o.ok,
    error: o.error,
    connected: o.connected,
    last_contact: o.last_contact,
    project,
    capture,
    linked: typeof o.linked === "string" && o.linked ? o.linked : null,
    identity: o.identity,
    folder: o.folder,
  };
}

const REASONS: Record<string, string> = {
  no_reference: "no source",
  too_short: "too short",
  too_long: "too long",
  multi_claim: "several claims",
  multi_line: "several lines",
  not_sentence: "not a sentence",
  log_text: "looks like output",
  truncated: "cut off",
  screen_pii: "personal data",
  screen_secret: "secret",
  screen_local_path: "local path",
  episode_shape: "incomplete episode",
};

const n = (v: number) => v.toLocaleString("en-US");

export interface VaultRows {
  sub: string;
  value: string;
  dim: boolean;
  retry: boolean;
  capture: { sub: string; value: string } | null;
}

export function vaultRows(s: VaultState | null, now: number): VaultRows {
  if (!s) return { sub: "Asking Ondrel on this computer.", value: "Checking", dim: true, retry: false, capture: null };
  if (s.ok !== true) {
    const why = typeof s.error === "string" && s.error ? s.error : "Ondrel did not answer.";
    return { sub: `Kept in ${s.folder}. Whether it syncs is unknown: ${why}`, value: "Unknown", dim: true, retry: true, capture: null };
  }
  // Synced only when the status says her folder's project is shared; the
  // link file alone may name a vault that is not shared (yet).
  if (s.project?.shared !== true) {
    const waiting = s.project?.waiting === true ? " Waiting for your yes." : "";
    return {
      sub: `Kept only on this computer, in ${s.folder}.${waiting}`,
      value: "Only on this computer",
      dim: true,
      retry: false,
      capture: null,
    };
  }
  const vault = s.project.vault ?? s.linked;
  const at = typeof s.last_contact === "string" ? Date.parse(s.last_contact) : NaN;
  const last = Number.isFinite(at) ? `last sync on this computer ${age(now - at)} ago` : "last sync unknown";
  let capture: VaultRows["capture"] = null;
  if (s.capture) {
    const top = Object.entries(s.capture.rejected)
      .filter(([, count]) => typeof count === "number")
      .sort((a, b) => b[1] - a[1])
      .slice(0, 3)
      .map(([reason, count]) => `${REASONS[reason] ?? reason} ${n(count)}`);
    capture = {
      sub: `Counts for this computer, all shared folders; texts never leave it. Kept local: ${top.length ? top.join(", ") : "none"}.`,
      value: `${n(s.capture.captured)} of ${n(s.capture.considered)} shared`,
    };
  }
  const where = vault ? `Synced with the vault ${vault}` : "Synced";
  return { sub: `${where}; ${last}`, value: "Synced", dim: false, retry: false, capture };
}
