// The Ondrel card in a session's details: the project's saved sessions
// (status, list, show, save, restore history) and hand-off packages (show,
// pull, export, merge, create, import), through the companion tool.
import "./view.css";

import { nav } from "../../app/frame";
import { onRender } from "../../app/registry";
import { ws } from "../../app/state";
import { errorSentence, errorText } from "../../core/errors";
import { attrs, esc } from "../../core/escape";
import { button, sectionHeading } from "../../ui/components";
import { ask, toast } from "../../ui/toast";
import { companionMissing, missingCompanionNotice, onCompanionChange } from "../companion/view";
import * as commands from "./commands";
import {
  asking,
  createdReport,
  exportReport,
  fetchInto,
  importedReport,
  listedTicks,
  mergeAllowed,
  REMOTE_NOTE,
  rowLine,
  savedCount,
  savedReport,
  type Asking,
  type PackageList,
  type SessionList,
} from "./logic";

interface Card {
  status: Asking<string>;
  list: Asking<SessionList>;
  packages: Asking<PackageList>;
  checked: Set<string>;
  shown: string | null;
}

const cards = new Map<string, Card>(); // by project folder

function cardOf(cwd: string): Card {
  let c = cards.get(cwd);
  if (!c) {
    c = { status: asking(), list: asking(), packages: asking(), checked: new Set(), shown: null };
    cards.set(cwd, c);
  }
  return c;
}

interface Target {
  id: string;
  cwd: string;
  host: string;
}

function target(): Target | null {
  if (nav.view !== "session" || !nav.selected) return null;
  const s = ws.state.sessions.find((v) => v.id === nav.selected) as Record<string, unknown> | undefined;
  if (!s || typeof s.cwd !== "string" || !s.cwd) return null;
  return { id: String(s.id), cwd: s.cwd, host: typeof s.host === "string" ? s.host : "" };
}

function fetchOne<T>(a: Asking<T>, call: () => Promise<T>, force = false): void {
  fetchInto(a, call, force, { now: Date.now, failed: errorText, done: draw });
}

function refresh(cwd: string, force = false): void {
  const c = cardOf(cwd);
  fetchOne(c.status, () => commands.sessionAction(cwd, "status").then((a) => a.text), force);
  fetchOne(c.list, () => commands.sessionList(cwd), force);
  fetchOne(
    c.packages,
    () =>
      commands.packageList(cwd).then((l) => {
        c.checked = new Set(listedTicks(c.checked, l.ledgers));
        return l;
      }),
    force,
  );
}

function sessionMarkup(c: Card): string {
  const status = c.status.error ?? c.status.value ?? "Asking Ondrel…";
  let rows = "";
  if (c.list.error) rows = `<p class="qv-err">${esc(c.list.error)}</p>`;
  else if (c.list.value) {
    const l = c.list.value;
    rows =
      `<p class="muted">${savedCount(l)} saved</p>` +
      (l.rows.length
        ? `<ul class="qv-list">${l.rows.map((r) => `<li><span>${esc(rowLine(r))}</span>${button({ label: "Show", size: "sm", variant: "quiet", data: { qvShow: r.id } })}</li>`).join("")}</ul>`
        : "");
  }
  return (
    sectionHeading({ label: "Session" }) +
    `<p class="qv-status">${esc(status)}</p>` +
    rows +
    `<div class="qv-actions">` +
    button({ id: "qv-save", label: "Save", size: "sm" }) +
    button({
      id: "qv-restore",
      label: "Restore history",
      size: "sm",
      title: "Bring back the part of the conversation that was compacted",
    }) +
    `</div>`
  );
}

// The checked packages that the last list still holds, in its order.
function tickedPackages(c: Card): string[] {
  return listedTicks(c.checked, c.packages.value?.ledgers ?? []);
}

function packagesMarkup(c: Card): string {
  let body: string;
  if (c.packages.error) body = `<p class="qv-err">${esc(c.packages.error)}</p>`;
  else if (!c.packages.value) body = `<p class="muted">Asking Ondrel…</p>`;
  else if (!c.packages.value.ledgers.length) body = `<p class="muted">No packages yet.</p>`;
  else
    body = `<ul class="qv-list">${c.packages.value.ledgers
      .map(
        (p) =>
          `<li><label class="qv-pk"><input${attrs({ type: "checkbox", "data-qv-merge": p, checked: c.checked.has(p), "aria-label": `Merge ${p}` })}><span${attrs({ title: p })}>${esc(p)}</span></label>` +
          `<span class="qv-pk-a">${button({ label: "Show", size: "sm", variant: "quiet", data: { qvPkShow: p } })}${button({ label: "Pull", size: "sm", variant: "quiet", data: { qvPull: p } })}${button({ label: "Export", size: "sm", variant: "quiet", data: { qvExport: p } })}</span></li>`,
      )
      .join("")}</ul>`;
  return (
    sectionHeading({ label: "Packages" }) +
    body +
    `<div class="qv-actions">` +
    button({ id: "qv-merge", label: "Merge", size: "sm", disabled: !mergeAllowed(tickedPackages(c).length) }) +
    button({ id: "qv-create", label: "Create", size: "sm" }) +
    button({ id: "qv-import", label: "Import", size: "sm" }) +
    `</div>`
  );
}

function draw(): void {
  const pad = document.querySelector<HTMLElement>("#insp .insp-pad");
  let el = document.getElementById("qv-card");
  const t = target();
  if (!pad || !t) {
    if (el) el.hidden = true;
    return;
  }
  if (!el) {
    pad.insertAdjacentHTML("beforeend", `<section id="qv-card" class="qv-card" aria-label="Ondrel"></section>`);
    el = document.getElementById("qv-card")!;
    wire(el);
  }
  el.hidden = false;
  let html: string;
  if (t.host && t.host !== "local") html = `<p class="muted">${esc(REMOTE_NOTE)}</p>`;
  else if (companionMissing())
    html =
      sectionHeading({ label: "Ondrel" }) +
      missingCompanionNotice("session", "Its saved sessions and hand-off packages of this project show here once it is.");
  else {
    const c = cardOf(t.cwd);
    if (document.getElementById("app")?.classList.contains("is-insp")) refresh(t.cwd);
    html = sessionMarkup(c) + packagesMarkup(c) + (c.shown !== null ? `<pre class="qv-shown">${esc(c.shown)}</pre>` : "");
  }
  if (el.dataset.drawn !== html) {
    el.innerHTML = html;
    el.dataset.drawn = html;
  }
}

async function confirmed(title: string, line: string, primary: string): Promise<boolean> {
  return (await ask({ title, lines: [line], actions: [{ id: "go", label: primary, primary: true }] })) === "go";
}

// A change: reported, or "The change was not made" with the error; the card
// reads status and lists again afterwards.
async function change(cwd: string, work: () => Promise<string>): Promise<void> {
  try {
    toast(await work());
  } catch (e) {
    toast(errorSentence("The change was not made", e), { error: true });
  } finally {
    refresh(cwd, true);
  }
}

async function confirmedChange(cwd: string, words: [string, string, string], work: () => Promise<string>): Promise<void> {
  if (await confirmed(...words)) await change(cwd, work);
}

// A saved session that shows nothing says so; a package shows its text as it is.
async function show(cwd: string, work: () => Promise<string>, empty = "Nothing in it."): Promise<void> {
  const c = cardOf(cwd);
  try {
    const text = await work();
    c.shown = text.trim() ? text : empty;
  } catch (e) {
    c.shown = null;
    toast(errorText(e), { error: true });
  }
  draw();
}

function wire(el: HTMLElement): void {
  el.addEventListener("change", (ev) => {
    const box = (ev.target as Element).closest<HTMLInputElement>("input[data-qv-merge]");
    const t = target();
    if (!box || !t) return;
    const c = cardOf(t.cwd);
    if (box.checked) c.checked.add(box.dataset.qvMerge!);
    else c.checked.delete(box.dataset.qvMerge!);
    draw();
  });
  el.addEventListener("click", (ev) => {
    const b = (ev.target as Element).closest<HTMLButtonElement>("button");
    const t = target();
    if (!b || !t) return;
    const cwd = t.cwd;
    const d = b.dataset;
    if (b.id === "qv-save") void change(cwd, async () => savedReport((await commands.sessionAction(cwd, "save")).text, cwd));
    else if (b.id === "qv-restore")
      void confirmedChange(
        cwd,
        ["Restore this session's history?", "Ondrel brings back the part of the conversation that was compacted.", "Restore"],
        async () => (await commands.sessionAction(cwd, "restore", { app: t.id })).text || "History restored.",
      );
    else if (d.qvShow !== undefined) void show(cwd, async () => (await commands.sessionAction(cwd, "show", { id: d.qvShow })).text);
    else if (d.qvPkShow !== undefined)
      void show(cwd, async () => (await commands.packageAction(cwd, "show", { path: d.qvPkShow })).text, "");
    else if (d.qvPull !== undefined) {
      const path = d.qvPull;
      void confirmedChange(cwd, ["Pull this package into the project?", path, "Pull"], async () => {
        await commands.packageAction(cwd, "pull", { path });
        return `Pulled ${path}.`;
      });
    } else if (d.qvExport !== undefined)
      void change(cwd, async () => exportReport((await commands.packageAction(cwd, "export", { path: d.qvExport })).text));
    else if (b.id === "qv-merge") {
      const paths = tickedPackages(cardOf(cwd));
      void confirmedChange(cwd, [`Merge ${paths.length} packages into a new one?`, paths.join(", "), "Merge"], async () =>
        createdReport(await commands.packageAction(cwd, "merge", { paths }), "Merged into"),
      );
    } else if (b.id === "qv-create") void change(cwd, async () => createdReport(await commands.packageAction(cwd, "create"), "Created"));
    else if (b.id === "qv-import")
      void commands.pickFile("Pick a .json bundle", `${cwd}/.ondrel/proofs`).then(async (path) => {
        if (path)
          await confirmedChange(cwd, ["Import this bundle?", path, "Import"], async () =>
            importedReport(await commands.packageAction(cwd, "import", { path })),
          );
      });
  });
}

export function mountQvCard(): void {
  onRender(draw);
  // Once the tool is installed, what it could not answer before is asked again.
  onCompanionChange(() => {
    if (companionMissing()) return;
    for (const [cwd, c] of cards) if (c.status.error || c.list.error || c.packages.error) cards.delete(cwd);
    draw();
  });
}
