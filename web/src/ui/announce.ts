// Announcements for assistive technology: a polite region for ordinary
// texts and an alert region for errors that appear in pages.

let polite: HTMLElement | null = null;
let alertRegion: HTMLElement | null = null;

export function installLiveRegions(): void {
  if (polite) return;
  polite = document.createElement("div");
  polite.className = "ui-live sr-only";
  polite.setAttribute("aria-live", "polite");
  polite.setAttribute("aria-atomic", "true");
  alertRegion = document.createElement("div");
  alertRegion.id = "es-live";
  alertRegion.className = "sr-only";
  alertRegion.setAttribute("role", "alert");
  document.body.append(polite, alertRegion);
  watchErrors();
}

export function announce(text: string): void {
  if (!text || !polite) return;
  polite.textContent = "";
  const el = polite;
  requestAnimationFrame(() => (el.textContent = text));
}

const END = /[.!?…:]$/;
function joinParts(parts: string[]): string {
  return parts
    .map((p) => p.trim())
    .filter(Boolean)
    .reduce((acc, p) => (acc ? (END.test(acc) ? `${acc} ${p}` : `${acc}. ${p}`) : p), "");
}

function errorTextOf(el: Element): string {
  const t = (sel: string) => el.querySelector(sel)?.textContent ?? "";
  if (el.classList.contains("ui-callout"))
    return joinParts([t(".ui-callout-t"), t(".ui-callout-r").replace(/^·\s*/, ""), t(".ui-callout-b")]);
  if (el.matches(".empty-state.is-error")) return joinParts([t(".empty-state-lead"), t(".empty-state-why")]);
  return joinParts([t(".ui-notice-t") || t("h2,h3") || el.textContent || ""]);
}

function watchErrors(): void {
  const announced = new Map<Element, string>();
  let added: Element[] = [];
  let rescan = false;
  let pending = false;
  let lastChange = 0;

  const flush = (frames: number) => {
    if (performance.now() - lastChange < 16 && frames < 30) {
      requestAnimationFrame(() => flush(frames + 1));
      return;
    }
    pending = false;
    const candidates = rescan
      ? [...document.querySelectorAll("[data-es-error]")]
      : added.flatMap((n) => [...(n.matches("[data-es-error]") ? [n] : []), ...n.querySelectorAll("[data-es-error]")]);
    added = [];
    rescan = false;
    // What was on screen until this change: an error drawn again in the same
    // change (a re-render) is not read out again; one that went away in an
    // earlier change is read out when it comes back.
    const onScreen = new Set(announced.values());
    for (const el of [...announced.keys()]) if (!el.isConnected) announced.delete(el);
    const texts: string[] = [];
    for (const el of candidates) {
      if (!el.isConnected || announced.has(el)) continue;
      if (el.getAttribute("role") === "alert" && !el.classList.contains("is-held")) continue;
      const text = errorTextOf(el);
      announced.set(el, text);
      if (!text || onScreen.has(text) || texts.includes(text)) continue;
      texts.push(text);
    }
    if (texts.length && alertRegion) alertRegion.textContent = texts.join(". ");
  };

  new MutationObserver((records) => {
    let count = 0;
    for (const r of records)
      for (const n of r.addedNodes) {
        count++;
        if (n instanceof Element) added.push(n);
      }
    if (count > 500) rescan = true;
    lastChange = performance.now();
    if (!pending) {
      pending = true;
      requestAnimationFrame(() => flush(1));
    }
  }).observe(document.body, { childList: true, subtree: true });
}
