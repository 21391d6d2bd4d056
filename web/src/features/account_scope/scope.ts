// The page's side of the account scope: which account the cloud status
// answers showed, compared piece by piece ("i=…;o=…;s=…;u=…") the same way
// the core compares them, an epoch that rises on every change, and the
// resets that views register to forget what they read for the old account;
// and the team's web site a status names.

export const ACCOUNT_CHANGED = "The account changed while Ondrel answered. Try again.";

export interface AccountPiece {
  key: string;
  value: string;
}

// Pieces split at ";" and at their first "="; pieces without "=" or with an
// empty key are ignored. A text without pieces is one piece with an empty
// key, so such texts compare as whole texts.
export function accountPieces(text: string): AccountPiece[] {
  const out: AccountPiece[] = [];
  for (const piece of text.split(";")) {
    const eq = piece.indexOf("=");
    if (eq > 0) out.push({ key: piece.slice(0, eq), value: piece.slice(eq + 1) });
  }
  return out.length ? out : [{ key: "", value: text }];
}

// The merged record when both texts name the same account (a shared key and
// no shared key whose values differ); null when they name another account.
export function sameAccountMerged(recorded: string, observed: string): string | null {
  const a = accountPieces(recorded);
  const b = accountPieces(observed);
  let shared = false;
  for (const pb of b)
    for (const pa of a)
      if (pa.key === pb.key) {
        if (pa.value !== pb.value) return null;
        shared = true;
      }
  if (!shared) return null;
  if (a.some((p) => p.key === "")) return recorded;
  const keys = new Set(a.map((p) => p.key));
  return [...a, ...b.filter((p) => p.key !== "" && !keys.has(p.key))].map((p) => `${p.key}=${p.value}`).join(";");
}

export function sameAccount(a: string, b: string): boolean {
  return sameAccountMerged(a, b) !== null;
}

// A signed-out state is held as this marker, which no account text can be.
const SIGNED_OUT = "\u0000signed-out";

// What a status answer shows: an account text, the signed-out marker, or
// null when nothing can be told from it.
export function observedAccount(s: { ok?: unknown; connected?: unknown; available?: unknown; account?: unknown }): string | null {
  if (s.ok !== true) return null;
  if (s.connected === true) return typeof s.account === "string" && s.account ? s.account : null;
  if (s.connected === false && s.available === true) return SIGNED_OUT;
  return null;
}

// Compares an observed state with the recorded one: the new record and
// whether the account changed. The first observation only records.
export function noteAccount(recorded: string | null, observed: string | null): { record: string | null; changed: boolean } {
  if (observed === null) return { record: recorded, changed: false };
  if (recorded === null) return { record: observed, changed: false };
  if (recorded === SIGNED_OUT || observed === SIGNED_OUT) return { record: observed, changed: recorded !== observed };
  const merged = sameAccountMerged(recorded, observed);
  return merged === null ? { record: observed, changed: true } : { record: merged, changed: false };
}

const scope = { record: null as string | null, epoch: 0 };
const resets: Array<() => void> = [];

export function accountEpoch(): number {
  return scope.epoch;
}

// Views register what to forget when the account changes.
export function onAccountChange(reset: () => void): void {
  if (!resets.includes(reset)) resets.push(reset);
}

// Observes a status answer read under `epoch` (an answer read under an older
// epoch is not looked at); answers whether the account changed.
export function observeStatus(s: Parameters<typeof observedAccount>[0], epoch = scope.epoch): boolean {
  if (epoch !== scope.epoch) return false;
  const { record, changed } = noteAccount(scope.record, observedAccount(s));
  scope.record = record;
  if (!changed) return false;
  scope.epoch++;
  for (const r of resets) r();
  return true;
}

// Runs an account-bound call and drops its answer when the account changed
// meanwhile (null then).
export async function scopedCall<T>(call: () => Promise<T>): Promise<T | null> {
  const epoch = scope.epoch;
  const answer = await call();
  return scope.epoch === epoch ? answer : null;
}

export function resetAccountScopeForTests(): void {
  scope.record = null;
  scope.epoch = 0;
  resets.length = 0;
}

// The team's web site: the status's https address, else the default cloud.
export const DEFAULT_CLOUD_WEB = "https://cloud.ondrel.com";

export function cloudSite(status: unknown): string {
  const w = (status as { web_url?: unknown } | null)?.web_url;
  return typeof w === "string" && w.startsWith("https://") ? w : DEFAULT_CLOUD_WEB;
}
