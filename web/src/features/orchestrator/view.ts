// What the person sees of the Orchestrator: the approval card, and her
// conversations in the sidebar with "New session" opening the main one.
import "./view.css";
import { esc } from "../../core/escape";
import { list, row, sectionHeading } from "../../ui/components";
import { holdFocus } from "../../ui/modal";
import type { ApprovalQueue } from "./approvals";

// While a card is up, Tab stays on its buttons.
let releaseCard: (() => void) | null = null;

// Where the person types: fields, the code editor, a terminal. Keys there
// stay there while a card is up.
function inTextField(el: Element | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  return el.isContentEditable || !!el.closest("input, textarea, .cm-editor, .xterm");
}

export function drawApprovalCard(q: ApprovalQueue): void {
  let card = document.getElementById("queen-approval");
  const a = q.shown();
  if (!a) {
    card?.remove();
    releaseCard?.();
    releaseCard = null;
    return;
  }
  if (!card) {
    card = document.createElement("div");
    card.id = "queen-approval";
    card.className = "queen-approval";
    card.setAttribute("role", "alertdialog");
    card.setAttribute("aria-modal", "true");
    document.body.appendChild(card);
    releaseCard?.();
    releaseCard = holdFocus(card, { close: () => q.answer(false), keeps: (t) => !card!.contains(t) && inTextField(t) });
    card.addEventListener("click", (ev) => {
      const b = (ev.target as Element).closest<HTMLElement>("[data-approval]");
      if (b) q.answer(b.dataset.approval === "allow");
    });
  }
  const html =
    `<div class="queen-approval-box"><p class="queen-approval-head">${esc(q.header())}</p>` +
    `<h2 class="queen-approval-title">${esc(a.title)}</h2>` +
    (a.detail ? `<p class="queen-approval-detail">${esc(a.detail)}</p>` : "") +
    (a.reason ? `<p class="queen-approval-reason">${esc(a.reason)}</p>` : "") +
    `<div class="queen-approval-actions"><button type="button" class="ui-btn" data-approval="deny">Deny</button>` +
    `<button type="button" class="ui-btn ui-btn-primary" data-approval="allow" id="queen-approval-allow">Allow</button></div></div>`;
  if (card.dataset.drawn !== html) {
    card.innerHTML = html;
    card.dataset.drawn = html;
    if (!inTextField(document.activeElement)) document.getElementById("queen-approval-allow")?.focus();
  }
}

// Outside the card and outside text fields, Enter allows and Escape
// denies; on the card's own buttons Enter presses the button.
export function approvalKeys(q: ApprovalQueue): void {
  document.addEventListener(
    "keydown",
    (ev) => {
      if (!q.shown()) return;
      const t = ev.target as Element | null;
      if (t?.closest?.("#queen-approval") || inTextField(t)) return;
      if (ev.key === "Escape") q.answer(false);
      else if (ev.key === "Enter") q.answer(true);
      else return;
      ev.preventDefault();
      ev.stopPropagation();
    },
    true,
  );
}

export function drawQueenRows(
  rows: Array<{ id: string; title: string; sub: string; selected: boolean }>,
  ended: Array<{ conv: string; title: string }> = [],
): void {
  const group = document.getElementById("side-queen");
  if (!group) return;
  const html =
    sectionHeading({ label: "Orchestrator" }) +
    (rows.length
      ? list({
          id: "queen-list",
          label: "Orchestrator conversations",
          rows: rows.map((r) => row({ title: r.title, icon: "agent", sub: r.sub, selected: r.selected, data: { "queen-session": r.id } })),
        })
      : `<p class="side-empty">New session starts a conversation with the Orchestrator.</p>`) +
    (ended.length
      ? sectionHeading({ label: "Ended", count: ended.length, id: "queen-ended-head" }) +
        list({
          id: "queen-ended",
          label: "Ended Orchestrator conversations",
          rows: ended.map((e) =>
            row({
              title: e.title,
              icon: "agent",
              sub: "Ended · open it again",
              quiet: true,
              data: { "queen-ended": e.conv },
              act: { icon: "close", label: "Remove", id: `queen-remove-${e.conv}` },
            }),
          ),
        })
      : "");
  if (group.dataset.drawn !== html) {
    group.innerHTML = html;
    group.dataset.drawn = html;
  }
}
