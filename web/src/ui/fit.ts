// The fitting pass that runs after a drawn area is inserted: long or short
// placeholders, segmented controls that turn into a select when their items
// do not fit, and callouts that need "Show more".
import { showSelectValue } from "./menu";

let measureCtx: CanvasRenderingContext2D | null = null;

function textWidth(text: string, el: HTMLElement): number {
  measureCtx ??= document.createElement("canvas").getContext("2d");
  if (!measureCtx) return 0;
  const cs = getComputedStyle(el);
  measureCtx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
  return measureCtx.measureText(text).width;
}

const FITTED = "[data-ph-short], .ui-segfit, .ui-callout-b";

// The elements under `root` that match, `root` itself among them.
function within<E extends Element>(root: ParentNode, sel: string): E[] {
  const all = [...root.querySelectorAll<E>(sel)];
  return root instanceof Element && root.matches(sel) ? [root as E, ...all] : all;
}

export function fitArea(root: ParentNode = document): void {
  for (const el of within<HTMLInputElement | HTMLTextAreaElement>(root, "[data-ph-short]")) {
    const long = el.dataset.ph ?? "";
    const cs = getComputedStyle(el);
    const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    el.placeholder = room > 0 && textWidth(long, el) > room ? (el.dataset.phShort ?? long) : long;
  }
  for (const wrap of within<HTMLElement>(root, ".ui-segfit")) {
    const seg = wrap.querySelector<HTMLElement>(".ui-seg")!;
    const alt = wrap.querySelector<HTMLElement>(".ui-segfit-alt")!;
    seg.hidden = false;
    alt.hidden = true;
    const room = wrap.parentElement?.clientWidth ?? Infinity;
    if (seg.scrollWidth > room) {
      seg.hidden = true;
      alt.hidden = false;
    }
  }
  for (const body of within<HTMLElement>(root, ".ui-callout-b")) {
    const more = body.nextElementSibling as HTMLButtonElement | null;
    if (!more?.classList.contains("ui-callout-more")) continue;
    if (more.getAttribute("aria-expanded") === "true") continue;
    more.hidden = body.scrollHeight <= body.clientHeight + 1;
  }
}

// Segmented controls and their select stand-ins stay in step; callouts
// open and close.
export function installFitting(): void {
  document.addEventListener("ui-change", (ev) => {
    const alt = (ev.target as Element).closest(".ui-segfit-alt");
    if (!alt) return;
    const value = (ev as CustomEvent<string>).detail;
    alt.parentElement?.querySelector<HTMLElement>(`.ui-seg-i[data-id="${CSS.escape(value)}"]`)?.click();
  });
  document.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    const seg = t.closest<HTMLElement>(".ui-segfit .ui-seg-i");
    if (seg) {
      const sel = seg.closest(".ui-segfit")?.querySelector<HTMLElement>(".ui-select");
      if (sel) showSelectValue(sel, { value: seg.dataset.id ?? "", label: seg.textContent?.trim() ?? "" });
      return;
    }
    const more = t.closest<HTMLButtonElement>(".ui-callout-more");
    if (more) {
      const body = more.previousElementSibling as HTMLElement;
      const opening = more.getAttribute("aria-expanded") !== "true";
      more.setAttribute("aria-expanded", String(opening));
      more.textContent = opening ? "Show less" : "Show more";
      body.classList.toggle("is-open", opening);
    }
  });
  // Every area drawn into the page is fitted on the next frame, once it has
  // its size; a resize fits the whole page again.
  let queued = false;
  let whole = false;
  let areas = new Set<Element>();
  const queue = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      const roots = whole ? [document] : [...areas].filter((el) => el.isConnected);
      whole = false;
      areas = new Set();
      for (const r of roots) fitArea(r);
    });
  };
  new MutationObserver((records) => {
    for (const r of records)
      for (const n of r.addedNodes) if (n instanceof Element && (n.matches(FITTED) || n.querySelector(FITTED))) areas.add(n);
    if (areas.size) queue();
  }).observe(document.body, { childList: true, subtree: true });
  window.addEventListener("resize", () => {
    whole = true;
    queue();
  });
}
