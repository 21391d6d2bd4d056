import { describe, expect, it } from "vitest";

import { INSTALL_COMMANDS, missingDetails, toolRows } from "../../../src/features/companion/checklist";

describe("Check your tools", () => {
  it.each([
    ["before the answers", null, null, false, ["Checking…", "Checking…"], [undefined, undefined]],
    ["while Ondrel installs", { ok: false }, null, true, ["Not found", "Installing"], [undefined, undefined]],
    [
      "with both found",
      { ok: true, line: "2.0.14 (Claude Code)" },
      { ok: true, line: "ondrel 3.12.6 (official)" },
      false,
      ["Ready", "Ready"],
      ["2.0.14", "3.12.6 · official source"],
    ],
  ] as const)("%s", (_case, claude, ondrel, installing, badges, versions) => {
    const rows = toolRows(claude, ondrel, installing);
    expect(rows.map((r) => r.badge)).toEqual(badges);
    expect(rows.map((r) => r.version)).toEqual(versions);
  });

  it("tells how to install what is missing", () => {
    const rows = toolRows({ ok: false }, { ok: false }, false);
    expect(rows.map((r) => [r.install, r.copyLabel])).toEqual([
      [INSTALL_COMMANDS.claude, "Copy the Claude Code install command"],
      [INSTALL_COMMANDS.ondrel, "Copy the Ondrel install command"],
    ]);
    expect(missingDetails(rows)).toBe(
      "Already installed? Ondrel looks on the PATH of your login shell. Open a new Terminal window and run claude --version and ondrel --version.",
    );
    expect(missingDetails(toolRows({ ok: true, line: "2.0" }, { ok: false }, false))).toBe(
      "Already installed? Ondrel looks on the PATH of your login shell. Open a new Terminal window and run ondrel --version.",
    );
    expect(missingDetails(toolRows({ ok: true, line: "2.0" }, null, false))).toBeNull();
  });
});
