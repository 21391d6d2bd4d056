// The Pipelines view of a project: the automatic-merge switch, then one row
// per open request with what the last poll said and its CI chip.
import { esc } from "../../core/escape";
import type { Mr } from "./commands";
import { fileList, forgeReason } from "./texts";
import { ciChip, type ProjectState } from "./watcher";

export const SWITCH_LABEL = "Merge accepted work automatically";
export const SWITCH_HELP =
  "An MR labeled accepted, not a draft, without conflicts, whose pipeline is green on its head commit: merged with a merge commit, the source branch removed. One that conflicts with its target gets the target merged in and pushed, a plain merge; only the package.json test list is resolved by itself, any other conflict is reported. Never forced.";

export function rowLine(m: Mr): string {
  const parts: string[] = [m.labels.length ? m.labels.join(", ") : "no label"];
  if (m.draft) parts.push("draft");
  if (m.conflicts) parts.push("conflicts");
  if (m.pipeline) parts.push(`pipeline ${m.pipeline.id}`);
  if (m.squash && m.labels.includes("accepted")) parts.push("squash is on, merge by hand");
  if (m.merge_refused) parts.push(`merge refused: ${forgeReason(m.merge_refused)}`);
  else if (m.merge_retry) parts.push(`merge failed, tried again: ${forgeReason(m.merge_retry)}`);
  const target = m.target || "main";
  if (m.update_conflict?.length) parts.push(`merging ${target} in stopped at conflicts: ${fileList(m.update_conflict)}`);
  else if (m.update_failed) parts.push(`merging ${target} in failed: ${forgeReason(m.update_failed)}`);
  else if (m.update_retry) parts.push(`merging ${target} in failed, tried again: ${forgeReason(m.update_retry)}`);
  return parts.join(" · ");
}

export function ageText(at: number, now: number): string {
  const min = Math.floor((now - at) / 60_000);
  return min < 1 ? "just now" : `${min} min ago`;
}

export function pipelinesMarkup(state: ProjectState | undefined, auto: boolean, now: number, running: (m: Mr) => number | null): string {
  let out =
    `<section class="pl-view" aria-label="Pipelines">` +
    `<label class="pl-switch"><input type="checkbox" data-pl="auto"${auto ? " checked" : ""}> ${esc(SWITCH_LABEL)}</label>` +
    `<p class="pl-help">${esc(SWITCH_HELP)}</p>`;
  if (!state) return out + `<p class="pl-empty">Checking the pipelines…</p></section>`;
  if (!state.ok) return out + `<p class="pl-error"><strong>Pipelines: not connected</strong> ${esc(state.reason ?? "")}</p></section>`;
  const label = state.forge === "gitlab" ? "Merge requests" : "Pull requests";
  out += `<h4>${label} <span class="gt-count">${state.mrs.length}</span></h4>`;
  if (!state.mrs.length) out += `<p class="pl-empty">No open ${label.toLowerCase()}.</p>`;
  else {
    out += `<ul class="pl-list">`;
    for (const m of state.mrs) {
      const chip = ciChip(m, running(m));
      out +=
        `<li class="pl-row"><div class="pl-title">${esc(`${m.ref} ${m.title}`)}</div>` +
        `<div class="pl-line">${esc(rowLine(m))}</div>` +
        `<span class="pl-chip${chip.warn ? " is-warn" : ""}">${esc(chip.label)}</span></li>`;
    }
    out += `</ul>`;
  }
  return (
    out +
    `<p class="pl-foot">${esc(`${state.repo ?? ""} · checked ${ageText(state.at, now)} · every 2 minutes while the app runs`)}</p></section>`
  );
}
