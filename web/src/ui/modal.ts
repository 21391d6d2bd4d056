// Modal layers: dialogs and sheets that sit on a veil over the window.
// While one is up, Tab and Shift+Tab go round the controls inside it and
// Escape closes it, wherever the focus has got to meanwhile (the page's
// body after a redraw took the focused control away, a click on the veil).
// Only the layer on top takes the keys: Escape in a dialog opened over a
// sheet closes the dialog alone.

interface Layer {
  el: HTMLElement;
  close: () => void;
  // Keys pressed here stay where they are (a terminal inside a sheet wants
  // its Tab and Escape; a card over the page leaves a text field its keys).
  keeps?: (target: HTMLElement) => boolean;
}

const layers: Layer[] = [];

const CONTROLS =
  'button:not([disabled]), [href], input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// The controls Tab reaches inside a layer, in the page's order.
export function focusablesIn(el: HTMLElement): HTMLElement[] {
  return [...el.querySelectorAll<HTMLElement>(CONTROLS)].filter((e) => !e.closest("[hidden], [inert]"));
}

// The index Tab (or Shift+Tab) moves to among `count` controls from `at`
// (-1 when the focus is on none of them): round from the last to the first.
function tabStep(count: number, at: number, back: boolean): number {
  if (back) return at <= 0 ? count - 1 : at - 1;
  return at < 0 || at >= count - 1 ? 0 : at + 1;
}

function top(): Layer | null {
  for (let i = layers.length - 1; i >= 0; i--) {
    const l = layers[i]!;
    if (l.el.isConnected && !l.el.closest("[hidden]")) return l;
  }
  return null;
}

function onKey(ev: KeyboardEvent): void {
  if (ev.key !== "Tab" && ev.key !== "Escape") return;
  if (ev.ctrlKey || ev.metaKey || ev.altKey || ev.isComposing) return;
  const layer = top();
  if (!layer) return;
  const target = ev.target as HTMLElement;
  if (target instanceof HTMLElement && layer.keeps?.(target)) return;
  // A menu or list opened from the layer closes first with its own Escape.
  if (ev.key === "Escape" && ev.defaultPrevented) return;
  ev.preventDefault();
  ev.stopPropagation();
  if (ev.key === "Escape") {
    layer.close();
    return;
  }
  const controls = focusablesIn(layer.el);
  if (!controls.length) {
    if (!layer.el.contains(document.activeElement)) layer.el.focus();
    return;
  }
  const at = controls.indexOf(document.activeElement as HTMLElement);
  controls[tabStep(controls.length, at, ev.shiftKey)]!.focus();
}

// Holds Tab inside `el` and lets Escape run `close` until the answer is
// called (the layer closed some other way).
export function holdFocus(el: HTMLElement, o: { close: () => void; keeps?: (target: HTMLElement) => boolean }): () => void {
  if (!layers.length) document.addEventListener("keydown", onKey, true);
  const layer: Layer = { el, close: o.close, keeps: o.keeps };
  layers.push(layer);
  return () => {
    const i = layers.indexOf(layer);
    if (i >= 0) layers.splice(i, 1);
    if (!layers.length) document.removeEventListener("keydown", onKey, true);
  };
}
