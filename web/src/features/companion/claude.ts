// Get started checks the installed Claude Code each time the view opens.
// Until the first session it also asks the companion's version and lists
// both in "Check your tools".
import { nav } from "../../app/frame";
import { onBoot, onEnterView } from "../../app/registry";
import { esc, label } from "../../core/escape";
import { hasBridge } from "../../core/ipc";
import { badge, button, codeBlock, details, dot } from "../../ui/components";
import { missingDetails, toolRows, type ToolCheck, type ToolRow } from "./checklist";
import * as commands from "./commands";
import { companion, onCompanionChange, probeVersion } from "./view";

// The Claude Code version line, null while none was found.
export let claudeVersion: string | null = null;
// The last check of Claude Code: null before its answer.
let claudeCheck: ToolCheck = null;
// Whether the checklist waits for the companion's answer to its own call.
let ondrelPending = false;

export function claudeLine(version: string | null): string {
  if (!version) return "Claude Code was not found on your login PATH. Install it, or start another agent below.";
  const bare = version.replace(/\s*\(Claude Code\)\s*$/i, "");
  return `${/claude code/i.test(bare) ? bare : `Claude Code ${bare}`} is on this computer.`;
}

export async function checkStartPrograms(): Promise<void> {
  claudeCheck = null;
  const listing = !nav.onboarded;
  ondrelPending = listing;
  drawChecklist();
  const ondrel = listing ? probeVersion().finally(() => void (ondrelPending = false)) : null;
  const [claude] = await Promise.all([commands.claudeVersion().catch(() => null), ondrel]);
  claudeVersion = typeof claude === "string" && claude.trim() ? claude.trim() : null;
  claudeCheck = claudeVersion ? { ok: true, line: claudeVersion } : { ok: false };
  drawChecklist();
  const slot = document.getElementById("compose-claude");
  if (!slot) return;
  slot.textContent = claudeLine(claudeVersion);
  slot.hidden = !nav.onboarded;
}

function toolRow(r: ToolRow): string {
  const tone = r.state === "ready" ? "done" : r.state === "missing" ? "warn" : "neutral";
  const mark = r.state === "checking" ? dot({ state: "working", size: "sm" }) : "";
  return (
    `<li class="tools-row" data-tool="${esc(r.name)}">` +
    `<span class="tools-name">${label(r.name)}</span>` +
    `<span class="tools-state">${mark}${badge({ label: r.badge, tone })}${r.version ? `<span class="tools-v">${label(r.version)}</span>` : ""}</span>` +
    (r.install
      ? `<div class="tools-install"><p>Install it in Terminal:</p>${codeBlock({ text: r.install, copy: r.copyLabel ?? "Copy" })}</div>`
      : "") +
    `</li>`
  );
}

// "Check your tools", shown until the person has started a first session.
function drawChecklist(): void {
  const slot = document.getElementById("compose-tools");
  if (!slot) return;
  if (nav.onboarded) {
    slot.hidden = true;
    slot.innerHTML = "";
    return;
  }
  const v = companion.version;
  const ondrel: ToolCheck = v && !ondrelPending ? (v.ok ? { ok: true, line: v.line } : { ok: false }) : null;
  const rows = toolRows(claudeCheck, ondrel, companion.installing || companion.start.phase === "running");
  const more = missingDetails(rows);
  const html =
    `<h2 class="tools-t">Check your tools</h2>` +
    `<ul class="tools-list">${rows.map(toolRow).join("")}</ul>` +
    (more ? details({ text: more }) : "") +
    `<div class="tools-a">${button({ label: "Check again", size: "sm", id: "tools-again" })}</div>`;
  if (slot.dataset.drawn === html) return;
  const open = slot.querySelector("details")?.open ?? false;
  slot.innerHTML = html;
  slot.dataset.drawn = html;
  const fold = slot.querySelector("details");
  if (fold) fold.open = open;
  slot.hidden = false;
  document.getElementById("compose-claude")?.setAttribute("hidden", "");
}

export function installStartChecks(): void {
  if (!hasBridge()) return;
  onEnterView("compose", () => void checkStartPrograms());
  onCompanionChange(drawChecklist);
  document.addEventListener("click", (ev) => {
    if ((ev.target as Element).closest?.("#tools-again")) void checkStartPrograms();
  });
  // The view the app opens on is not entered from another one.
  onBoot("watch", () => void (nav.view === "compose" && checkStartPrograms()));
}
