// Markup of notices, callouts and the inline loading, empty and error lines.
import { errorText, rawErrorText, withStop } from "../core/errors";
import { attrs, cls, label, sentence } from "../core/escape";
import { button, codeBlock } from "./components";
import { icon } from "./icons";

export type NoticeTone = "stop" | "warn" | "info";

export function notice(o: { tone?: NoticeTone; title: string; body?: string; action?: string; id?: string }): string {
  const tone = o.tone ?? "info";
  return (
    `<div${attrs({ id: o.id, class: cls("ui-notice", `is-${tone}`), role: "status" })}>` +
    `<span class="ui-notice-i">${icon(tone === "info" ? "info" : "alert", 14)}</span>` +
    `<div class="ui-notice-m"><p class="ui-notice-t">${sentence(o.title)}</p>` +
    (o.body ? `<p class="ui-notice-b">${sentence(o.body)}</p>` : "") +
    (o.action ?? "") +
    `</div></div>`
  );
}

const CALLOUT: Record<string, { word: string; icon: string }> = {
  blocked: { word: "Blocked", icon: "blocked" },
  error: { word: "Error", icon: "error" },
  warning: { word: "Warning", icon: "warning" },
  approval: { word: "Needs you", icon: "approval" },
  info: { word: "Note", icon: "info" },
  done: { word: "Done", icon: "done" },
};

export function callout(o: {
  tone: keyof typeof CALLOUT;
  title?: string;
  reason?: string;
  meta?: string;
  body?: string;
  // Markup the caller built and escaped, in place of `body`.
  html?: string;
  // Markup below the body, inside the callout: its buttons.
  action?: string;
  lines?: number;
}): string {
  const c = CALLOUT[o.tone] ?? CALLOUT.info!;
  const paras =
    o.html ??
    (o.body ?? "")
      .split(/\n\s*\n/)
      .filter((p) => p.trim())
      .map(
        (p) =>
          `<p>${p
            .split("\n")
            .map((l) => sentence(l))
            .join("<br>")}</p>`,
      )
      .join("");
  const clamp = o.lines ?? 4;
  return (
    `<div${attrs({ class: cls("ui-callout", `is-${o.tone}`), "data-es-error": o.tone === "error" || o.tone === "blocked" ? true : undefined })}>` +
    `<div class="ui-callout-h">${icon(c.icon, 14)}<span class="ui-callout-t">${label(o.title ?? c.word)}</span>` +
    (o.reason ? `<span class="ui-callout-r"><span aria-hidden="true">·</span> ${sentence(o.reason)}</span>` : "") +
    (o.meta ? `<span class="ui-callout-meta">${label(o.meta)}</span>` : "") +
    `</div>` +
    (paras
      ? `<div class="ui-callout-b" style="--clamp:${clamp}">${paras}</div><button type="button" class="ui-callout-more" hidden aria-expanded="false">Show more</button>`
      : "") +
    (o.action ?? "") +
    `</div>`
  );
}

export function loadingLine(text = "Loading…"): string {
  return `<p class="empty-state is-loading" role="status" aria-busy="true">${icon("spinner", 14)}<span>${label(text)}</span></p>`;
}

export function emptyLine(text: string): string {
  return `<p class="empty-state is-empty" role="status">${sentence(text)}</p>`;
}

// The "Details" disclosure: only when the raw text says more than the
// sentence (a raw text that only lacks the full stop says nothing more).
// The raw text is shown as it came, white space and all.
export function detailsOf(e: unknown, shown?: string): string {
  const raw = rawErrorText(e);
  const s = shown ?? errorText(e);
  if (!raw || raw === s || withStop(raw) === s) return "";
  return `<details class="ui-details is-error"><summary>${icon("chevronRight", 12)}<span>Details</span></summary>${codeBlock({ text: raw, copy: "Copy details", scroll: true, label: "Details" })}</details>`;
}

function cut(s: string): string {
  return s.length > 200 ? s.slice(0, 199) + "…" : s;
}

// The error block: the lead, the error's sentence and its details. A null
// error (an answer that gives no reason) shows the lead alone.
export function errorLine(lead: string, e: unknown, retry?: string): string {
  const leadText = withStop(lead);
  const why = e === null ? leadText : errorText(e);
  const whyPart = why !== leadText ? `<span class="empty-state-why">${sentence(cut(why.split("\n")[0] ?? ""))}</span>` : "";
  return (
    `<div class="empty-state is-error" data-es-error>` +
    `<p class="empty-state-t"><span class="empty-state-lead">${sentence(leadText)}</span> ${whyPart}</p>` +
    (e === null ? "" : detailsOf(e, why)) +
    (retry ? button({ label: "Try again", size: "sm", data: { retry } }) : "") +
    `</div>`
  );
}

// Every "Try again" with `key` in the container: a click disables it and
// runs the work, so a double click starts one retry. A button the work's
// drawing left in place is usable again once the work has ended.
export function onRetry(container: HTMLElement, key: string, work: () => unknown): void {
  container.addEventListener("click", (ev) => {
    const b = (ev.target as Element).closest<HTMLButtonElement>("button[data-retry]");
    if (!b || b.dataset.retry !== key || !container.contains(b) || b.disabled) return;
    b.disabled = true;
    void Promise.resolve()
      .then(work)
      .catch(() => undefined)
      .finally(() => (b.disabled = false));
  });
}

export function emptyState(o: { title: string; body?: string; actions?: string; icon?: string }): string {
  return (
    `<div class="empty-state is-block">${o.icon ? `<span class="empty-state-i">${icon(o.icon, 24)}</span>` : ""}` +
    `<p class="empty-state-t">${label(o.title)}</p>` +
    (o.body ? `<p class="empty-state-b">${sentence(o.body)}</p>` : "") +
    (o.actions ? `<div class="empty-state-a">${o.actions}</div>` : "") +
    `</div>`
  );
}
