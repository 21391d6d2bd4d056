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
