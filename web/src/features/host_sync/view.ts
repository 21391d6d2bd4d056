// Host sync in the page: the "host-sync" job that calls the tick, the
// project page's row ("In step with …" or the differences with "Bring
// together"), and the sidebar's vault-sync banner that reads the vault
// state beside every read of the cloud status and on its own 30-second
// tick.
import { nav, requestRender } from "../../app/frame";
import { onHostsChanged, registerView, onRender } from "../../app/registry";
import { scheduler, ws } from "../../app/state";
import { errorSentence, rawErrorText } from "../../core/errors";
import { esc, label as attr } from "../../core/escape";
import { hasBridge } from "../../core/ipc";
import { button } from "../../ui/components";
import { notice } from "../../ui/notices";
import { toast } from "../../ui/toast";
import { openPage } from "../access/commands";
import { onAccountChange, scopedCall } from "../account_scope/scope";
import { accountKind, webAddress } from "../cloud/logic";
import { setSaveRefusal } from "../code/refusal";
import { setProjectTip } from "../sessions/lists";
import { connectThisComputer } from "../signin/dialog";
import { onComputerStatusRead, setCloudPause, store } from "../tasks/store";
import * as commands from "./commands";
import {
  afterAnswer,
  held,
  bringButton,
  bringStep,
  bringable,
  driftKey,
  driftTooltip,
  hostOwner,
  freshPace,
  mayRead,
  rememberAttempt,
  sentence,
  stepLine,
  syncTargets,
  targetMovedHere,
  tickRead,
  vaultBanner,
  type Banner,
  type BannerAct,
  type Drift,
  type SyncState,
  type Target,
} from "./logic";

// ------------------------------------------------------------------ the tick

let targets: Target[] = [];
let drift: Drift[] = [];
let mirrors: Array<[string, string]> = [];
let shownKey = "";
let ticking = false;
let lastCall = 0;
const open = new Set<string>(); // project roots whose details are open
const bringing = new Set<string>(); // drift paths being brought together

async function currentTargets(): Promise<Target[]> {
  const a = await commands.remoteHostsLoad();
  return syncTargets(ws.state.projects, a?.registry?.hosts ?? [], a?.registry?.default);
}

// One call of the tick; skipped while the previous one runs.
export async function syncTick(fetch: boolean): Promise<void> {
  if (ticking || !hasBridge()) return;
  ticking = true;
  lastCall = Date.now();
  try {
    targets = await currentTargets();
    const answer = await commands.hostSyncTick(targets, fetch);
    drift = answer?.drift ?? [];
    mirrors = answer?.mirrors ?? [];
    const key = driftKey(drift);
    if (key !== shownKey) {
      shownKey = key;
      requestRender();
    }
  } catch (e) {
    console.error("host sync", e);
  } finally {
    ticking = false;
  }
}

// A project whose host became this computer leaves the targets at once: its
// row and the editor's refusal go without waiting for the next tick.
async function afterHostsChange(): Promise<void> {
  const a = await commands.remoteHostsLoad().catch(() => null);
  if (a && targetMovedHere(targets, ws.state.projects, a.registry?.default)) await syncTick(false);
}

// ------------------------------------------------------------------ the project page's row

let section: HTMLElement | null = null;

function driftRow(d: Drift): string {
  const branch = `<span class="hs-branch" title="${attr(d.path)}">${esc(d.branch || "—")}</span>`;
  const text = `<span class="hs-text">${esc(sentence(d.text))}</span>`;
  let end: string;
  if (bringing.has(d.path)) end = `<span class="hs-busy">Bringing together…</span>`;
  else if (!bringable(d.kind)) end = d.blocked ? `<span class="hs-note">${esc(d.blocked)}</span>` : "";
  else end = button(bringButton(d));
  return `<li class="hs-row">${branch}${text}${end}</li>`;
}

function sectionMarkup(): string {
  const root = nav.project;
  const t = targets.find((x) => x.root === root);
  if (!root || !t) return "";
  const mine = drift.filter((d) => d.root === root);
  const line = `<span class="hs-line">${esc(stepLine(mine.length, t.label))}</span>`;
  if (!mine.length) return `<div class="hs-head is-even">${line}</div>`;
  const shown = open.has(root);
  const toggle = button({ label: shown ? "Hide" : "Details", size: "sm", variant: "quiet", data: { hstoggle: root } });
  const list = shown ? `<ul class="hs-list">${mine.map(driftRow).join("")}</ul>` : "";
  return `<div class="hs-head">${line}${toggle}</div>${list}`;
}

function drawSection(): void {
  if (!section || nav.view !== "project") return;
  const html = sectionMarkup();
  if (section.dataset.drawn !== html) {
    section.innerHTML = html;
    section.dataset.drawn = html;
  }
  section.hidden = !html;
}

async function bring(path: string): Promise<void> {
  const d = drift.find((x) => x.path === path);
  if (!d || bringing.has(path)) return;
  const label = targets.find((t) => t.alias === d.alias)?.label ?? d.alias;
  const step = bringStep(d, label);
  if ("say" in step) return toast(step.say);
  bringing.add(path);
  drawSection();
  try {
    const b = step.bring;
    toast(String(await commands.hostSyncBring(b.alias, b.label, b.path, b.hostPath)));
  } catch (e) {
    toast(errorSentence(`${label} was not brought over`, e), { error: true });
  } finally {
    bringing.delete(path);
    await syncTick(false);
    drawSection();
  }
}

function onClick(ev: MouseEvent): void {
  const t = ev.target as Element;
  const toggle = t.closest<HTMLElement>("[data-hstoggle]");
  if (toggle) {
    const root = toggle.dataset.hstoggle!;
    if (open.has(root)) open.delete(root);
    else open.add(root);
    drawSection();
    return;
  }
  const b = t.closest<HTMLButtonElement>("[data-bring]");
  if (b && !b.disabled) void bring(b.dataset.bring!);
}

export function mountHostSync(): void {
  registerView("project", (root) => {
    section = document.createElement("section");
    section.id = "host-sync";
    section.className = "hs-section";
    section.hidden = true;
    section.addEventListener("click", onClick);
    root.append(section);
    // The row heads the page, above every tab's part.
    root.parentElement?.prepend(root);
  });
  onRender(drawSection);
  setProjectTip((root) => driftTooltip(drift.filter((d) => d.root === root)));
  setSaveRefusal((folder) => {
    const t = hostOwner(folder, targets, mirrors);
    return t ? `This worktree lives on ${t.label} — edit it there.` : null;
  });
  if (!hasBridge()) return;
  scheduler.every("host-sync", 60_000, () => syncTick(true), { hidden: "run", first: 4_000 });
  window.addEventListener("focus", () => {
    // Before the first call the job's own start, 4 s in, comes first.
    if (lastCall && Date.now() - lastCall > 30_000) void syncTick(true);
  });
  onHostsChanged(() => void afterHostsChange());
}

// ------------------------------------------------------------------ the vault-sync banner

let state: SyncState | null = null;
let pace = freshPace();
let reading: Promise<void> | null = null;
let followUp: { force: boolean } | null = null;

function connectionKey(): string {
  const s = store.computer.status ?? {};
  return JSON.stringify([s.instance_id ?? null, s.web_url ?? null, s.workspace ?? null, s.lease_end ?? s.lease_until ?? null]);
}

function account(): { slug: string | null; personal: boolean } {
  const s = store.computer.status ?? null;
  const slug = typeof s?.org_slug === "string" && s.org_slug ? s.org_slug : null;
  return { slug, personal: accountKind(s as never) === "personal" };
}

// Reads never overlap: a request during a read becomes one follow-up read.
function readSync(force: boolean, attempt = false): void {
  if (!hasBridge()) return;
  if (!mayRead(pace, force, attempt, connectionKey(), Date.now())) return;
  if (reading) {
    followUp = { force: force || followUp?.force === true };
    return;
  }
  reading = (async () => {
    let forced = force;
    for (;;) {
      let got: SyncState | null;
      try {
        got = await scopedCall(() => commands.cloudSyncState(forced));
      } catch (e) {
        got = { ok: false, available: false, error: rawErrorText(e) };
      }
      // A state read for the account before a change is dropped.
      if (got !== null) {
        state = got;
        pace = afterAnswer(pace, state, forced, connectionKey(), Date.now());
        drawBanner();
      }
      if (!followUp) break;
      forced = followUp.force;
      followUp = null;
    }
    reading = null;
  })();
}

// Another account: the banner forgets the previous account's vault state.
onAccountChange(() => {
  state = null;
  drawBanner();
});

function syncTimer(): void {
  const t = tickRead(pace, state, connectionKey(), Date.now());
  if (t.attempt) pace = rememberAttempt(pace, t.attempt);
  // A read once the hold is over (or its connection changed) is an ordinary
  // one, so its answer renews or lifts the hold; only a vault's next
  // attempt counts as an attempt.
  if (t.read) readSync(false, t.attempt !== null);
  else drawBanner();
}

function bannerMarkup(b: Banner): string {
  const action = b.button ? button({ label: b.button.label, size: "sm", data: { vault: b.button.act } }) : "";
  return notice({ tone: "warn", title: b.title, body: b.body, action });
}

function drawBanner(): void {
  let el = document.getElementById("cloud-limit");
  if (!el) {
    const navEl = document.getElementById("side-nav");
    if (!navEl) return;
    el = document.createElement("div");
    el.id = "cloud-limit";
    el.className = "side-cloud-limit";
    el.hidden = true;
    el.addEventListener("click", (ev) => {
      const b = (ev.target as Element).closest<HTMLElement>("[data-vault]");
      if (b) void act(b.dataset.vault as BannerAct);
    });
    navEl.after(el);
  }
  const b = vaultBanner(state, account(), Date.now());
  const html = b ? bannerMarkup(b) : "";
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
  }
  el.hidden = !b;
}

async function act(what: BannerAct): Promise<void> {
  if (what === "signin" || what === "connect") {
    await connectThisComputer().catch(() => undefined);
    readSync(true);
    return;
  }
  const web = webAddress((store.computer.status ?? null) as never);
  if (!web) return;
  const to = what === "contact" ? `${web.replace(/\/+$/, "")}/app/?to=billing` : web;
  await openPage(to).catch((e: unknown) => toast(errorSentence("Could not open Ondrel in the browser", e), { error: true }));
}

export function mountVaultBanner(): void {
  onRender(drawBanner);
  if (!hasBridge()) return;
  onComputerStatusRead((force) => readSync(force));
  setCloudPause(() => held(pace, connectionKey(), Date.now()));
  scheduler.every("cloud-limits", 30_000, syncTimer, { hidden: "pause" });
}
