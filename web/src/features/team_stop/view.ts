// The team stop in the page: the banner, the overview's button with its
// stop and release dialogs, the held sessions and the agent start gate.
import { nav, navigate } from "../../app/frame";
import { onBoot, onRender } from "../../app/registry";
import { rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";
import { realClock } from "../../core/schedule";
import { button } from "../../ui/components";
import { holdFocus } from "../../ui/modal";
import { toast } from "../../ui/toast";
import { sessionLifecycle } from "../sessions/view";
import { killTerminal, parkTerminal, terminalState } from "../terminals/view";
import { setTeamStopTest } from "../tasks/pickup";
import { onComputerStatusChange, readComputerStatus, store } from "../tasks/store";
import { ws } from "../../app/state";
import * as commands from "./commands";
import { TeamStopController } from "./controller";
import { chatNoticeChanged, holdElsewhere, setChatNotice, setStartGate } from "../stop_gate/gate";
import { knownHosts, type HostPlace } from "./hosts";
import { cloudSite } from "../account_scope/scope";
import { cleanField, TEXT_LIMIT } from "./logic";
import "./view.css";

let controller: TeamStopController | null = null;
// Lets go of the focus of the dialog drawn last.
let letGoOfDialog: (() => void) | null = null;
let drafts = { reason: "", note: "", slug: "" };
let fieldError: { field: string; text: string } | null = null;

function cloudWeb(): string {
  return cloudSite(store.computer.status);
}

// Holds every running agent session, the Orchestrator's too: Claude Code
// in a terminal gets Escape, others a cancel; then each is parked, a
// session on a host only let go of (its program stays there), and opening
// it starts it again. Shells are never touched.
async function stopSessions(): Promise<number> {
  let n = 0;
  for (const s of sessionLifecycle.live()) {
    if (s.parked) continue;
    const rec = sessionLifecycle.record(s.id) as { kind?: string; agent?: string; stream?: boolean; acp?: boolean; host?: string } | null;
    if (!rec || rec.kind !== "agent") continue;
    // An agent driven in its chat has no terminal: its activity says whether
    // it still runs. A session held before and resumed since is held again.
    const driven = rec.stream === true || rec.acp === true;
    const runs = driven ? s.activity !== "ended" : s.state === "running" || s.state === "starting";
    if (!runs) continue;
    try {
      if (!driven && rec.agent === "claude") await commands.writePty(s.id, "\x1b");
      else await commands.agentCancel(s.id);
    } catch {
      // Parked all the same.
    }
    if (driven) sessionLifecycle.markParked(s.id);
    const onHost = !!rec.host;
    // Through its terminal view, where it has one; one still starting is
    // ended once its start is over.
    const term = terminalState(s.id);
    if (term === "running") await parkTerminal(s.id, onHost);
    else if (term !== null) await killTerminal(s.id, onHost);
    else await (onHost ? commands.detachPty(s.id) : commands.killPty(s.id)).catch(() => undefined);
    await commands.agentStop(s.id).catch(() => undefined);
    n++;
  }
  return n + (await holdElsewhere());
}

// The hosts of the page's projects and sessions, linked or not.
function stopHosts(): string[] {
  const places = [...(ws.state.projects as HostPlace[]), ...(ws.state.sessions as HostPlace[])];
  const live = sessionLifecycle.live().map((s) => ({ host: sessionLifecycle.record(s.id)?.host }));
  return knownHosts([...places, ...live]);
}

function say(text: string, error = false): void {
  toast(text, error ? { error: true } : {});
}

function storage() {
  return {
    get: (k: string) => localStorage.getItem(k),
    set: (k: string, v: string) => localStorage.setItem(k, v),
    remove: (k: string) => localStorage.removeItem(k),
  };
}

function bannerHtml(c: TeamStopController): string {
  const v = c.view();
  if (v.state === "running") return "";
  const tone = v.state === "stopped" ? "stop" : v.checking ? "info" : "warn";
  const lines: string[] = [];
  if (v.state === "unknown" && !v.checking)
    lines.push("The last status is too old to say whether the team runs. It is not shown as running.");
  if (v.state === "stopped" && v.source === "local" && c.stepUp) {
    lines.push("Cloud: needs confirmation in the browser. Until then the stop holds on this computer only.");
  } else if (v.pending) {
    lines.push("Local stop only, cloud not reached: asked again every 30 seconds.");
  }
  const memberText = teamMemberText(c);
  if (memberText) lines.push(memberText);
  return (
    `<div class="ts-banner is-${tone}" data-state="${v.state}" role="status">` +
    `<strong class="ts-title">${esc(c.title())}</strong>` +
    lines.map((l) => `<span class="ts-line">${esc(l)}</span>`).join("") +
    `<span class="ts-actions">${releaseAction(c)}${v.pending ? button({ label: "Stop asking the cloud", size: "sm", data: { "team-stop": "cancel-retry" } }) : ""}</span>` +
    `</div>`
  );
}

function teamMemberText(c: TeamStopController): string {
  const v = c.view();
  if (v.state !== "stopped" || c.member() !== "team") return "";
  if (!c.mayRelease() || !c.slug()) return "Nothing new starts until a team admin or owner releases it.";
  return "";
}

function releaseAction(c: TeamStopController): string {
  const member = c.member();
  if (c.mayRelease() && !(member === "team" && !c.slug()))
    return button({ label: "Release…", size: "sm", data: { "team-stop": "ask-release" } });
  if (member === "team" && c.page()) return button({ label: "Release on the web", size: "sm", data: { "team-stop": "release-web" } });
  return "";
}

export function chatHtml(): string {
  const c = controller;
  if (!c || c.view().state !== "stopped") return "";
  const extra = teamMemberText(c);
  return (
    `<div class="ts-chat"><strong>${esc(c.title())}</strong>` +
    `<p>No agent starts or resumes here until it is released.${extra ? " " + esc(extra) : ""}</p>${releaseAction(c)}</div>`
  );
}

function actionHtml(c: TeamStopController): string {
  const v = c.view();
  const member = c.member();
  if (member === "unknown")
    return button({
      label: v.state === "stopped" ? "Release…" : "Stop everything",
      size: "sm",
      disabled: true,
      title: "Waiting for the cloud: it is not known yet whether this computer belongs to a team.",
      data: { "team-stop": "none" },
    });
  if (v.state === "stopped" && c.mayRelease()) {
    if (member === "team" && !c.slug())
      return button({
        label: "Release…",
        size: "sm",
        disabled: true,
        title: "The team's name is not known here: release it in the cloud.",
        data: { "team-stop": "none" },
      });
    return button({ label: "Release…", size: "sm", data: { "team-stop": "release" } });
  }
  if (v.state !== "stopped" && c.mayStop())
    return button({ label: "Stop everything", size: "sm", armed: true, data: { "team-stop": "stop" } });
  return "";
}

function fieldNote(field: string): string {
  return fieldError?.field === field ? `<span class="ts-error" role="alert">${esc(fieldError.text)}</span>` : "";
}

function dialogHtml(c: TeamStopController): string {
  const busy = c.busy ? " disabled" : "";
  const member = c.member();
  const team = c.team() ?? "this computer";
  if (c.dialog === "stop") {
    const lead =
      member === "team"
        ? `This stops every agent of ${team} until an admin releases it.`
        : "This stops every agent on this computer until you release it. Plain shells keep running.";
    return (
      `<div class="ts-dialog" role="dialog" aria-label="Stop everything"><p>${esc(lead)}</p>` +
      `<label>Reason <textarea data-ts-field="reason" required${busy}>${esc(drafts.reason)}</textarea></label>` +
      `<span class="ts-hint">Required, up to ${TEXT_LIMIT} characters.</span>${fieldNote("reason")}` +
      `<div class="ts-buttons">${button({ label: "Cancel", size: "sm", data: { "team-stop": "cancel" } })}` +
      `${button({ label: c.busy ? "Stopping…" : "Stop now", size: "sm", armed: true, data: { "team-stop": "confirm-stop" } })}</div></div>`
    );
  }
  if (c.dialog === "release") {
    const slug = c.slug();
    if (member === "team" && slug) {
      return (
        `<div class="ts-dialog" role="dialog" aria-label="Release"><p>${esc(`Agents of ${team} run again. Stopped sessions do not start by themselves.`)}</p>` +
        `<label>Note <textarea data-ts-field="note"${busy}>${esc(drafts.note)}</textarea></label><span class="ts-hint">Optional, up to ${TEXT_LIMIT} characters.</span>${fieldNote("note")}` +
        `<label>Type ${esc(slug)} to confirm <input data-ts-field="slug" value="${esc(drafts.slug)}"${busy}></label>${fieldNote("slug")}` +
        `<div class="ts-buttons">${button({ label: "Cancel", size: "sm", data: { "team-stop": "cancel" } })}${button({ label: "Release", size: "sm", data: { "team-stop": "confirm-release" } })}</div></div>`
      );
    }
    return (
      `<div class="ts-dialog" role="dialog" aria-label="Release"><p>Agents on this computer run again. Stopped sessions do not start by themselves.</p>` +
      `<div class="ts-buttons">${button({ label: "Cancel", size: "sm", data: { "team-stop": "cancel" } })}${button({ label: "Release", size: "sm", data: { "team-stop": "confirm-release" } })}</div></div>`
    );
  }
  return "";
}

function drawBanner(): void {
  const c = controller;
  const el = document.getElementById("team-stop");
  if (!c || !el) return;
  const html = bannerHtml(c);
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
    el.hidden = !html;
  }
}

function drawOverview(): void {
  const c = controller;
  if (!c || nav.view !== "overview") return;
  const list = document.getElementById("overview-list");
  if (!list) return;
  let host = document.getElementById("team-stop-action");
  if (!host) {
    host = document.createElement("div");
    host.id = "team-stop-action";
    list.parentElement!.insertBefore(host, list);
    host.addEventListener("click", onClick);
    host.addEventListener("keydown", onKey);
    host.addEventListener("input", onInput);
  }
  const action = actionHtml(c);
  const html = action ? `${action}<div data-team-stop-slot>${dialogHtml(c)}</div>` : "";
  if (host.dataset.drawn !== html) {
    // A redraw while the person types keeps the field they are in and their
    // caret; otherwise the first field takes the focus with the caret at its end.
    const active = document.activeElement as HTMLInputElement | null;
    const typing = active && host.contains(active) ? active.dataset.tsField : undefined;
    const caret = typing ? [active!.selectionStart, active!.selectionEnd] : null;
    host.innerHTML = html;
    host.dataset.drawn = html;
    // Tab goes round the open dialog's controls, Escape cancels it.
    letGoOfDialog?.();
    letGoOfDialog = null;
    const dialog = host.querySelector<HTMLElement>(".ts-dialog");
    if (dialog) letGoOfDialog = holdFocus(dialog, { close: closeDialog });
    const field =
      (typing && host.querySelector<HTMLInputElement>(`[data-ts-field="${typing}"]`)) ||
      host.querySelector<HTMLInputElement>("[data-ts-field]");
    if (field) {
      field.focus();
      const end = field.value.length;
      field.setSelectionRange(caret?.[0] ?? end, caret?.[1] ?? end);
    }
  }
}

let lastChat = "";

function draw(): void {
  drawBanner();
  drawOverview();
  const chat = chatHtml();
  if (chat !== lastChat) {
    lastChat = chat;
    chatNoticeChanged();
  }
}

function onInput(ev: Event): void {
  const t = ev.target as HTMLInputElement;
  const f = t.dataset?.tsField as keyof typeof drafts | undefined;
  if (f) drafts[f] = t.value;
}

function onKey(ev: KeyboardEvent): void {
  if (!controller) return;
  if (ev.key === "Escape" && controller.dialog !== "none") {
    closeDialog();
  } else if (ev.key === "Enter" && (ev.target as HTMLElement).dataset?.tsField === "slug") {
    ev.preventDefault();
    confirmRelease();
  }
}

function closeDialog(): void {
  if (!controller) return;
  controller.dialog = "none";
  fieldError = null;
  drafts = { reason: "", note: "", slug: "" };
  draw();
}

function checkText(field: string, raw: string, required: boolean): string | null {
  const cleaned = cleanField(raw);
  if (required && !cleaned) {
    fieldError = { field, text: "Say why." };
    return null;
  }
  if ([...cleaned].length > TEXT_LIMIT) {
    fieldError = { field, text: `Keep the reason under ${TEXT_LIMIT + 1} characters.` };
    return null;
  }
  return cleaned;
}

function confirmStop(): void {
  const c = controller;
  if (!c || c.busy) return;
  fieldError = null;
  const reason = checkText("reason", drafts.reason, true);
  if (reason === null) return draw();
  void c.stopNow(reason).then(() => {
    drafts = { reason: "", note: "", slug: "" };
    draw();
  });
}

function confirmRelease(): void {
  const c = controller;
  if (!c || c.busy) return;
  fieldError = null;
  const slug = c.slug();
  const member = c.member();
  if (member === "team" && !slug) return;
  const note = checkText("note", drafts.note, false);
  if (note === null) return draw();
  if (member === "team" && drafts.slug.trim() !== slug) {
    fieldError = { field: "slug", text: `Type ${slug} exactly.` };
    return draw();
  }
  void c.releaseNow(drafts.slug.trim(), note).then(() => {
    drafts = { reason: "", note: "", slug: "" };
    draw();
  });
}

function onClick(ev: Event): void {
  const c = controller;
  const b = (ev.target as Element).closest<HTMLElement>("[data-team-stop]");
  if (!c || !b || (b as HTMLButtonElement).disabled) return;
  const what = b.dataset.teamStop;
  if (what === "stop" || what === "release") {
    const next = what === "stop" ? "stop" : "release";
    c.dialog = c.dialog === next ? "none" : next;
    fieldError = null;
    draw();
  } else if (what === "cancel") {
    closeDialog();
  } else if (what === "confirm-stop") {
    confirmStop();
  } else if (what === "confirm-release") {
    confirmRelease();
  } else if (what === "ask-release") {
    c.dialog = "release";
    navigate("overview");
    draw();
  } else if (what === "release-web") {
    const page = c.page();
    if (page) openPage(page);
  } else if (what === "cancel-retry") {
    c.cancelRetry();
  }
}

function openPage(url: string): void {
  void commands.openUrl(url).catch((e: unknown) => say(`Could not open the page in the browser. ${rawErrorText(e)}`, true));
}

function mountBanner(): void {
  if (document.getElementById("team-stop")) return;
  const panel = document.getElementById("panel");
  if (!panel) return;
  const el = document.createElement("div");
  el.id = "team-stop";
  el.hidden = true;
  el.addEventListener("click", onClick);
  panel.appendChild(el);
  // The views end above the banner, so it covers none of their content (a
  // settings row, a terminal's last lines, a composer).
  if (typeof ResizeObserver !== "undefined")
    new ResizeObserver(() => panel.style.setProperty("--banner-h", `${el.hidden ? 0 : el.offsetHeight}px`)).observe(el);
}

export function startTeamStop(): void {
  if (controller) return;
  mountBanner();
  controller = new TeamStopController({
    calls: {
      local: commands.teamStopLocal,
      freeze: commands.teamStopFreeze,
      thaw: commands.teamStopThaw,
      live: commands.teamStopLive,
      cloud: commands.teamStopCloud,
      release: commands.teamStopCloudRelease,
    },
    cloud: () => store.computer.status,
    refreshCloud: () => readComputerStatus(true),
    readCloud: () => readComputerStatus(false),
    stopSessions,
    hosts: stopHosts,
    cloudWeb,
    open: openPage,
    say,
    changed: draw,
    storage: storage(),
    clock: realClock,
  });
  setTeamStopTest(() => controller?.blocked() ?? true);
  setStartGate(() => controller!.beforeStart());
  setChatNotice({ html: chatHtml, click: onClick });
  onComputerStatusChange(() => controller?.cloudChanged());
  // The status itself is read at start and on the timer of the tasks
  // view; each read that changes it reaches the controller above.
  void controller.start().then(() => controller?.cloudChanged());
}

export function installTeamStopView(): void {
  onBoot("jobs", startTeamStop);
  onRender(draw);
}
