// Toasts (one on screen at a time), dialogs, "Try again" wiring and the
// copy button of error details.
import { placeToast, type Rect } from "../core/notify";
import { esc, label, uid } from "../core/escape";
import { button } from "./components";
import { icon } from "./icons";
import { announce } from "./announce";
import { focusablesIn, holdFocus } from "./modal";

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface ToastOpts {
  error?: boolean;
  overViewer?: boolean;
  ms?: number;
  // The pointer on it or the focus in it holds its timer, which then
  // resumes with what was left, at least a second.
  hold?: boolean;
}

let current: {
  el: HTMLElement;
  timer: ReturnType<typeof setTimeout> | null;
  ms: number | null;
  endsAt: number; // while its timer runs
  held: boolean; // by the pointer or the focus
  overViewer: boolean;
  // The words still to be read out once the toast can be placed.
  unread: string | null;
} | null = null;

// Focus mode and the last key or pointer press; features set them.
export const toastContext = { focusMode: false, lastInput: Date.now(), onOffline: (): void => undefined as void };

// A text that says a host is not reached ("offline: …") is not toasted:
// the hosts' links are read again and their own state shows it.
export function heldAsOffline(text: string): boolean {
  return text.includes("offline:");
}

export function toast(text: string, opts: ToastOpts = {}): void {
  if (!opts.error && toastContext.focusMode && Date.now() - toastContext.lastInput > 4000) return;
  if (heldAsOffline(text)) {
    toastContext.onOffline();
    return;
  }
  showToast(text, undefined, opts);
}

function obstacles(overViewer: boolean, error: boolean): Rect[] {
  const out: Rect[] = [];
  for (const el of document.querySelectorAll<HTMLElement>('[aria-modal="true"]')) {
    if (el.closest("[hidden]")) continue;
    let r = el.getBoundingClientRect();
    if ((overViewer || error) && el.classList.contains("media-viewer")) {
      const head = el.querySelector(".media-viewer-h");
      if (!head) continue;
      r = head.getBoundingClientRect();
    }
    if (r.width && r.height) out.push({ x: r.left, y: r.top, w: r.width, h: r.height });
  }
  return out;
}

function place(): void {
  if (!current) return;
  const el = current.el;
  el.style.left = "";
  el.style.top = "";
  el.style.transform = "";
  const r = el.getBoundingClientRect();
  // Centred at the top place the style sheet gives it.
  const normal = { x: (window.innerWidth - r.width) / 2, y: r.top };
  const pos = placeToast({ w: r.width, h: r.height }, normal, obstacles(current.overViewer, el.classList.contains("is-error")), {
    w: window.innerWidth,
    h: window.innerHeight,
  });
  const held = pos === null;
  el.classList.toggle("is-held", held);
  if (el.classList.contains("is-error")) {
    if (held) el.removeAttribute("role");
    else el.setAttribute("role", "alert");
  }
  if (pos) {
    el.style.left = `${pos.x}px`;
    el.style.top = `${pos.y}px`;
    if (current.unread !== null) {
      announce(current.unread);
      current.unread = null;
    }
    if (current.ms !== null && current.timer === null && !current.held) startTimer();
  }
}

function startTimer(): void {
  const mine = current!;
  mine.endsAt = Date.now() + mine.ms!;
  mine.timer = setTimeout(() => {
    if (current === mine) closeToast();
  }, mine.ms!);
}

// Holds the toast's timer while the pointer is on it or the focus in it.
function holdWhileUsed(el: HTMLElement): void {
  let pointer = false;
  const update = () => {
    const c = current;
    if (c?.el !== el || c.ms === null) return;
    const used = pointer || el.contains(document.activeElement);
    if (used && !c.held) {
      c.held = true;
      if (c.timer !== null) {
        clearTimeout(c.timer);
        c.timer = null;
        c.ms = Math.max(c.endsAt - Date.now(), 0);
      }
    } else if (!used && c.held) {
      c.held = false;
      c.ms = Math.max(c.ms, 1000);
      if (!el.classList.contains("is-held")) startTimer();
    }
  };
  el.addEventListener("pointerenter", () => ((pointer = true), update()));
  el.addEventListener("pointerleave", () => ((pointer = false), update()));
  el.addEventListener("focusin", update);
  el.addEventListener("focusout", () => setTimeout(update, 0));
}

export function closeToast(): void {
  if (!current) return;
  if (current.timer) clearTimeout(current.timer);
  current.el.remove();
  current = null;
}

export function showToast(text: string, action?: ToastAction, opts: ToastOpts | number = {}): void {
  const o: ToastOpts = typeof opts === "number" ? { ms: opts } : opts;
  render(text, action ? [action] : [], o, true);
}

// A button of a notice; a busy one is shown pressed and takes no click.
export interface NoticeAction extends ToastAction {
  busy?: boolean;
  primary?: boolean;
}

// A notice whose text and buttons change as the person goes through a
// flow in it; its buttons keep it open. `update` does nothing once it was
// closed (or another toast took its place).
export interface Notice {
  update(text: string, actions: NoticeAction[]): void;
  close(): void;
  isOpen(): boolean;
}

export function showNotice(text: string, actions: NoticeAction[], opts: ToastOpts = {}): Notice {
  const el = render(text, actions, opts, false);
  const mine = () => current?.el === el;
  return {
    update: (t, a) => {
      if (!mine()) return;
      fill(el, t, a, opts, false);
      place();
    },
    close: () => {
      if (mine()) closeToast();
    },
    isOpen: mine,
  };
}

function render(text: string, actions: NoticeAction[], o: ToastOpts, closes: boolean): HTMLElement {
  closeToast();
  const el = document.createElement("div");
  el.className = o.error ? "ui-toast is-error" : "ui-toast";
  if (o.error) {
    el.setAttribute("role", "alert");
    el.setAttribute("data-es-error", "");
  }
  document.body.append(el);
  // A toast held behind a dialog is read out once it shows.
  current = {
    el,
    timer: null,
    // Errors and notices stay until closed unless given a time.
    ms: o.ms ?? (o.error || !closes ? null : 5000),
    endsAt: 0,
    held: false,
    overViewer: !!o.overViewer,
    unread: o.error ? null : text,
  };
  if (o.hold) holdWhileUsed(el);
  fill(el, text, actions, o, closes);
  place();
  return el;
}

function fill(el: HTMLElement, text: string, actions: NoticeAction[], o: ToastOpts, closes: boolean): void {
  el.removeAttribute("title");
  el.innerHTML =
    (o.error ? `<span class="ui-toast-mark">${icon("alert", 16)}</span>` : "") +
    `<span class="ui-toast-t">${label(text)}</span>` +
    actions
      .map((a, i) =>
        button({
          label: a.label,
          size: "sm",
          variant: a.primary ? "primary" : "quiet",
          loading: a.busy,
          disabled: a.busy,
          data: { act: String(i) },
        }),
      )
      .join("") +
    (o.error || !closes
      ? `<button type="button" class="ui-iconbtn is-sm ui-toast-x" aria-label="Close" title="Close">${icon("close", 14)}</button>`
      : "");
  for (const b of el.querySelectorAll<HTMLElement>("[data-act]"))
    b.addEventListener("click", () => {
      const a = actions[Number(b.dataset.act)];
      if (!a || a.busy) return;
      if (closes) closeToast();
      a.run();
    });
  el.querySelector(".ui-toast-x")?.addEventListener("click", () => {
    if (current?.el === el) closeToast();
  });
  const t = el.querySelector<HTMLElement>(".ui-toast-t")!;
  if (t.scrollWidth > t.clientWidth || t.scrollHeight > t.clientHeight + 1) el.title = text;
  fitWidth(t);
}

// A wrapped text box is narrowed to its longest line. A line may give
// several boxes (a symbol in its own face): they are taken together by
// where they stand.
function fitWidth(t: HTMLElement): void {
  const range = document.createRange();
  range.selectNodeContents(t);
  const lines = new Map<number, { left: number; right: number }>();
  for (const r of range.getClientRects()) {
    if (!r.width) continue;
    const key = Math.round(r.top + r.height / 2);
    const at = [...lines.keys()].find((k) => Math.abs(k - key) < r.height / 2) ?? key;
    const line = lines.get(at);
    if (line) {
      line.left = Math.min(line.left, r.left);
      line.right = Math.max(line.right, r.right);
    } else lines.set(at, { left: r.left, right: r.right });
  }
  if (lines.size < 2) return;
  const widest = Math.max(...[...lines.values()].map((l) => l.right - l.left));
  t.style.width = `${Math.ceil(widest)}px`;
}

export function installToastPlacement(): void {
  const pressed = () => (toastContext.lastInput = Date.now());
  document.addEventListener("keydown", pressed, true);
  document.addEventListener("pointerdown", pressed, true);
  window.addEventListener("resize", place);
  // A dialog that grows or shrinks moves the toast too.
  const sized = new Set<Element>();
  const resized = typeof ResizeObserver === "function" ? new ResizeObserver(() => place()) : null;
  new MutationObserver(() => {
    if (resized) {
      for (const el of sized)
        if (!el.isConnected) {
          resized.unobserve(el);
          sized.delete(el);
        }
      for (const el of document.querySelectorAll('[aria-modal="true"]'))
        if (!sized.has(el)) {
          sized.add(el);
          resized.observe(el);
        }
    }
    place();
  }).observe(document.body, {
    childList: true,
    attributes: true,
    attributeFilter: ["hidden", "aria-modal", "open"],
    subtree: true,
  });
}

const isMac = /Mac/.test(navigator.platform);

// Copy buttons of code blocks, wired once for the whole page; those of error
// details say so once the text is copied.
export function installCopyDetails(): void {
  document.addEventListener("click", (ev) => {
    const btn = (ev.target as Element | null)?.closest?.("[data-copy]");
    if (!btn) return;
    const text = btn.closest(".ui-code")?.querySelector("code")?.textContent ?? "";
    const details = !!btn.closest(".ui-details");
    const fail = () => showToast(`Select the text and copy it with ${isMac ? "⌘C" : "Ctrl+C"}.`, undefined, { error: true });
    if (!navigator.clipboard?.writeText) return fail();
    navigator.clipboard.writeText(text).then(() => details && showToast("Details copied."), fail);
  });
}

// ------------------------------------------------------------------ dialogs

export interface DialogAction {
  id: string;
  label: string;
  primary?: boolean;
  // A dangerous action (shown armed).
  danger?: boolean;
  disabled?: boolean;
  icon?: string;
  // Takes the focus when the dialog opens (Enter then chooses it).
  focus?: boolean;
}

export interface DialogOpts {
  title: string;
  lead?: string;
  lines?: string[];
  body?: string; // markup
  actions?: DialogAction[];
  cancel?: string;
  compact?: boolean;
  sheet?: boolean;
  close?: boolean;
  signal?: AbortSignal;
  // Runs before an action closes the dialog; false keeps it open (a form
  // that shows what to fix).
  check?: (id: string, dialog: HTMLElement) => boolean | Promise<boolean>;
}

type TextField = HTMLInputElement | HTMLTextAreaElement;

function isTextField(el: Element | null): el is TextField {
  return el instanceof HTMLTextAreaElement || (el instanceof HTMLInputElement && el.selectionStart !== null);
}

// The web view hands keys to the page one at a time and a press of the
// pointer apart from them, so keys typed quickly just before the pointer
// moved to another field can reach the page after the press. Such a key
// (its time is before the press's) is put into the field it was typed in.
function keepTypedAhead(dlg: HTMLElement): void {
  let moved: { from: TextField; at: number } | null = null;
  dlg.addEventListener(
    "pointerdown",
    (ev) => {
      const from = document.activeElement;
      moved = isTextField(from) && dlg.contains(from) && from !== ev.target ? { from, at: ev.timeStamp } : null;
    },
    true,
  );
  dlg.addEventListener(
    "keydown",
    (ev) => {
      if (!moved) return;
      if (ev.timeStamp >= moved.at || !moved.from.isConnected) {
        moved = null;
        return;
      }
      if ([...ev.key].length !== 1 || ev.ctrlKey || ev.metaKey || ev.altKey || ev.isComposing) return;
      ev.preventDefault();
      const f = moved.from;
      f.setRangeText(ev.key, f.selectionStart ?? f.value.length, f.selectionEnd ?? f.value.length, "end");
      f.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: ev.key }));
    },
    true,
  );
}

export function ask(o: DialogOpts): Promise<string | null> {
  return new Promise((resolve) => {
    const id = uid("dlg");
    const veil = document.createElement("div");
    veil.className = "ui-veil" + (o.sheet ? " is-sheet" : "");
    const actions = (o.actions ?? [])
      .map((a) =>
        button({
          label: a.label,
          variant: a.primary ? "primary" : "secondary",
          armed: a.danger,
          disabled: a.disabled,
          icon: a.icon,
          data: { action: a.id },
        }),
      )
      .join("");
    const cancel = o.cancel === "" ? "" : button({ label: o.cancel ?? "Cancel", variant: "quiet", data: { action: "cancel" } });
    veil.innerHTML =
      `<div class="ui-dialog${o.compact ? " is-compact" : ""}${o.sheet ? " is-sheet" : ""}" role="dialog" aria-modal="true" aria-labelledby="${id}-t" aria-describedby="${id}-b" tabindex="-1">` +
      `<div class="ui-dialog-h"><h2 id="${id}-t">${label(o.title)}</h2>` +
      (o.close
        ? `<button type="button" class="ui-iconbtn is-sm" data-action="cancel" aria-label="Close" title="Close">${icon("close", 14)}</button>`
        : "") +
      `</div><div class="ui-dialog-b" id="${id}-b">` +
      (o.lead ? `<p class="ui-dialog-lead">${esc(o.lead)}</p>` : "") +
      (o.lines ?? []).map((l) => `<p>${esc(l)}</p>`).join("") +
      (o.body ?? "") +
      `</div><div class="ui-dialog-f">${cancel}${actions}</div></div>`;
    const dlg = veil.firstElementChild as HTMLElement;
    const before = document.activeElement as HTMLElement | null;
    // The dialog focuses its first field itself. Left in the markup, the
    // attribute lets the engine focus that field again later, on its own
    // schedule, which pulls the caret out of a field the person is already
    // typing in.
    const focused = o.actions?.find((a) => a.focus && !a.disabled);
    const first =
      dlg.querySelector<HTMLElement>("[autofocus]") ??
      (focused ? dlg.querySelector<HTMLElement>(`.ui-dialog-f [data-action="${CSS.escape(focused.id)}"]`) : null);
    first?.removeAttribute("autofocus");
    document.body.append(veil);
    keepTypedAhead(dlg);

    (first ?? focusablesIn(dlg)[0] ?? dlg).focus();
    const release = holdFocus(dlg, { close: () => finish(null) });

    const footer = dlg.querySelector<HTMLElement>(".ui-dialog-f")!;
    const measure = () => {
      footer.classList.remove("is-stacked");
      if (footer.scrollWidth > footer.clientWidth + 1) footer.classList.add("is-stacked");
    };
    const ro = new ResizeObserver(measure);
    ro.observe(footer);
    void document.fonts?.ready.then(measure);

    let done = false;
    let checking = false;
    const choose = (id: string) => {
      if (!o.check) return finish(id);
      if (checking) return;
      checking = true;
      void Promise.resolve(o.check(id, dlg))
        .catch(() => false)
        .then((ok) => {
          checking = false;
          if (ok) finish(id);
        });
    };
    const finish = (id: string | null) => {
      if (done) return;
      done = true;
      release();
      ro.disconnect();
      document.removeEventListener("keydown", onKey, true);
      veil.remove();
      before?.focus?.();
      resolve(id);
    };
    const onKey = (ev: KeyboardEvent) => {
      if (!veil.isConnected) return;
      // Keys belong to the dialog on top (Tab and Escape: holdFocus).
      const veils = document.querySelectorAll(".ui-veil");
      if (veils[veils.length - 1] !== veil) return;
      if (ev.key === "Enter" && !ev.shiftKey && !ev.isComposing) {
        const t = ev.target as HTMLElement;
        if (t.closest("button, textarea, select, a")) return;
        const primary = (o.actions ?? []).find((a) => a.primary);
        if (primary && !primary.disabled) {
          ev.preventDefault();
          choose(primary.id);
        }
      }
    };
    document.addEventListener("keydown", onKey, true);
    veil.addEventListener("click", (ev) => {
      const t = ev.target as HTMLElement;
      if (t === veil) return finish(null);
      const a = t.closest<HTMLElement>("[data-action]");
      if (a && !(a as HTMLButtonElement).disabled) {
        if (a.dataset.action === "cancel") finish(null);
        else choose(a.dataset.action!);
      }
    });
    o.signal?.addEventListener("abort", () => finish(null));
  });
}

// ------------------------------------------------------------------ desktop notices

// When the last desktop notice went out; a batch of session notices waits
// its turn after it.
let lastNoticeAt = -Infinity;
export const lastDesktopNoticeAt = (): number => lastNoticeAt;

export function sendDesktopNotice(title: string, body: string): void {
  lastNoticeAt = Date.now();
  try {
    new Notification(title, { body });
  } catch {
    // The web view may have no notification support.
  }
}
