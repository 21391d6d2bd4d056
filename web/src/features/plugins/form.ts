// The fields of the page's forms: a label, the control, a hint and a line
// for the field's own error.
import { esc, label } from "../../core/escape";

export function field(o: { id: string; label: string; control: string; hint?: string; optional?: boolean }): string {
  return (
    `<div class="plugins-field">` +
    `<label class="plugins-field-l" for="${esc(o.id)}">${label(o.label)}${o.optional ? ` <span class="plugins-field-o">(optional)</span>` : ""}</label>` +
    o.control +
    (o.hint ? `<p class="plugins-field-h">${esc(o.hint)}</p>` : "") +
    `<p class="plugins-field-e" id="${esc(o.id)}-err" role="alert" hidden></p>` +
    `</div>`
  );
}

// Shows `message` under the field `id` (none: clears them all) and moves the
// focus there.
export function showFieldError(dlg: HTMLElement, ids: readonly string[], id: string | null, message = ""): void {
  for (const each of ids) {
    const err = dlg.querySelector<HTMLElement>(`#${CSS.escape(each)}-err`);
    const control = dlg.querySelector<HTMLElement>(`#${CSS.escape(each)}`);
    const on = each === id;
    if (err) {
      err.hidden = !on;
      err.textContent = on ? message : "";
    }
    if (on) control?.setAttribute("aria-invalid", "true");
    else control?.removeAttribute("aria-invalid");
  }
  if (id) dlg.querySelector<HTMLElement>(`#${CSS.escape(id)}`)?.focus();
}
