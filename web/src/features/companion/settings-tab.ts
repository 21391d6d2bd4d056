// The Ondrel tab of Settings: the companion tool on this computer with its
// installation button, the live-change Connection row, and the
// application's own version and folders.
import { requestSettingsDraw, settingsPage } from "../../app/settings";
import { computerName, live } from "../../app/state";
import { label } from "../../core/escape";
import { settingRow, settingsCard, settingValue } from "../../ui/components";
import { ondrelRow } from "./install";
import { connectionRow } from "./tool";
import { channel, companion, companionMissing, installButton, refreshChannel } from "./view";

// The companion tool on this computer, with its installation button.
function companionRow(): string {
  const r = ondrelRow(companion.version, companion.cache.status);
  const link = r.link
    ? label(r.link.prefix) +
      (r.link.official ? `<a href="${label(r.link.href)}" target="_blank" rel="noreferrer">${label(r.link.href)}</a>` : label(r.link.href))
    : "";
  const value = `<span title="${label(r.tip ?? "")}">${settingValue({ text: r.badge, dim: r.dim, dot: r.dot ?? undefined })}</span>`;
  const name = computerName(requestSettingsDraw) ?? "this computer";
  return settingRow({
    id: "set-ondrel-tool",
    title: `Ondrel on ${name}`,
    sub: label(r.text) + link,
    subMarkup: true,
    control: `<span class="set-ondrel-c">${value}${installButton("settings")}</span>`,
  });
}

// What the tab hands the cards of other features: the Connection row,
// which stands at the end of the health view's first card.
export interface OndrelTabShared {
  connection: string;
}

// Cards other features add below the tab's own, with their wiring. Parts
// with a rank come first, lowest first; the rest follow in the order they
// were added.
export interface OndrelTabPart {
  body: (shared: OndrelTabShared) => string;
  rank?: number;
  wire?: (page: HTMLElement) => void;
  click?: (ev: MouseEvent) => boolean;
  // Forgets what the part last asked, so the next draw asks again: the
  // companion tool may have changed under it.
  stale?: () => void;
}
export const ondrelTabParts: OndrelTabPart[] = [];

function rankedParts(): OndrelTabPart[] {
  const rank = (p: OndrelTabPart) => p.rank ?? Number.MAX_SAFE_INTEGER;
  return [...ondrelTabParts].sort((a, b) => rank(a) - rank(b));
}

export function staleOndrelParts(): void {
  for (const p of ondrelTabParts) p.stale?.();
}

export function wireOndrelParts(page: HTMLElement): void {
  for (const p of ondrelTabParts) p.wire?.(page);
}

export function clickOndrelParts(ev: MouseEvent): boolean {
  return ondrelTabParts.some((p) => p.click?.(ev) ?? false);
}

// When this computer last reached the team's cloud, while it is connected:
// the cloud's row, lent when it installs.
let lastContactRow: () => string = () => "";
export function setLastContactRow(row: () => string): void {
  lastContactRow = row;
}

export function ondrelTab(): string {
  const f = settingsPage.facts;
  if (settingsPage.tab === "ondrel") refreshChannel(requestSettingsDraw);
  const conn = connectionRow(channel.answer, live.state);
  const connection = settingRow({
    id: "set-connection",
    title: "Connection",
    sub: conn.text,
    control: settingValue({ text: conn.badge, dim: conn.tone === "dim", dot: conn.tone === "live" ? "done" : undefined }),
  });
  // Without the tool nothing below its own row can be used; the Connection
  // row, which says how the app reads without it, stands under that row.
  const missing = companionMissing();
  const tool = settingsCard({
    title: "Ondrel",
    rows: missing ? [companionRow(), connection] : [companionRow(), lastContactRow()],
  });
  const rows = [settingRow({ title: "Version", sub: f.version ? `Ondrel Code ${f.version}` : "Not known yet." })];
  if (f.data)
    rows.push(settingRow({ title: "Folders", sub: `<span class="mono">${label(f.data).replace(/\n/g, "<br>")}</span>`, subMarkup: true }));
  return (
    tool +
    settingsCard({ title: "Ondrel Code", rows }) +
    (missing
      ? ""
      : rankedParts()
          .map((p) => p.body({ connection }))
          .join(""))
  );
}

// Opening Settings asks for the Connection row's figures (at most every 10 s).
export function refreshConnection(): void {
  refreshChannel(requestSettingsDraw);
}
