// Menus of select buttons: open beside their button, show the checked and
// disabled items, and close on Escape, on a choice, on a click elsewhere and
// when the window loses focus.
import { esc, label } from "../core/escape";
import type { Choice } from "./components";
import { icon } from "./icons";

let open: { menu: HTMLElement; button: HTMLElement | null; anchor?: HTMLElement; sub?: HTMLElement } | null = null;

// The menu's button, or the one a redraw put in its place (same id) while
// the menu was open: a choice then still reaches the page.
function liveButton(button: HTMLElement | null): HTMLElement | null {
  if (!button) return null;
  if (button.isConnected) return button;
  const again = button.id ? document.getElementById(button.id) : null;
  return again?.classList.contains("ui-select") ? again : null;
}

// Whether a menu is open now.
export function menuOpen(): boolean {
  return open !== null;
}

export function closeMenu(focusButton = false): void {
  if (!open) return;
  const { menu } = open;
  const button = liveButton(open.button) ?? open.button;
  const back = actionReturn;
  const { sub, anchor } = open;
  open = null;
  actionReturn = null;
  menu.remove();
  sub?.remove();
  button?.setAttribute("aria-expanded", "false");
  if (anchor?.hasAttribute("aria-expanded")) anchor.setAttribute("aria-expanded", "false");
  if (focusButton) (button ?? back)?.focus();
}

// A select shows the option as its value, its label and its accessible name.
export function showSelectValue(button: HTMLElement, c: Choice): void {
  const name = (button.getAttribute("aria-label") ?? "").replace(/: [^:]*$/, "");
  button.dataset.value = c.value;
  button.setAttribute("aria-label", `${name}: ${c.label}`);
  const v = button.querySelector(".ui-select-v");
  if (v) v.textContent = c.label;
}

function choose(button: HTMLElement, c: Choice): void {
  showSelectValue(button, c);
  button.dispatchEvent(new CustomEvent("ui-change", { bubbles: true, detail: c.value }));
}

function openMenu(button: HTMLElement): void {
  closeMenu();
  let options: Choice[] = [];
  try {
    options = JSON.parse(button.dataset.options ?? "[]") as Choice[];
  } catch {
    options = [];
  }
  const menu = document.createElement("div");
  menu.className = "ui-menu";
  menu.setAttribute("role", "menu");
  menu.innerHTML = options
    .map(
      (c, i) =>
        (c.heading
          ? `${i ? `<div class="ui-menu-sep" role="separator"></div>` : ""}<div class="ui-menu-h" role="presentation">${esc(c.heading)}</div>`
          : c.separator && i
            ? `<div class="ui-menu-sep" role="separator"></div>`
            : "") +
        `<button type="button" role="menuitemradio" class="ui-menu-i" data-i="${i}" aria-checked="${c.value === button.dataset.value}"${c.disabled ? " disabled" : ""}>` +
        `<span class="ui-menu-check">${c.value === button.dataset.value ? icon("check", 14) : ""}</span>` +
        (c.icon ? `<span class="ui-menu-ic">${icon(c.icon, 14)}</span>` : "") +
        `<span class="ui-menu-l">${label(c.label)}${c.note ? `<span class="ui-menu-n">${esc(c.note)}</span>` : ""}</span></button>`,
    )
    .join("");
  document.body.append(menu);
  const r = button.getBoundingClientRect();
  const m = menu.getBoundingClientRect();
  const top = r.bottom + 4 + m.height > window.innerHeight - 8 ? Math.max(8, r.top - 4 - m.height) : r.bottom + 4;
  const left = Math.min(Math.max(8, r.left), window.innerWidth - 8 - m.width);
  menu.style.top = `${top}px`;
  menu.style.left = `${left}px`;
  menu.style.minWidth = `${r.width}px`;
  open = { menu, button };
  button.setAttribute("aria-expanded", "true");
  (
    menu.querySelector<HTMLElement>('[aria-checked="true"]:not([disabled])') ?? menu.querySelector<HTMLElement>("button:not([disabled])")
  )?.focus();
  menu.addEventListener("click", (ev) => {
    const item = (ev.target as Element).closest<HTMLButtonElement>(".ui-menu-i");
    if (!item || item.disabled) return;
    const c = options[Number(item.dataset.i)]!;
    const target = liveButton(button);
    closeMenu(true);
    if (target) choose(target, c);
  });
  menu.addEventListener("keydown", (ev) => {
    const items = [...menu.querySelectorAll<HTMLButtonElement>(".ui-menu-i:not([disabled])")];
    const i = items.indexOf(document.activeElement as HTMLButtonElement);
    if (ev.key === "ArrowDown") items[(i + 1) % items.length]?.focus();
    else if (ev.key === "ArrowUp") items[(i - 1 + items.length) % items.length]?.focus();
    else return;
    ev.preventDefault();
  });
}

// ------------------------------------------------------------------ action menus

// One entry of a menu of actions (a row's context menu). A heading starts a
// section of its own; an entry without `run` is only shown; one with
// `items` opens them as a submenu beside it.
export interface ActionItem {
  label: string;
  note?: string;
  icon?: string;
  heading?: string;
  disabled?: boolean;
  checked?: boolean;
  run?: () => void;
  items?: readonly ActionItem[];
}

// Where focus goes back to when an action menu closes.
let actionReturn: HTMLElement | null = null;

function place(menu: HTMLElement, x: number, y: number): void {
  const m = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(8, Math.min(x, window.innerWidth - 8 - m.width))}px`;
  menu.style.top = `${Math.max(8, y + m.height > window.innerHeight - 8 ? y - m.height : y)}px`;
}

const opensSub = (c: ActionItem) => !!c.items?.length;

function actionMenu(name: string, items: readonly ActionItem[], sub: boolean): HTMLElement {
  const menu = document.createElement("div");
  menu.className = sub ? "ui-menu is-actions is-sub" : "ui-menu is-actions";
  menu.setAttribute("role", "menu");
  menu.setAttribute("aria-label", name);
  menu.innerHTML = items
    .map(
      (c, i) =>
        (c.heading
          ? `${i ? `<div class="ui-menu-sep" role="separator"></div>` : ""}<div class="ui-menu-h" role="presentation">${esc(c.heading)}</div>`
          : "") +
        `<button type="button" role="${c.checked === undefined ? "menuitem" : "menuitemradio"}" class="ui-menu-i" data-i="${i}"` +
        `${c.checked === undefined ? "" : ` aria-checked="${c.checked}"`}${opensSub(c) ? ` aria-haspopup="menu" aria-expanded="false"` : ""}` +
        `${c.disabled || !(c.run || opensSub(c)) ? " disabled" : ""}>` +
        `<span class="ui-menu-check">${c.checked ? icon("check", 14) : ""}</span>` +
        (c.icon ? `<span class="ui-menu-ic">${icon(c.icon, 14)}</span>` : "") +
        `<span class="ui-menu-l">${label(c.label)}${c.note ? `<span class="ui-menu-n">${esc(c.note)}</span>` : ""}</span>` +
        (opensSub(c) ? `<span class="ui-menu-more">${icon("chevronRight", 14)}</span>` : "") +
        `</button>`,
    )
    .join("");
  return menu;
}

// Up and down move through a menu's entries; Tab leaves the menu.
function moveFocus(menu: HTMLElement, ev: KeyboardEvent): boolean {
  const all = [...menu.querySelectorAll<HTMLButtonElement>(".ui-menu-i:not([disabled])")];
  const i = all.indexOf(document.activeElement as HTMLButtonElement);
  if (ev.key === "ArrowDown") all[(i + 1) % all.length]?.focus();
  else if (ev.key === "ArrowUp") all[(i - 1 + all.length) % all.length]?.focus();
  else if (ev.key === "Tab") closeMenu(true);
  else return false;
  ev.preventDefault();
  return true;
}

function closeSub(focusParent: boolean): void {
  if (!open?.sub) return;
  open.sub.remove();
  open.sub = undefined;
  const parent = open.menu.querySelector<HTMLElement>('[aria-expanded="true"]');
  parent?.setAttribute("aria-expanded", "false");
  if (focusParent) parent?.focus();
}

// The submenu of an entry, beside it (on its left when the window has no
// room on the right).
function openSub(item: HTMLElement, c: ActionItem, focus: boolean): void {
  if (!open) return;
  if (open.sub && item.getAttribute("aria-expanded") === "true") {
    if (focus) open.sub.querySelector<HTMLElement>("button:not([disabled])")?.focus();
    return;
  }
  closeSub(false);
  const sub = actionMenu(c.label, c.items!, true);
  document.body.append(sub);
  const r = item.getBoundingClientRect();
  const m = sub.getBoundingClientRect();
  const x = r.right + 2 + m.width > window.innerWidth - 8 ? r.left - 2 - m.width : r.right + 2;
  place(sub, x, r.top - 4);
  open.sub = sub;
  item.setAttribute("aria-expanded", "true");
  if (focus) sub.querySelector<HTMLElement>("button:not([disabled])")?.focus();
  sub.addEventListener("click", (ev) => {
    const el = (ev.target as Element).closest<HTMLButtonElement>(".ui-menu-i");
    if (!el || el.disabled) return;
    const chosen = c.items![Number(el.dataset.i)]!;
    closeMenu(true);
    chosen.run?.();
  });
  sub.addEventListener("keydown", (ev) => {
    if (moveFocus(sub, ev)) return;
    if (ev.key !== "ArrowLeft") return;
    ev.preventDefault();
    closeSub(true);
  });
}

// A menu of actions at a point (a right click) or under an element (the
// keyboard's menu key, or the menu's own button), labelled `name`.
export function openActionMenu(name: string, items: readonly ActionItem[], at: { x: number; y: number } | HTMLElement): void {
  const from = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  closeMenu();
  const menu = actionMenu(name, items, false);
  document.body.append(menu);
  if (at instanceof HTMLElement) {
    const r = at.getBoundingClientRect();
    place(menu, r.left + 12, r.bottom);
  } else place(menu, at.x, at.y);
  open = { menu, button: null, ...(at instanceof HTMLElement ? { anchor: at } : {}) };
  if (at instanceof HTMLElement && at.hasAttribute("aria-expanded")) at.setAttribute("aria-expanded", "true");
  actionReturn = from;
  menu.querySelector<HTMLElement>("button:not([disabled])")?.focus();
  const entry = (ev: Event) => {
    const el = (ev.target as Element).closest<HTMLButtonElement>(".ui-menu-i");
    return el && !el.disabled ? { el, c: items[Number(el.dataset.i)]! } : null;
  };
  menu.addEventListener("click", (ev) => {
    const e = entry(ev);
    if (!e) return;
    if (opensSub(e.c)) return openSub(e.el, e.c, true);
    closeMenu(true);
    e.c.run?.();
  });
  menu.addEventListener("pointerover", (ev) => {
    const e = entry(ev);
    if (!e) return;
    if (opensSub(e.c)) openSub(e.el, e.c, false);
    else closeSub(false);
  });
  menu.addEventListener("keydown", (ev) => {
    if (moveFocus(menu, ev)) return;
    const e = entry(ev);
    if (ev.key !== "ArrowRight" || !e || !opensSub(e.c)) return;
    ev.preventDefault();
    openSub(e.el, e.c, true);
  });
}

// Escape: an open submenu closes back to its entry, else the whole menu.
export function closeMenuLevel(): void {
  if (open?.sub) closeSub(true);
  else closeMenu(true);
}

// Whether an action menu opened under this element is open now.
export function actionMenuOpenAt(el: HTMLElement): boolean {
  return !!open && open.anchor === el;
}

export function installMenus(): void {
  document.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    const btn = t.closest<HTMLElement>(".ui-select");
    if (btn) {
      if (open && liveButton(open.button) === btn) closeMenu();
      else openMenu(btn);
      return;
    }
    if (open && !open.menu.contains(t) && !open.sub?.contains(t)) closeMenu();
  });
  document.addEventListener(
    "keydown",
    (ev) => {
      if (ev.key === "Escape" && open) {
        ev.preventDefault();
        ev.stopPropagation();
        closeMenuLevel();
      }
    },
    true,
  );
  window.addEventListener("blur", () => closeMenu());
}
