// The interface's component library: functions from options to markup text.
// Markup is inserted with innerHTML and wired afterwards by ids, classes and
// data- attributes. Every outside value is escaped here.
import { attrs, cls, countText, esc, label, sentence, uid } from "../core/escape";
import { icon } from "./icons";

type Size = "md" | "sm" | "xs";

function kbdMark(kbd?: string): string {
  return kbd ? `<kbd class="ui-kbd">${label(kbd)}</kbd>` : "";
}

export interface ButtonOpts {
  label: string;
  icon?: string;
  variant?: "secondary" | "primary" | "quiet";
  size?: Size;
  kbd?: string;
  loading?: boolean;
  disabled?: boolean;
  armed?: boolean;
  collapse?: boolean;
  type?: "button" | "submit";
  id?: string;
  title?: string;
  lead?: string;
  trail?: string;
  data?: Record<string, string>;
}

function dataAttrs(data?: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(data ?? {})) out["data-" + k] = v;
  return out;
}

export function button(o: ButtonOpts): string {
  const size = o.size ?? "md";
  const ic = o.icon ? icon(o.icon, size === "md" ? 16 : 14) : "";
  return (
    `<button${attrs({
      type: o.type ?? "button",
      id: o.id,
      class: cls(
        "ui-btn",
        `is-${o.variant ?? "secondary"}`,
        size !== "md" && `is-${size}`,
        o.loading && "is-busy-over",
        o.armed && "is-armed",
        o.collapse && "is-collapse",
      ),
      disabled: o.disabled,
      "aria-busy": o.loading ? "true" : undefined,
      title: o.title ?? (o.collapse ? o.label : undefined),
      "aria-label": o.collapse ? o.label : undefined,
      ...dataAttrs(o.data),
    })}>` +
    (o.lead ?? "") +
    ic +
    (o.collapse ? "" : `<span class="ui-btn-l">${label(o.label)}</span>`) +
    kbdMark(o.kbd) +
    (o.trail ?? "") +
    `</button>`
  );
}

export function iconButton(o: {
  icon: string;
  label: string;
  size?: Size;
  pressed?: boolean;
  disabled?: boolean;
  id?: string;
  controls?: string;
  data?: Record<string, string>;
  // The shortcut, shown in the tooltip after the label.
  kbd?: string;
}): string {
  const size = o.size ?? "md";
  return `<button${attrs({
    type: "button",
    id: o.id,
    class: cls("ui-iconbtn", size !== "md" && `is-${size}`, o.pressed && "is-on"),
    "aria-label": o.label,
    title: o.kbd ? `${o.label} (${o.kbd})` : o.label,
    "aria-pressed": o.pressed === undefined ? undefined : String(o.pressed),
    "aria-controls": o.controls,
    disabled: o.disabled,
    ...dataAttrs(o.data),
  })}>${icon(o.icon, size === "md" ? 16 : 14)}</button>`;
}

export function badge(o: { label: string; tone?: string; ring?: boolean; title?: string }): string {
  return `<span${attrs({ class: cls("ui-badge", `is-${o.tone ?? "neutral"}`, o.ring && "is-ring"), title: o.title })}>${label(o.label)}</span>`;
}

export function dot(o: { state: string; size?: "sm" | "xs"; label?: string }): string {
  return `<span${attrs({
    class: cls("ui-dot", `is-${o.state}`, o.size && `is-${o.size}`),
    role: o.label ? "img" : undefined,
    "aria-label": o.label,
    "aria-hidden": o.label ? undefined : "true",
  })}></span>`;
}

export interface RowOpts {
  title: string;
  icon?: string;
  state?: string;
  sub?: string;
  note?: string;
  meta?: number; // a time (ms since the epoch), shown relative and refreshed in place
  trail?: string; // markup
  count?: number;
  kbd?: string;
  act?: { label: string; icon: string; id?: string };
  go?: string;
  selected?: boolean;
  kind?: "sidebar" | "page";
  wrap?: boolean;
  compact?: boolean;
  done?: boolean;
  quiet?: boolean;
  warn?: boolean;
  hidden?: boolean;
  id?: string;
  data?: Record<string, string>;
  tip?: string; // the row's tooltip
}

export function relTime(ms: number, now = Date.now()): string {
  const s = Math.max(0, Math.round((now - ms) / 1000));
  if (s < 60) return "now";
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

// An age to read after a time: "5m ago", or "just now" within a minute.
export function agoText(ms: number, now = Date.now()): string {
  const t = relTime(ms, now);
  return t === "now" ? "just now" : `${t} ago`;
}

export function row(o: RowOpts): string {
  const lead = o.state ? dot({ state: o.state }) : o.icon ? icon(o.icon, 16) : "";
  const body =
    `<span class="ui-row-lead">${lead}</span>` +
    `<span class="ui-row-main"><span class="ui-row-t">${label(o.title)}</span>` +
    (o.sub ? `<span class="ui-row-s">${label(o.sub)}</span>` : "") +
    `</span>` +
    (o.note ? `<span class="ui-row-n">${label(o.note)}</span>` : "") +
    (o.count !== undefined && o.count > 0 ? `<span class="ui-row-c" title="${esc(String(o.count))}">${countText(o.count)}</span>` : "") +
    (o.meta !== undefined ? `<span class="ui-row-m" data-rel="${esc(String(o.meta))}">${esc(relTime(o.meta))}</span>` : "") +
    kbdMark(o.kbd) +
    (o.trail ?? "");
  const classes = cls(
    "ui-row",
    `is-${o.kind ?? "sidebar"}`,
    o.selected && "is-on",
    o.wrap && "is-wrap",
    o.compact && "is-compact",
    o.done && "is-done",
    o.quiet && "is-quiet",
    o.warn && "is-warn",
  );
  const common = {
    id: o.id,
    class: classes,
    "aria-current": o.selected ? "page" : undefined,
    "data-go": o.go,
    hidden: o.hidden,
    title: o.tip,
    ...dataAttrs(o.data),
  };
  if (o.act) {
    const act = iconButton({ icon: o.act.icon, label: `${o.act.label}: ${o.title}`, size: "sm", id: o.act.id });
    return `<div${attrs({ ...common, role: "listitem" })}><button type="button" class="ui-row-btn"${attrs({ "data-go": o.go })}>${body}</button>${act}</div>`;
  }
  return `<button${attrs({ type: "button", ...common })}>${body}</button>`;
}

export function list(o: { rows: string[]; label?: string; id?: string }): string {
  return `<div${attrs({ id: o.id, class: "ui-list", role: o.label ? "group" : undefined, "aria-label": o.label })}>${o.rows.join("")}</div>`;
}

export function sectionHeading(o: {
  label: string;
  count?: number;
  collapsible?: boolean;
  open?: boolean;
  action?: string;
  accent?: boolean;
  id?: string;
  hidden?: boolean;
}): string {
  const count =
    o.count !== undefined
      ? `<span class="ui-sec-c"${attrs({ title: o.count > 99 ? String(o.count) : undefined })}>${countText(o.count)}</span>`
      : "";
  const text = `<span class="ui-sec-l">${label(o.label)}</span>${count}`;
  const classes = cls("ui-sec", o.accent && "is-accent");
  if (o.collapsible)
    return `<h3${attrs({ class: classes, id: o.id, hidden: o.hidden })}><button type="button" class="ui-sec-btn" aria-expanded="${!!o.open}">${icon("chevron", 12)}${text}</button>${o.action ?? ""}</h3>`;
  return `<h3${attrs({ class: classes, id: o.id, hidden: o.hidden })}>${text}${o.action ?? ""}</h3>`;
}

export function card(o: {
  title: string;
  body: string;
  actions?: string;
  layout?: string;
  as?: "section" | "article" | "div";
  id?: string;
}): string {
  const tag = o.as ?? "section";
  const hid = uid("card");
  return (
    `<${tag}${attrs({ id: o.id, class: cls("ui-card", o.layout && `is-${o.layout}`), "aria-labelledby": hid })}>` +
    `<div class="ui-card-h"><h3 id="${hid}">${label(o.title)}</h3>${o.actions ?? ""}</div>` +
    `<div class="ui-card-b">${o.body}</div></${tag}>`
  );
}

export function settingRow(o: {
  title: string;
  sub?: string;
  subMarkup?: boolean;
  control?: string;
  body?: string;
  child?: boolean;
  dim?: boolean;
  id?: string;
}): string {
  const sub = o.sub ? `<div class="ui-setrow-s">${o.subMarkup ? o.sub : sentence(o.sub)}</div>` : "";
  return (
    `<div${attrs({ id: o.id, class: cls("ui-setrow", o.child && "is-child", o.dim && "is-dim") })}>` +
    `<div class="ui-setrow-l"><div class="ui-setrow-t">${label(o.title)}</div>${sub}</div>` +
    `<div class="ui-setrow-c">${o.control ?? ""}</div>` +
    (o.body ? `<div class="ui-setrow-b">${o.body}</div>` : "") +
    `</div>`
  );
}

export function settingsCard(o: { rows: string[]; title?: string; note?: string }): string {
  const rows = o.rows.filter(Boolean);
  if (!rows.length) return "";
  const body = `<div class="ui-setrows">${rows.join("")}</div>` + (o.note ? `<p class="ui-card-note">${sentence(o.note)}</p>` : "");
  return o.title ? card({ title: o.title, body }) : `<section class="ui-card">${body}</section>`;
}

export function settingValue(o: { text: string; num?: boolean; dim?: boolean; dot?: string }): string {
  return `<span class="${cls("ui-setval", o.num && "is-num", o.dim && "is-dim")}">${o.dot ? dot({ state: o.dot, size: "xs" }) : ""}${label(o.text)}</span>`;
}

export interface Choice {
  value: string;
  label: string;
  note?: string;
  disabled?: boolean;
  // A group heading drawn above this item (after a separator unless it is first).
  heading?: string;
  // A separator line drawn above this item (without a heading of its own).
  separator?: boolean;
  icon?: string;
}

export function select(o: { id: string; label: string; value: string; options: Choice[]; size?: Size; title?: string }): string {
  const cur = o.options.find((c) => c.value === o.value) ?? o.options[0];
  const curLabel = cur?.label ?? "";
  return `<button${attrs({
    type: "button",
    id: o.id,
    class: cls("ui-select", o.size && o.size !== "md" && `is-${o.size}`),
    "aria-haspopup": "menu",
    "aria-expanded": "false",
    "aria-label": `${o.label}: ${curLabel}`,
    title: o.title || undefined,
    "data-value": cur?.value ?? "",
    "data-options": JSON.stringify(o.options),
  })}><span class="ui-select-v">${label(curLabel)}</span>${icon("chevron", 14)}</button>`;
}

export interface SegItem {
  id: string;
  label: string;
  icon?: string;
  title?: string;
  // A small badge after the label (a warning, say), with its tooltip.
  badge?: { label: string; title: string };
}

export function segmented(o: { id?: string; label: string; items: SegItem[]; active: string; size?: Size; fit?: boolean }): string {
  const items = o.items
    .map((it) => {
      const on = it.id === o.active;
      return `<button${attrs({
        type: "button",
        role: "radio",
        class: cls("ui-seg-i", on && "is-on"),
        "aria-checked": String(on),
        tabindex: on ? "0" : "-1",
        "data-id": it.id,
        title: it.title,
      })}>${it.icon ? icon(it.icon, 14) : ""}<span>${label(it.label)}</span>${
        it.badge ? badge({ label: it.badge.label, tone: "warn", title: it.badge.title }) : ""
      }</button>`;
    })
    .join("");
  const seg = `<div${attrs({ id: o.id, class: cls("ui-seg", o.size && o.size !== "md" && `is-${o.size}`), role: "radiogroup", "aria-label": o.label, "data-fit": o.fit })}>${items}</div>`;
  if (!o.fit) return seg;
  const alt = select({
    id: (o.id ?? uid("seg")) + "-fit",
    label: o.label,
    value: o.active,
    options: o.items.map((i) => ({ value: i.id, label: i.label })),
    size: o.size,
  });
  return `<span class="ui-segfit">${seg}<span class="ui-segfit-alt" hidden>${alt}</span></span>`;
}

export function switchControl(o: { checked: boolean; label: string; disabled?: boolean; id?: string }): string {
  return `<button${attrs({ type: "button", id: o.id, class: cls("ui-switch", o.checked && "is-on"), role: "switch", "aria-checked": String(o.checked), "aria-label": o.label, disabled: o.disabled })}><span class="ui-switch-k"></span></button>`;
}

export interface TabItem {
  id: string;
  label: string;
  icon?: string;
  count?: number;
  // Shown as the count, as written, in place of `count` ("0", "…").
  countLabel?: string;
  title?: string;
  dirty?: boolean;
}

export function tabs(o: { items: TabItem[]; active: string; closable?: boolean; label?: string; id?: string }): string {
  const items = o.items
    .map((t) => {
      const on = t.id === o.active;
      const tab = `<button${attrs({ type: "button", role: "tab", class: cls("ui-tab", on && "is-on"), "aria-selected": String(on), tabindex: on ? "0" : "-1", "data-id": t.id, title: t.title })}>${t.icon ? icon(t.icon, 14) : ""}<span>${label(t.label)}</span>${t.countLabel !== undefined ? `<span class="ui-tab-c">${esc(t.countLabel)}</span>` : t.count ? `<span class="ui-tab-c">${countText(t.count)}</span>` : ""}</button>`;
      if (!o.closable) return tab;
      const name = `Close ${t.label}${t.dirty ? " (unsaved changes)" : ""}`;
      return `<span class="ui-tabwrap">${tab}<button type="button" class="ui-tab-x" aria-label="${esc(name)}" title="${esc(name)}" data-close="${esc(t.id)}">${icon("close", 12)}</button></span>`;
    })
    .join("");
  return `<div${attrs({ id: o.id, class: "ui-tabs", role: "tablist", "aria-label": o.label })}>${items}</div>`;
}

export interface InputOpts {
  id?: string;
  value?: string;
  placeholder?: string;
  short?: string;
  size?: Size;
  mono?: boolean;
  type?: string;
  multiline?: boolean;
  suggest?: string[];
  prefix?: string;
  suffix?: string;
  invalid?: boolean;
  disabled?: boolean;
  readonly?: boolean;
  label?: string;
}

export function input(o: InputOpts): string {
  const listId = o.suggest?.length ? uid("sug") : undefined;
  const common = {
    id: o.id,
    class: cls("ui-input", o.size && o.size !== "md" && `is-${o.size}`, o.mono && "is-mono", o.invalid && "is-invalid"),
    placeholder: o.placeholder,
    "data-ph": o.short ? o.placeholder : undefined,
    "data-ph-short": o.short,
    spellcheck: "false",
    autocomplete: "off",
    autocapitalize: "off",
    "aria-invalid": o.invalid ? "true" : undefined,
    "aria-label": o.label,
    disabled: o.disabled,
    readonly: o.readonly,
  };
  let el: string;
  if (o.multiline) el = `<textarea${attrs({ ...common, rows: "2" })}>${esc(o.value ?? "")}</textarea>`;
  else el = `<input${attrs({ ...common, type: o.type ?? "text", value: o.value ?? "", list: listId })}>`;
  if (listId) el += `<datalist id="${listId}">${o.suggest!.map((s) => `<option value="${esc(s)}"></option>`).join("")}</datalist>`;
  if (o.prefix || o.suffix)
    el = `<span class="ui-inputwrap">${o.prefix ? `<span class="ui-input-pre">${o.prefix}</span>` : ""}${el}${o.suffix ? `<span class="ui-input-suf">${o.suffix}</span>` : ""}</span>`;
  return el;
}

export function searchField(o: {
  id?: string;
  value?: string;
  placeholder?: string;
  short?: string;
  label?: string;
  kbd?: string;
}): string {
  const ph = o.placeholder ?? "Search";
  return (
    `<span class="ui-inputwrap is-search">${icon("search", 14)}` +
    `<input${attrs({ id: o.id, type: "search", class: "ui-input", value: o.value ?? "", placeholder: ph, "data-ph": o.short ? ph : undefined, "data-ph-short": o.short, "aria-label": o.label ?? ph, spellcheck: "false", autocomplete: "off" })}>` +
    (o.kbd ? kbdMark(o.kbd) : "") +
    `<button type="button" class="ui-input-clear" aria-label="Clear" title="Clear">${icon("close", 12)}</button></span>`
  );
}

export function pageHeader(o: {
  title: string;
  level?: number;
  crumb?: { label: string; icon?: string };
  back?: boolean;
  facts?: Array<{ text: string; accent?: boolean; title?: string }>;
  actions?: string;
}): string {
  const lvl = Math.min(6, Math.max(1, o.level ?? 1));
  const crumb = o.crumb
    ? `<div class="ui-ph-crumb">${o.crumb.icon ? icon(o.crumb.icon, 14) : ""}<span>${label(o.crumb.label)}</span></div>`
    : "";
  const back = o.back ? iconButton({ icon: "back", label: "Back", size: "sm", data: { back: "1" } }) : "";
  const facts = o.facts?.length
    ? `<p class="ui-ph-facts">${o.facts.map((f) => `<span${attrs({ class: f.accent ? "is-accent" : undefined, title: f.title })}>${label(f.text)}</span>`).join('<span class="ui-ph-sep" aria-hidden="true">·</span>')}</p>`
    : "";
  return `<header class="ui-ph">${crumb}<div class="ui-ph-row">${back}<h${lvl} class="ui-ph-t">${label(o.title)}</h${lvl}>${o.actions ? `<div class="ui-ph-a">${o.actions}</div>` : ""}</div>${facts}</header>`;
}

// JSON's keys, strings, numbers and literals marked for their colours; the
// rest (and text that is not JSON after all) stays as it is.
const JSON_TOKEN = /("(?:[^"\\\n]|\\.)*")(\s*:)?|(-?\b\d+(?:\.\d+)?(?:[eE][+-]?\d+)?\b)|\b(true|false|null)\b/g;
function jsonMarkup(text: string): string {
  let out = "";
  let at = 0;
  for (const m of text.matchAll(JSON_TOKEN)) {
    const [whole, str, colon] = m;
    out += esc(text.slice(at, m.index));
    if (str) out += `<span class="${colon ? "tok-key" : "tok-str"}">${esc(str)}</span>${esc(colon ?? "")}`;
    else out += `<span class="${m[3] ? "tok-num" : "tok-lit"}">${esc(whole)}</span>`;
    at = m.index + whole.length;
  }
  return out + esc(text.slice(at));
}

export function codeBlock(o: { text: string; lang?: string; copy?: boolean | string; scroll?: boolean; label?: string }): string {
  const copyLabel = typeof o.copy === "string" ? o.copy : "Copy";
  const code = o.lang === "json" ? jsonMarkup(o.text) : esc(o.text);
  return (
    `<div${attrs({ class: cls("ui-code", o.scroll && "is-scroll"), "data-lang": o.lang })}>` +
    (o.copy ? button({ label: copyLabel, size: "xs", variant: "quiet", icon: "copy", data: { copy: "1" } }) : "") +
    `<pre${attrs({ tabindex: o.scroll ? "0" : undefined, role: o.scroll ? "region" : undefined, "aria-label": o.scroll ? (o.label ?? "Code") : undefined })}><code>${code}</code></pre></div>`
  );
}

export function details(o: { summary?: string; text: string; open?: boolean }): string {
  return `<details${attrs({ class: "ui-details", open: o.open })}><summary>${icon("chevronRight", 12)}<span>${label(o.summary ?? "Details")}</span></summary><div class="ui-details-b">${esc(o.text)}</div></details>`;
}

export function progress(o: { value?: number; max?: number; indeterminate?: boolean; id?: string; label?: string; tone?: "stop" }): string {
  const max = o.max ?? 100;
  const v = Math.min(max, Math.max(0, o.value ?? 0));
  return `<div${attrs({
    id: o.id,
    class: cls("ui-progress", o.indeterminate && "is-indeterminate", o.tone === "stop" && "is-stop"),
    role: "progressbar",
    "aria-label": o.label,
    "aria-valuemin": "0",
    "aria-valuemax": String(max),
    "aria-valuenow": o.indeterminate ? undefined : String(v),
  })}><span class="ui-progress-f" style="width:${o.indeterminate ? 100 : (v / max) * 100}%"></span></div>`;
}

export function setProgress(el: HTMLElement, value: number): void {
  const max = Number(el.getAttribute("aria-valuemax") ?? "100") || 100;
  const v = Math.min(max, Math.max(0, value));
  el.setAttribute("aria-valuenow", String(v));
  const f = el.querySelector<HTMLElement>(".ui-progress-f");
  if (f) f.style.width = `${(v / max) * 100}%`;
}

export function slot(o: { id: string; hidden?: boolean }): string {
  return `<div${attrs({ id: o.id, class: "ui-slot", hidden: o.hidden })}></div>`;
}
