// Get started's "Check your tools": one row per program a first session
// needs, what each row says, and how a missing one is installed.
import { parseVersionLine } from "./tool";

export type ToolCheck = { ok: true; line: string } | { ok: false } | null;

export interface ToolRow {
  name: string;
  state: "installing" | "checking" | "ready" | "missing";
  // The badge's word, and the short form of the version when it is ready.
  badge: string;
  version?: string;
  // For a missing tool: the command that installs it and the copy button's label.
  install?: string;
  copyLabel?: string;
  versionCommand: string;
}

export const INSTALL_COMMANDS = {
  claude: "curl -fsSL https://claude.ai/install.sh | bash",
  ondrel: "curl -fsSL https://ondrel.dev/install.sh | sh",
};

function row(
  name: string,
  check: ToolCheck,
  installing: boolean,
  install: string,
  versionCommand: string,
  short: (line: string) => string,
): ToolRow {
  if (installing) return { name, state: "installing", badge: "Installing", versionCommand };
  if (!check) return { name, state: "checking", badge: "Checking…", versionCommand };
  if (check.ok) return { name, state: "ready", badge: "Ready", version: short(check.line), versionCommand };
  return { name, state: "missing", badge: "Not found", install, copyLabel: `Copy the ${name} install command`, versionCommand };
}

// The agent program's row, then the companion tool's.
export function toolRows(claude: ToolCheck, ondrel: ToolCheck, ondrelInstalling: boolean): ToolRow[] {
  return [
    row("Claude Code", claude, false, INSTALL_COMMANDS.claude, "claude --version", (l) => l.replace(/\s*\(Claude Code\)\s*$/i, "").trim()),
    row("Ondrel", ondrel, ondrelInstalling, INSTALL_COMMANDS.ondrel, "ondrel --version", (l) => parseVersionLine(l).short),
  ];
}

// The "Details" of a checklist with missing tools; none when nothing is missing.
export function missingDetails(rows: ToolRow[]): string | null {
  const missing = rows.filter((r) => r.state === "missing").map((r) => r.versionCommand);
  if (!missing.length) return null;
  return `Already installed? Ondrel looks on the PATH of your login shell. Open a new Terminal window and run ${missing.join(" and ")}.`;
}
