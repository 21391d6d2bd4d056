// The companion tool as the interface sees it: what its local status asks
// for, how its version line reads, the "Connection" row, the live state of
// the daemon's event streams and the words of the installation dialogs.

export interface LocalStatus {
  state: string;
  version?: string | null;
  need?: string | null;
  pin?: string | null;
  reason?: string | null;
  path?: string | null;
}

export type NeededAction = "install" | "update" | null;

export function neededAction(status: LocalStatus | null | undefined): NeededAction {
  if (!status) return null;
  if (status.state === "missing") return "install";
  if (status.state === "old") return "update";
  return null;
}

export function olderSentence(need?: string | null): string {
  return "Older than this app needs" + (need ? `. This app works with Ondrel ${need} or newer.` : ".");
}

export interface VersionLine {
  modified: boolean;
  version?: string;
  build?: string;
  source?: string;
  short: string;
}

export function parseVersionLine(line: string): VersionLine {
  if (/^warning: modified redistribution/i.test(line)) return { modified: true, short: line };
  const m = /^(?:ondrel\s+)?v?(\d+\.\d+\.\d+[^\s(]*)(?:\s*\(([^)]*)\))?$/.exec(line.trim());
  if (!m) return { modified: false, short: line };
  const out: VersionLine = { modified: false, version: m[1], short: m[1] };
  for (const raw of (m[2] ?? "").split(",")) {
    const item = raw.trim();
    if (!item) continue;
    if (/^https?:\/\//i.test(item)) out.source ??= item;
    else if (out.build === undefined) out.build = item.toLowerCase() === "official" ? "official source" : item;
  }
  if (out.build) out.short = `${out.version} · ${out.build}`;
  return out;
}

export interface LiveState {
  live: boolean;
  types: string[];
  version: string | null;
}

interface Kind {
  key?: unknown;
  calls?: unknown;
  avg_ms?: unknown;
}

export interface ConnectionRow {
  text: string;
  badge: string;
  tone: "live" | "plain" | "dim";
}

export function connectionRow(answer: unknown, live: LiveState): ConnectionRow {
  const calls = ((answer as { calls?: { kinds?: Kind[] } } | null)?.calls?.kinds ?? []) as Kind[];
  let s = 0,
    c = 0,
    weighted = 0;
  for (const k of calls) {
    const n = typeof k.calls === "number" ? k.calls : 0;
    const key = typeof k.key === "string" ? k.key : "";
    if (key.startsWith("socket ")) {
      s += n;
      weighted += (typeof k.avg_ms === "number" ? k.avg_ms : 0) * n;
    } else if (key.startsWith("cli ")) c += n;
  }
  const avg = s > 0 ? Math.round(weighted / Math.max(1, s)) : null;
  const suffix =
    s + c === 0 ? "" : ` Since start: ${s} through the service${avg !== null ? ` (≈ ${avg} ms)` : ""}, ${c} through the command line.`;
  if (live.live)
    return {
      text: "Changes arrive from this computer's local service as they happen." + suffix,
      badge: "Live" + (live.version ? ` · ${live.version}` : ""),
      tone: "live",
    };
  if (s > 0)
    return {
      text: "The app reads through this computer's local service and checks for changes on a timer." + suffix,
      badge: "Service",
      tone: "plain",
    };
  return {
    text:
      "This Ondrel has no local service for the app yet, so it asks the command line and checks on a timer. Once Ondrel is updated, it switches over by itself." +
      suffix,
    badge: "Command line",
    tone: "dim",
  };
}

export function progressText(done: number, total: number): { percent: number; label: string } | null {
  if (!(total > 0)) return null;
  const mb = (n: number) => (n / 1048576).toFixed(1);
  return { percent: Math.round((done / total) * 100), label: `${mb(done)} of ${mb(total)} MB` };
}

export function installJobId(now = Date.now()): string {
  return "qv-local-" + now.toString(36);
}

export function confirmDialog(status: LocalStatus, action: "install" | "update"): { title: string; lines: string[]; primary: string } {
  if (action === "install")
    return {
      title: "Install Ondrel first?",
      lines: [
        "Agents on this computer work with Ondrel: shared context, the agent bus and its hooks. It is not installed yet.",
        `The app installs Ondrel${status.pin ? " " + status.pin : ""} for your user (no administrator rights), checks its checksum, and sets it up for the agents. It takes about a minute.`,
      ],
      primary: "Install Ondrel",
    };
  const version = /\d+\.\d+\.\d+/.exec(status.version ?? "")?.[0] ?? "an older version";
  const tail = status.need ? `; this app needs ${status.need} or newer.` : ".";
  const first = status.path
    ? `This app has no Ondrel of its own: its agents use the one in ${status.path}, which your terminal uses too. That one is ${version}${tail}`
    : `This computer has Ondrel ${version}${tail}`;
  const second = `The update${status.pin ? " to " + status.pin : ""} replaces ${status.path ?? "it"} in one step, then restarts Ondrel once, for a few seconds. Agents that are running keep working.`;
  return { title: "Update Ondrel first?", lines: [first, second], primary: "Update Ondrel" };
}
