// Roving focus for tab strips and segmented controls: only the selected item
// is in the tab order; arrows, Home and End move the selection.

export function wireRoving(container: HTMLElement, itemSelector: string, onSelect: (id: string) => void): void {
  const items = () => [...container.querySelectorAll<HTMLElement>(itemSelector)];
  const select = (el: HTMLElement, focus: boolean) => {
    const prev = items().find((i) => i.classList.contains("is-on"));
    for (const i of items()) {
      const on = i === el;
      i.classList.toggle("is-on", on);
      i.tabIndex = on ? 0 : -1;
      i.setAttribute(i.getAttribute("role") === "tab" ? "aria-selected" : "aria-checked", String(on));
    }
    if (focus) el.focus();
    if (prev !== el) onSelect(el.dataset.id ?? "");
  };
  container.addEventListener("click", (ev) => {
    const el = (ev.target as Element).closest<HTMLElement>(itemSelector);
    if (el && container.contains(el)) select(el, false);
  });
  container.addEventListener("keydown", (ev) => {
    const list = items();
    const i = list.indexOf(document.activeElement as HTMLElement);
    if (i < 0) return;
    let next = -1;
    if (ev.key === "ArrowRight" || ev.key === "ArrowDown") next = (i + 1) % list.length;
    else if (ev.key === "ArrowLeft" || ev.key === "ArrowUp") next = (i - 1 + list.length) % list.length;
    else if (ev.key === "Home") next = 0;
    else if (ev.key === "End") next = list.length - 1;
    else if ((ev.key === "Delete" || ev.key === "Backspace") && list[i]!.getAttribute("role") === "tab") {
      list[i]!.parentElement?.querySelector<HTMLElement>(".ui-tab-x")?.click();
      return;
    } else return;
    ev.preventDefault();
    select(list[next]!, true);
  });
}

// Where a list key moves the focus among `count` items from `at`: Home and
// End to the ends, the arrows one step, held at both ends; -1 for any other
// key. "vertical" lists move with Up and Down only.
export function listStep(key: string, at: number, count: number, axis: "vertical" | "both" = "both"): number {
  const next = key === "ArrowDown" || (axis === "both" && key === "ArrowRight");
  const prev = key === "ArrowUp" || (axis === "both" && key === "ArrowLeft");
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  if (next) return Math.min(at + 1, count - 1);
  if (prev) return Math.max(at - 1, 0);
  return -1;
}

const ITEM = '[role="tab"], [role="radio"]';

// Every other tab strip and segmented control of the page gets the same
// keys: the arrows, Home and End select and focus another item (by the
// click the view already answers), Delete or Backspace on a closable tab
// presses its close button. Strips wired above take the keys first.
export function installRoving(): void {
  document.addEventListener("keydown", (ev) => {
    if (ev.defaultPrevented || ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey) return;
    const item = (ev.target as Element | null)?.closest?.<HTMLElement>(ITEM);
    const strip = item?.closest<HTMLElement>('[role="tablist"], [role="radiogroup"]');
    if (!item || !strip) return;
    if ((ev.key === "Delete" || ev.key === "Backspace") && item.getAttribute("role") === "tab") {
      const close = item.parentElement?.querySelector<HTMLElement>(".ui-tab-x, .code-tab-x");
      if (close) {
        ev.preventDefault();
        close.click();
      }
      return;
    }
    const list = [...strip.querySelectorAll<HTMLElement>(ITEM)].filter((el) => !el.hasAttribute("disabled"));
    const i = list.indexOf(item);
    if (i < 0) return;
    let next = -1;
    if (ev.key === "ArrowRight" || ev.key === "ArrowDown") next = (i + 1) % list.length;
    else if (ev.key === "ArrowLeft" || ev.key === "ArrowUp") next = (i - 1 + list.length) % list.length;
    else if (ev.key === "Home") next = 0;
    else if (ev.key === "End") next = list.length - 1;
    else return;
    ev.preventDefault();
    const el = list[next]!;
    const id = el.dataset.id;
    const stripId = strip.id;
    el.click();
    // The view may draw the strip anew for the choice: the focus follows
    // the chosen item into the new markup.
    const focus = () => {
      let target: HTMLElement | null = el.isConnected ? el : null;
      if (!target) {
        const again = stripId ? document.getElementById(stripId) : null;
        if (id !== undefined)
          target =
            again?.querySelector<HTMLElement>(`[data-id="${CSS.escape(id)}"]`) ??
            document.querySelector<HTMLElement>(
              `[role="tab"][data-id="${CSS.escape(id)}"][aria-selected="true"], [role="radio"][data-id="${CSS.escape(id)}"][aria-checked="true"]`,
            );
        else if (again) target = [...again.querySelectorAll<HTMLElement>(ITEM)].filter((x) => !x.hasAttribute("disabled"))[next] ?? null;
      }
      target?.focus();
    };
    focus();
    requestAnimationFrame(() => requestAnimationFrame(focus));
  });
}
