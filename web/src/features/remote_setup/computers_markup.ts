// The markup of this computer's suggestions on Get started and on the
// Remote computers card, drawn at start; the set-up sheet's own markup
// (view.ts) loads when a set-up first opens. Every value from the core or
// a host goes through `esc`; actions are named by data attributes.
import { esc } from "../../core/escape";
import "./view.css";
import { getStartedComputers, suggestionNotes, type Suggestion, type Suggestions } from "./logic";

export function act(name: string, data: Record<string, string> = {}, extra = ""): string {
  let s = ` data-act="${esc(name)}"`;
  for (const [k, v] of Object.entries(data)) s += ` data-${k}="${esc(v)}"`;
  return s + extra;
}

export function btn(
  text: string,
  name: string,
  o: { primary?: boolean; disabled?: boolean; data?: Record<string, string>; label?: string } = {},
): string {
  return `<button type="button" class="rs-btn${o.primary ? " rs-primary" : ""}"${act(name, o.data ?? {})}${o.disabled ? " disabled" : ""}${o.label ? ` aria-label="${esc(o.label)}"` : ""}>${esc(text)}</button>`;
}

// The section "Computers you can add", left out (heading too) while there is
// no answer and nothing is being looked up.
export function suggestionsSection(list: Suggestion[] | null, answer: Suggestions | null, loading: boolean): string {
  const body = suggestionsBody(list, answer, loading);
  return body ? `<h4>Computers you can add</h4>${body}` : "";
}

function suggestionsBody(list: Suggestion[] | null, answer: Suggestions | null, loading: boolean): string {
  if (!answer) return loading ? `<p>Looking in your SSH config and on your tailnet. <span class="rs-dim">Looking…</span></p>` : "";
  const open = (list ?? []).filter((s) => !s.ready);
  const notes = suggestionNotes(answer)
    .map((n) => `<p class="rs-note">${esc(n)}</p>`)
    .join("");
  if (!open.length) return `<p>No other computers in your SSH config or on your tailnet.</p>${notes}`;
  return (
    `<p>Found in your SSH settings and on Tailscale. Add opens the setup with the name filled in; nothing is contacted until you press Connect there.</p>${notes}` +
    open
      .map(
        (s) =>
          `<div class="rs-row${s.offline ? " rs-dim" : ""}"><div class="rs-row-head"><span class="rs-row-title">${esc(s.name)}</span>${s.offline ? '<span class="rs-badge">Offline</span>' : ""}</div><div class="rs-row-text">${esc(s.source)}</div>` +
          btn("Add", "suggest-add", { data: { target: s.target }, label: `Add ${s.name}` }) +
          `</div>`,
      )
      .join("")
  );
}

// Get started: this computer first, then the suggestions in a group that
// folds; without an answer, this computer alone.
export function getStartedSection(list: Suggestion[] | null, answer: Suggestions | null, thisComputer: string | null): string {
  const here = `<div class="rs-gs-row is-on" aria-current="true"><span class="rs-row-title">${esc(thisComputer ?? "This computer")}</span>${thisComputer ? '<span class="rs-row-text">This computer</span>' : ""}</div>`;
  if (!answer || !list) return `<section class="rs-gs" aria-label="Computers">${here}</section>`;
  const { shown, more } = getStartedComputers(list);
  const entry = (s: Suggestion) =>
    `<button type="button" class="rs-gs-row${s.offline ? " rs-dim" : ""}"${act(s.ready ? "gs-host" : "gs-add", { target: s.host ?? s.target })}>` +
    `<span class="rs-row-title">${esc(s.name)}</span><span class="rs-row-text">${esc(s.source)}</span>` +
    (s.offline || s.ready ? `<span class="rs-badge">${s.offline ? "Offline" : "Ready"}</span>` : "") +
    `</button>`;
  const notes = [...(more ? [more] : []), ...suggestionNotes(answer)].map((n) => `<p class="rs-note">${esc(n)}</p>`).join("");
  return (
    `<section class="rs-gs" aria-label="Computers">` +
    here +
    `<details class="rs-gs-others"><summary>Other computers <span class="rs-dim">${list.length}</span></summary>${shown.map(entry).join("")}${notes}</details>` +
    `</section>`
  );
}
