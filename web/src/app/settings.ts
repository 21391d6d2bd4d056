// The Settings page: header, the tab strip and the tab panels. The frame
// owns the page and its strip; each panel is drawn by the tab registered
// for it, and a tab not drawn yet says what it will hold.
import { label, withoutOwnIds } from "../core/escape";
import { card, pageHeader, tabs } from "../ui/components";
import { fitArea } from "../ui/fit";
import { emptyState } from "../ui/notices";
import { wireRoving } from "../ui/roving";
import { SETTINGS_TABS } from "./nav";
import { settingsTab, settingsTabs } from "./registry";

export interface SettingsFacts {
  data?: string;
  version?: string;
}

export const settingsPage = { tab: "account", facts: {} as SettingsFacts };

// ------------------------------------------------------------------ tabs

// A tab whose feature has not drawn it yet says what it will hold.
const ABOUT: Record<string, string> = {
  account: "Your account, your team and this computer's connection to Ondrel show here.",
  agents: "The agent programs on this computer, their sign-in and the models they use show here.",
  hosts: "The remote computers your sessions can run on show here.",
  ondrel: "The Ondrel tool on this computer and its health show here.",
  roles: "The roles your agents take, and their rights, show here.",
  notify: "When and how Ondrel tells you that a session needs you shows here.",
  appearance: "The theme, text size and terminal font show here.",
  help: "Help, support and privacy choices show here.",
  keyboard: "The keyboard shortcuts, and the keys you gave them, show here.",
};

function tabBody(id: string): string {
  const tab = settingsTab(id);
  if (tab?.body) return tab.body();
  if (tab?.mount) return "";
  const t = SETTINGS_TABS.find((x) => x.id === id)!;
  return card({ title: t.label, body: emptyState({ title: ABOUT[id] ?? `${t.label} shows here.` }) });
}

// ------------------------------------------------------------------ the page

// The markup drawn last, without the numbers of its fresh ids.
let lastMarkup = "";
let drawQueued = false;

function pageMarkup(): string {
  const strip = tabs({
    id: "set-index",
    label: "Settings sections",
    active: settingsPage.tab,
    items: SETTINGS_TABS.map((t) => ({ id: t.id, label: t.short ?? t.label, title: t.short ? t.label : undefined })),
  });
  const panels = SETTINGS_TABS.map(
    (t) =>
      `<div id="set-${t.id}" class="set-panel" role="tabpanel" aria-label="${label(t.label)}"${t.id === settingsPage.tab ? "" : " hidden"}>${tabBody(t.id)}</div>`,
  ).join("");
  return (
    `<div class="view-pad is-settings">` +
    pageHeader({ title: "Settings", crumb: { label: "Ondrel", icon: "settings" }, facts: [{ text: "Stored on this computer." }] }) +
    strip +
    panels +
    `</div>`
  );
}

// A change the page already shows: the next draw with the same markup is
// skipped.
export function keepSettingsMarkup(): void {
  // With a draw waiting, the page also holds changes it does not show yet:
  // that draw brings them, and this one's with them.
  if (!drawQueued) lastMarkup = withoutOwnIds(pageMarkup());
}

// Draws the page; unchanged markup is not drawn again, and the panels of
// tabs that draw themselves stay live elements across redraws, each drawn
// again by its tab.
export function drawSettings(): void {
  const sec = document.getElementById("view-settings");
  if (!sec) return;
  drawPage(sec);
  for (const t of settingsTabs()) t.rendered?.();
}

function drawPage(sec: HTMLElement): void {
  const markup = pageMarkup();
  const shape = withoutOwnIds(markup);
  if (shape === lastMarkup && sec.childElementCount) return;
  lastMarkup = shape;
  const own = settingsTabs().filter((t) => t.mount);
  const kept = own.map((t) => document.getElementById(`set-${t.id}`));
  // A focused tab of the strip is drawn anew: the current one keeps the focus.
  const onTab = !!document.activeElement?.closest("#set-index .ui-tab");
  // A field being typed in keeps the focus and the caret.
  const active = document.activeElement;
  const field = active instanceof HTMLInputElement || active instanceof HTMLTextAreaElement ? active : null;
  const caret = field?.id && sec.contains(field) ? { id: field.id, start: field.selectionStart, end: field.selectionEnd } : null;
  for (const el of kept) el?.remove();
  sec.innerHTML = markup;
  if (onTab) sec.querySelector<HTMLElement>("#set-index .ui-tab.is-on")?.focus();
  own.forEach((t, i) => {
    const panel = document.getElementById(`set-${t.id}`)!;
    const old = kept[i];
    if (old) {
      old.hidden = settingsPage.tab !== t.id;
      panel.replaceWith(old);
    } else t.mount!(panel);
  });
  wireRoving(sec.querySelector<HTMLElement>("#set-index")!, ".ui-tab", (id) => {
    settingsPage.tab = id;
    for (const t of SETTINGS_TABS) document.getElementById(`set-${t.id}`)!.hidden = t.id !== id;
    // The tab shown may start reads of its own (a health check): it is
    // drawn as it stands now.
    drawPage(sec);
    sec.scrollTo({ top: 0 });
  });
  for (const t of settingsTabs()) t.wire?.(sec);
  fitArea(sec);
  if (!caret) return;
  const again = document.getElementById(caret.id);
  if (!(again instanceof HTMLInputElement || again instanceof HTMLTextAreaElement)) return;
  again.focus();
  if (caret.start !== null) again.setSelectionRange(caret.start, caret.end);
}

// Redraws asked for in the same moment are folded into one, on the next frame.
export function requestSettingsDraw(): void {
  if (drawQueued) return;
  drawQueued = true;
  requestAnimationFrame(() => {
    drawQueued = false;
    drawSettings();
  });
}

// Prepared once when the page is idle after boot, so that opening is quick.
export function prepareSettings(): void {
  const idle = (window as unknown as { requestIdleCallback?: (f: () => void) => void }).requestIdleCallback;
  const run = () => {
    if (!document.getElementById("set-index")) drawSettings();
  };
  if (idle) idle(run);
  else setTimeout(run, 2000);
}

// Each time the page is opened, the tabs may ask for fresh figures.
export function settingsOpened(): void {
  for (const t of settingsTabs()) t.opened?.();
}

function onSettingsChange(ev: Event): void {
  for (const t of settingsTabs()) if (t.change?.(ev)) return;
}

function onSettingsClick(ev: MouseEvent): void {
  for (const t of settingsTabs()) if (t.click?.(ev)) return;
}

export function installSettings(): void {
  const sec = document.getElementById("view-settings")!;
  sec.addEventListener("ui-change", onSettingsChange);
  sec.addEventListener("click", onSettingsClick);
  document.documentElement.style.setProperty("--ts", "1");
}
