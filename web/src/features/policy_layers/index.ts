// The project settings sheet ("Project settings · <name>"): its "Ondrel
// mode" row and its "Rules" section, the policy layers of a project on this
// computer, with the forms that add, change and remove project and personal
// rules, and the changes recorded so far. Opened from the project's menu and
// the project page; the Intelligence tab draws the same rules in its Policies
// section. Every place that shows them is a box marked data-pl-rules, naming
// its project, host and whether it is the sheet's.
import { nav, openSettings } from "../../app/frame";
import { ws } from "../../app/state";
import { attrs, esc } from "../../core/escape";
import { button } from "../../ui/components";
import { notice } from "../../ui/notices";
import { ask } from "../../ui/toast";
import { showModeRow } from "../attach/mode";
import * as cmd from "./commands";
import "./view.css";
import {
  ACTIONS,
  actionAndMatch,
  anyDepth,
  canAdd,
  canEdit,
  cloudEmpty,
  cloudLine,
  cloudNotice,
  cloudRuleNotes,
  damagedLine,
  formRule,
  historyEntry,
  historyTitle,
  layerDamaged,
  LIST_UPDATE,
  listRow,
  NO_CHANGES,
  packLine,
  outcomeText,
  ruleName,
  ruleNotes,
  rulesOf,
} from "./logic";
import { readRules, stateOf, takeCaps, type State } from "./reads";

type Obj = Record<string, unknown>;

// Where the rules are drawn: the sheet, or a tab of the project page.
export type RulesPlace = "sheet" | "tab";

const read = (root: string, host: string, force = false): Promise<void> => readRules(root, host, force, draw);

// ------------------------------------------------------------------ markup

const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const str = (v: unknown): string => (typeof v === "string" ? v : "");

function ruleRow(action: string, match: string, name: string, notes: string[], buttons = ""): string {
  return (
    `<li class="pl-rule"><div class="pl-rule-m"><span class="pl-act">${esc(action)}</span> <code>${esc(match)}</code> <span class="pl-name">${esc(name)}</span>` +
    (notes.length ? `<div class="pl-notes muted">${esc(notes.join(" · "))}</div>` : "") +
    `</div>${buttons ? `<div class="pl-btns">${buttons}</div>` : ""}</li>`
  );
}

function cloudHtml(cloud: Obj | null): string {
  const rules = cloud ? rulesOf(cloud) : [];
  let out = `<h4 class="pl-h">Cloud <span class="muted">${rules.length}</span></h4>`;
  if (!cloud || cloudEmpty(cloud))
    return out + `<p class="muted">No Cloud rules for this project. The project and personal rules apply as set.</p>`;
  const n = cloudNotice(cloud);
  if (n) out += notice({ tone: n.tone, title: n.title, body: n.body });
  out += `<p class="pl-line">${esc(cloudLine(cloud))}</p>`;
  out += `<p class="pl-pack"><strong>Set in Cloud</strong>${str(cloud.vault) ? ` ${esc(str(cloud.vault))}` : ""}${cloud.version != null ? ` · version ${esc(String(cloud.version))}` : ""}</p>`;
  if (!rules.length) return out + `<p class="muted">The Cloud policy has no rules.</p>`;
  return (
    out +
    `<ul class="pl-rules">${rules
      .map((r) => {
        const am = actionAndMatch(r);
        return ruleRow(am.action, am.match, ruleName(r), cloudRuleNotes(r, cloud));
      })
      .join("")}</ul>`
  );
}

const LAYERS = [
  {
    level: "project",
    head: "This project",
    title: "Project rules",
    lead: "For everyone working in this project. They can only make the Cloud rules stricter.",
    empty: "No project rules yet.",
  },
  {
    level: "personal",
    head: "Personal",
    title: "Your rules",
    lead: "Kept on this computer for you. They can only make the rules above stricter.",
    empty: "No personal rules yet.",
  },
];

function layerHtml(doc: Obj, L: (typeof LAYERS)[number], canChange: boolean): string {
  const layer = obj(doc[L.level]);
  const rules = rulesOf(layer);
  let out = `<h4 class="pl-h">${esc(L.head)}</h4><p class="pl-title"><strong>${esc(L.title)}</strong></p><p class="muted">${esc(L.lead)}</p>`;
  if (L.level === "personal" && layer.enforced === false) out += `<p class="muted">Shown and stored; Ondrel does not apply them yet.</p>`;
  if (layerDamaged(layer)) out += `<p class="pl-bad">${esc(damagedLine(layer))}</p>`;
  if (str(layer.file)) out += `<p class="muted pl-file">${esc(str(layer.file))}</p>`;
  const add = canAdd(layer, canChange);
  out += rules.length
    ? `<ul class="pl-rules">${rules
        .map((r, i) => {
          const btns = canEdit(layer, r, canChange)
            ? button({ label: "Edit", size: "sm", variant: "quiet", data: { "pl-act": "edit", "pl-level": L.level, "pl-i": String(i) } }) +
              button({
                label: "Remove",
                size: "sm",
                variant: "quiet",
                data: { "pl-act": "remove", "pl-level": L.level, "pl-i": String(i) },
              })
            : "";
          return ruleRow(str(r.action), str(r.match), ruleName(r), ruleNotes(r), btns);
        })
        .join("")}</ul>`
    : `<p class="muted">${esc(L.empty)}</p>`;
  if (add) out += button({ label: "Add rule", size: "sm", data: { "pl-act": "add", "pl-level": L.level } });
  return out;
}

function historyHtml(h: Obj | null): string {
  const out = `<h4 class="pl-h">${esc(historyTitle(h))}</h4>`;
  if (!h) return out + `<p class="muted">Reading the changes…</p>`;
  if (h.available !== true)
    return out + `<p class="muted">The changes cannot be listed: ${esc(str(h.why) || "Ondrel did not answer")}.</p>`;
  const entries = (Array.isArray(obj(h.doc).entries) ? (obj(h.doc).entries as unknown[]) : []).map(obj);
  if (!entries.length) return out + `<p class="muted">${esc(NO_CHANGES)}</p>`;
  return (
    out +
    `<ul class="pl-hist">${entries
      .map((e) => {
        const x = historyEntry(e);
        return `<li><strong>${esc(x.op)}</strong> ${esc(x.name)} <span class="muted">${esc(x.notes.join(" · "))}</span></li>`;
      })
      .join("")}</ul>`
  );
}

function listHtml(s: State, host: string, place: RulesPlace): string {
  let out = "";
  // The tab shows the list as it is; only the sheet, where rules are
  // edited, says what the update would add.
  if (!host && place === "sheet")
    out += notice({
      tone: "info",
      title: "Update Ondrel to edit rules here.",
      body: "The update is in Settings › Ondrel. After it, you can add, change and remove project and personal rules here; until then the rules below are read-only.",
      action: button({ label: "Update", size: "sm", data: { "pl-act": "update" } }),
    });
  if (!s.listed) return out + `<p class="muted">${esc(LIST_UPDATE)}</p>`;
  if (!s.list) return out + `<p class="muted">Reading the policies…</p>`;
  if (s.list.available !== true)
    return out + notice({ tone: "warn", title: "Policies unknown: Ondrel did not answer.", body: str(s.list.why) });
  const doc = obj(s.list.doc);
  const rules = (Array.isArray(doc.policies) ? doc.policies : []).map(obj);
  const pack = packLine(doc);
  if (pack) out += `<div class="pl-outcome"><strong>Policy pack</strong><p>${esc(pack)}</p></div>`;
  if (str(doc.project_file)) out += `<p class="muted pl-file">${esc(str(doc.project_file))}</p>`;
  if (!rules.length) return out + `<p class="muted">No context policies for this project.</p>`;
  return (
    out +
    `<ul class="pl-rules">${rules
      .map((r) => {
        const x = listRow(r);
        return ruleRow(x.action, x.match, x.name, x.notes);
      })
      .join("")}</ul>`
  );
}

export function rulesHtml(s: State, host: string, place: RulesPlace = "sheet"): string {
  if (s.editable === null) return `<p class="muted">Reading the policy layers…</p>`;
  if (!s.editable) return listHtml(s, host, place);
  // Unread or unknown layers still leave the last change's outcome and the
  // changes in view: after a change the layers are read again, and a person
  // must see what became of it even when that read fails.
  const known = s.layers?.available === true;
  let out = !s.layers
    ? `<p class="muted">Reading the policy layers…</p>`
    : known
      ? ""
      : notice({ tone: "warn", title: "Policy layers unknown: Ondrel did not answer.", body: str(s.layers.why) });
  const doc = known ? obj(s.layers!.doc) : {};
  const cloud = doc.cloud && typeof doc.cloud === "object" ? obj(doc.cloud) : null;
  if (s.outcome) {
    const o = outcomeText(s.outcome, !!cloud && anyDepth(cloud));
    out += `<div class="pl-outcome" role="status"><strong>${esc(o.title)}</strong>${o.lines.map((l) => `<p>${esc(l)}</p>`).join("")}</div>`;
  }
  if (known) {
    out += cloudHtml(cloud);
    for (const L of LAYERS) out += layerHtml(doc, L, s.canChange);
  }
  return out + historyHtml(s.history);
}

interface Box {
  el: HTMLElement;
  root: string;
  host: string;
  place: RulesPlace;
}

function boxOf(el: HTMLElement): Box | null {
  const root = el.dataset.plRoot ?? "";
  if (!root) return null;
  return { el, root, host: el.dataset.plHost ?? "", place: el.dataset.plPlace === "tab" ? "tab" : "sheet" };
}

function boxes(within: ParentNode = document): Box[] {
  return [...within.querySelectorAll<HTMLElement>("[data-pl-rules]")].map(boxOf).filter((b): b is Box => b !== null);
}

// Markup already in a box is left alone, so a pointer over a button keeps it.
const drawn = new WeakMap<HTMLElement, string>();

function draw(): void {
  for (const b of boxes()) {
    const html = rulesHtml(stateOf(b.root, b.host), b.host, b.place);
    if (drawn.get(b.el) === html) continue;
    drawn.set(b.el, html);
    b.el.innerHTML = html;
  }
}

// An empty box for a page's markup; `showRules` fills it.
export function rulesBox(root: string, host: string, place: RulesPlace, id = ""): string {
  return `<div class="pl-box"${attrs({ id: id || null, "data-pl-rules": true, "data-pl-root": root, "data-pl-host": host, "data-pl-place": place })}></div>`;
}

// Draws the boxes under `within` and reads their projects again when the
// last read is older than a minute. A page that keeps its own answer of what
// Ondrel offers passes it as `caps`; without it the rules ask themselves.
export function showRules(within: ParentNode = document, caps?: Obj): void {
  const found = boxes(within);
  if (!found.length) return;
  if (caps) takeCaps(caps);
  draw();
  for (const b of found) void read(b.root, b.host);
}

// ------------------------------------------------------------------ changes

function field(id: string, labelText: string, control: string, hint = ""): string {
  return `<div class="pl-field"><label for="${id}">${esc(labelText)}</label>${control}${hint ? `<p class="muted pl-hint">${esc(hint)}</p>` : ""}</div>`;
}

// The layer a form or question is about, with its revision when it opened.
interface At {
  level: string;
  revision: string;
}

// `revision` is the layer's as the person read it when the form or the
// question opened; a read since then must not stand in for it, or a change
// made against the old rules would pass the revision guard.
async function change(root: string, host: string, at: At, op: "add" | "edit" | "remove", rule: Obj): Promise<void> {
  const s = stateOf(root, host);
  const { level, revision } = at;
  if (s.acting) return;
  s.acting = true;
  try {
    s.outcome = { answer: await cmd.policyChange({ cwd: root, level, expectedRevision: revision, op, rule }) };
  } catch (e) {
    s.outcome = { rejected: e instanceof Error ? e.message : String(e) };
  } finally {
    s.acting = false;
  }
  void read(root, host, true);
}

async function openForm(root: string, host: string, at: At, old: Obj | null): Promise<void> {
  const { level } = at;
  const action = old ? str(old.action) : "exclude";
  const start = old ? { name: ruleName(old), match: str(old.match), reason: str(old.reason) } : { name: "", match: "", reason: "" };
  const options = ACTIONS.some(([a]) => a === action) ? ACTIONS : [...ACTIONS, [action, action] as [string, string]];
  const body =
    field(
      "pl-f-name",
      "Name",
      `<input id="pl-f-name" class="ui-input" value="${esc(start.name)}"${old ? " readonly" : ""}>`,
      "Letters, digits, dot, dash or underscore.",
    ) +
    field(
      "pl-f-match",
      "Path pattern",
      `<input id="pl-f-match" class="ui-input" value="${esc(start.match)}">`,
      "Relative to the project folder, such as logs/** or src/*.gen.ts.",
    ) +
    field(
      "pl-f-action",
      "Action",
      `<select id="pl-f-action">${options.map(([v, l]) => `<option value="${esc(v)}"${v === action ? " selected" : ""}>${esc(l)}</option>`).join("")}</select>`,
    ) +
    field("pl-f-reason", "Reason", `<input id="pl-f-reason" class="ui-input" value="${esc(start.reason)}">`, "Optional.");
  let values = { name: "", match: "", action: "", reason: "" };
  const got = await ask({
    title: old ? `Edit ${level} rule` : `Add a ${level} rule`,
    lead: "A rule here can only make the layers above it stricter. Ondrel checks it and records the change in the audit log.",
    body,
    actions: [{ id: "save", label: old ? "Save" : "Add rule", primary: true }],
    check: (_, dlg) => {
      const v = (id: string) => dlg.querySelector<HTMLInputElement | HTMLSelectElement>(`#${id}`)?.value ?? "";
      values = { name: v("pl-f-name"), match: v("pl-f-match"), action: v("pl-f-action"), reason: v("pl-f-reason") };
      return true;
    },
  });
  if (got !== "save") return;
  await change(root, host, at, old ? "edit" : "add", formRule(old ? "edit" : "add", values, old));
}

async function remove(root: string, host: string, at: At, r: Obj): Promise<void> {
  // The action alone (underscores as spaces), then the match.
  const got = await ask({
    title: `Remove the ${at.level} rule ${ruleName(r) || str(r.id)}?`,
    lines: [str(r.action).replace(/_/g, " "), str(r.match), "Ondrel records the removal in the audit log."],
    actions: [{ id: "remove", label: "Remove", primary: true }],
  });
  if (got === "remove") await change(root, host, at, "remove", { id: r.id });
}

function onClick(ev: MouseEvent): void {
  if ((ev.target as Element).closest("[data-project-settings]") && nav.view === "project" && nav.project) {
    openSettingsOf(nav.project);
    return;
  }
  const el = (ev.target as Element).closest<HTMLElement>("[data-pl-act]");
  const box = el?.closest<HTMLElement>("[data-pl-rules]");
  const b = box ? boxOf(box) : null;
  if (!el || !b) return;
  const { root, host } = b;
  const s = stateOf(root, host);
  const act = el.dataset.plAct;
  if (act === "update") {
    openSettings("ondrel");
    return;
  }
  const level = el.dataset.plLevel ?? "";
  if (level !== "project" && level !== "personal") return;
  const layer = obj(obj(s.layers?.doc)[level]);
  const revision = str(layer.revision);
  if (!revision) return;
  const at = { level, revision };
  const rule = rulesOf(layer)[Number(el.dataset.plI)] ?? null;
  if (act === "add") void openForm(root, host, at, null);
  else if (act === "edit" && rule) void openForm(root, host, at, rule);
  else if (act === "remove" && rule) void remove(root, host, at, rule);
}

// ------------------------------------------------------------------ the sheet

export function openProjectSettings(root: string, name: string, host: string): void {
  void ask({
    title: `Project settings · ${name}`,
    body:
      `<section class="pl-section" aria-label="Ondrel"><h3 class="pl-h3">Ondrel</h3><div id="pl-ondrel-mode"></div></section>` +
      `<section class="pl-section" aria-label="Rules"><h3 class="pl-h3">Rules</h3>${rulesBox(root, host, "sheet", "pl-rules")}</section>`,
    cancel: "Close",
    sheet: true,
  });
  const mode = document.getElementById("pl-ondrel-mode");
  if (mode) showModeRow(mode, root, !!host);
  const box = document.getElementById("pl-rules");
  if (box?.parentElement) showRules(box.parentElement);
}

function projectOf(root: string): { root: string; name: string; host: string } {
  const p = ((ws.state.projects ?? []) as Obj[]).find((x) => x.root === root) ?? {};
  return { root, name: str(p.name).trim() || root.split("/").filter(Boolean).pop() || root, host: str(p.host) };
}

// The sheet of a project the page lists, under the name the page gives it.
function openSettingsOf(root: string): void {
  const p = projectOf(root);
  openProjectSettings(p.root, p.name, p.host);
}

export function install(): void {
  document.addEventListener("click", onClick);
}
