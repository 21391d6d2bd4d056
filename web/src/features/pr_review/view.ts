// The Review page: the open pull and merge requests of every project,
// grouped by what waits for the person, and one request opened for reading
// (overview, guided tour, files with seen marks) with accept, request
// changes and merge.
import { nav, navigate, requestRender } from "../../app/frame";
import { attrs, cls, esc } from "../../core/escape";
import { badge, button } from "../../ui/components";
import { emptyState, loadingLine } from "../../ui/notices";
import { ask, toast } from "../../ui/toast";
import { addProject as addAProject } from "../project/view";
import { openLink } from "../desktop/actions";
import { stores } from "../../core/stores";
import { renderMarkdown } from "../../ui/markdown";
import { typeToOrchestrator } from "../tasks/ask";
import * as commands from "./commands";
import "./view.css";
import { listed, me, merged, place, pollAll, pollProject, projects, recount, setChanged, setCount, type Project } from "./requests";
import { askPollNow, ciChipOf, onFeed, pollState } from "../pipelines/feed";
import {
  age,
  authorLabel,
  buildTour,
  decodeShot,
  diffMarkup,
  groupRequests,
  listingWhole,
  nextUnseen,
  notConnected,
  openedAgo,
  prunable,
  readSelfCheck,
  reviewChip,
  reviewHeading,
  SEEN_PREFIX,
  seenKey,
  seenState,
  sizeText,
  stackBlock,
  stackList,
  stackOf,
  summarizePrompt,
  targetWarning,
  toggleSeen,
  type Detail,
  type FileDiff,
  type Listed,
  type Mr,
  type SelfCheck,
  type Stop,
} from "./logic";

// ------------------------------------------------------------------ page state

const rechecking = new Set<string>();

type Mode = { kind: "overview" } | { kind: "tour"; stop: number } | { kind: "file"; index: number; path: string };

interface Open {
  project: Project;
  number: number;
  mr: Mr;
  detail: Detail | null;
  error: string | null;
  mode: Mode;
  tour: Stop[];
  busy: boolean;
  check: SelfCheck | null;
  shots: Map<string, string | "loading" | "failed">;
}

let section: HTMLElement | null = null;
let open: Open | null = null;
let lastListed: string | null = null;

// ------------------------------------------------------------------ seen marks

const isText = (v: unknown): v is string => typeof v === "string";

function readMarks(root: string, n: number): Record<string, string> {
  return stores.objectOf(seenKey(root, n), isText);
}

function writeMarks(root: string, n: number, marks: Record<string, string>): void {
  stores.set(seenKey(root, n), Object.keys(marks).length ? JSON.stringify(marks) : null);
}

function pruneMarks(items: Array<Listed<Project>>): void {
  const ps = projects();
  if (!ps.every((p) => pollState(p.root)?.ok)) return;
  const names = items
    .map((i) => `${i.project.root}#${i.mr.number}`)
    .sort()
    .join("\n");
  if (names === lastListed) return;
  lastListed = names;
  const kept = (root: string) => !listingWhole(pollState(root));
  for (const k of prunable(stores.keys(SEEN_PREFIX), new Set(names.split("\n")), kept)) stores.set(k, null);
}

// ------------------------------------------------------------------ the list

function ciWord(m: Mr): string {
  return m.pipeline ? m.pipeline.status : "none";
}

// The CI badge of the Pipelines view: the watcher's chip ("Passed",
// "Running 25 min" and the like), its own words until a watcher lends it.
function ciBadge(root: string, m: Mr): string {
  const s = ciWord(m);
  const chip = ciChipOf(root, m) ?? { label: m.pipeline ? `CI ${s}` : "No CI", warn: false };
  const tone = chip.warn ? "warn" : s === "success" ? "done" : s === "failed" ? "stop" : s === "none" ? "neutral" : "accent";
  return badge({ label: chip.label, tone, title: `CI: ${s}` });
}

function stackedOn(m: Mr, all: Mr[]): Mr | undefined {
  return all.find((o) => o.number !== m.number && !o.fork && o.branch === m.target);
}

function requestRow(it: Listed<Project>, all: Mr[]): string {
  const m = it.mr;
  const under = stackedOn(m, all);
  const below = [it.project.name, under ? `Stacked on ${under.ref}` : "", authorLabel(m), sizeText(m)].filter(Boolean).join(" · ");
  const chip = reviewChip(m);
  const opened = m.created && !Number.isNaN(Date.parse(m.created)) ? new Date(m.created).toLocaleString() : "";
  const tip = [`${m.ref} ${m.title}`, below, `CI: ${ciWord(m)}`, `Review: ${chip.label}`, opened ? `Opened ${opened}` : ""]
    .filter(Boolean)
    .join("\n");
  return (
    `<button${attrs({ type: "button", class: "prr-row", title: tip, "data-prr-open": it.project.root, "data-prr-number": String(m.number) })}>` +
    `<span class="prr-row-main"><span class="prr-row-t"><b>${esc(m.ref)}</b> ${esc(m.title)}</span><span class="prr-row-s">${esc(below)}</span></span>` +
    (m.agent ? `<span class="prr-agent" aria-hidden="true">✦</span>` : "") +
    `<span class="prr-age">${esc(age(m.created))}</span>${ciBadge(it.project.root, m)}` +
    badge({ label: chip.short, tone: chip.tone, title: chip.label }) +
    `</button>`
  );
}

function notConnectedBlock(bad: Project[]): string {
  if (!bad.length) return "";
  const rows = bad.map((p) => {
    const r = notConnected(pollState(p.root)?.reason);
    const btn =
      r.action === "connect"
        ? button({ label: "Connect repository", size: "sm", data: { "prr-connect": p.root } })
        : button({ label: "Check again", size: "sm", disabled: rechecking.has(p.root), data: { "prr-recheck": p.root } });
    return `<li class="prr-bad"><span class="prr-bad-n">${esc(p.name)}</span><span class="prr-bad-t">${esc(r.text)}</span>${btn}</li>`;
  });
  return `<section class="prr-group"><h2>Not connected <span class="prr-count">${bad.length}</span></h2><ul class="prr-bads">${rows.join("")}</ul></section>`;
}

function listMarkup(): string {
  const ps = projects();
  if (!ps.length)
    return emptyState({
      title: "No project yet",
      body: "Review lists the pull and merge requests of your projects, so you can read and accept your agents’ changes in one place. Add a project whose code is on GitHub, GitLab, Gitea or Forgejo to see its requests here.",
      actions: button({ label: "Add project…", id: "prr-add-project", variant: "primary", size: "sm" }),
      icon: "eye",
    });
  const items = listed();
  const waiting = ps.filter((p) => !pollState(p.root)).length;
  const groups = groupRequests(items, me);
  const needs = groups[0]!.items.length;
  setCount(needs);
  pruneMarks(items);
  // Stacks are read within a project: another project's branch of the same
  // name is no request under this one.
  const byProject = new Map<string, Mr[]>();
  for (const i of items) byProject.set(i.project.root, [...(byProject.get(i.project.root) ?? []), i.mr]);
  let body = "";
  if (waiting === ps.length) body = loadingLine("Checking open pull and merge requests…");
  else {
    if (waiting) body += `<p class="prr-waiting">Still checking ${waiting} ${waiting === 1 ? "project" : "projects"}…</p>`;
    for (const g of groups)
      body +=
        `<section class="prr-group" data-prr-group="${esc(g.group)}"><h2>${esc(g.group)} <span class="prr-count">${g.items.length}</span></h2>` +
        (g.items.length
          ? `<div class="prr-rows">${g.items.map((i) => requestRow(i, byProject.get(i.project.root) ?? [])).join("")}</div>`
          : `<p class="prr-empty">Nothing waits for your review.</p>`) +
        `</section>`;
    body += notConnectedBlock(ps.filter((p) => pollState(p.root) && !pollState(p.root)!.ok));
  }
  const head = reviewHeading(needs, items.length);
  return (
    `<header class="prr-head"><h1>Review</h1><p class="prr-sum"><span${attrs({ class: cls("prr-sum-w", head.accent && "is-accent") })}>${esc(head.waiting)}</span>` +
    `<span class="prr-sum-o"> · ${esc(head.open)}</span></p></header>${body}`
  );
}

// ------------------------------------------------------------------ an open request

function ownRequest(o: Open): boolean {
  const login = me(o.project);
  return o.mr.agent !== true && !!login && !!o.mr.author && o.mr.author.toLowerCase() === login.toLowerCase();
}

// The open request's project as the list shows it: requests merged from
// here stay out of its stacks until a later poll still lists them.
function listedMrs(o: Open): Mr[] {
  return listed()
    .filter((i) => i.project.root === o.project.root)
    .map((i) => i.mr);
}

function blockOf(o: Open): string | null {
  return stackBlock(o.mr, o.detail?.under ?? null, listedMrs(o));
}

function mergeTitle(o: Open): string | undefined {
  const s = blockOf(o);
  if (s) return s;
  if (o.detail && !o.detail.merge_ok) return o.detail.merge_block ?? "The forge does not allow the merge yet.";
  return targetWarning(o.mr, o.detail?.under ?? null) ?? undefined;
}

function files(o: Open): FileDiff[] {
  return o.detail?.files ?? [];
}

function headMarkup(o: Open): string {
  const fs = files(o);
  const marks = readMarks(o.project.root, o.number);
  const states = fs.map((f) => seenState(marks, f));
  const seen = states.filter((s) => s === "seen").length;
  const changed = states.filter((s) => s === "changed").length;
  const added = fs.reduce((s, f) => s + f.added, 0);
  const deleted = fs.reduce((s, f) => s + f.deleted, 0);
  const off = o.busy || !o.detail;
  const own = ownRequest(o);
  const stepper =
    o.mode.kind === "tour"
      ? `<span class="prr-stepper">${button({ label: "Previous stop (K)", size: "sm", variant: "quiet", data: { "prr-step": "-1" }, disabled: o.mode.stop <= 0 })}` +
        `<span class="prr-stop-n">Stop ${o.mode.stop + 1} of ${o.tour.length}</span>` +
        `${button({ label: "Next stop (J)", size: "sm", variant: "quiet", data: { "prr-step": "1" }, disabled: o.mode.stop >= o.tour.length - 1 })}</span>`
      : "";
  return (
    `<header class="prr-dhead">` +
    button({ label: "Review", variant: "quiet", size: "sm", id: "prr-back", title: "Back to all open pull and merge requests (Esc)" }) +
    `<h1 class="prr-title">${esc(o.mr.ref)} ${esc(o.mr.title)}</h1>` +
    `<p class="prr-facts"><span>${esc(o.project.name)}</span>` +
    (o.detail
      ? `<span>${fs.length} ${fs.length === 1 ? "file" : "files"} +${added} −${deleted}</span><span class="prr-seen-sum">${fs.length && seen === fs.length ? "All files seen" : `${seen} of ${fs.length} seen`}</span>`
      : "") +
    (changed ? `<span title="A later push changed these files after you marked them as seen">${changed} changed since seen</span>` : "") +
    `</p>${stepper}<span class="prr-actions">` +
    button({ label: "Request changes", id: "prr-changes", disabled: off }) +
    button({
      label: "Accept",
      id: "prr-accept",
      variant: "primary",
      disabled: off || own,
      title: own ? "You opened this merge request: someone else accepts it." : undefined,
    }) +
    button({ label: "Merge", id: "prr-merge", disabled: off || !o.detail?.merge_ok || !!blockOf(o), title: mergeTitle(o) }) +
    `</span></header>`
  );
}

function sideMarkup(o: Open): string {
  const fs = files(o);
  const marks = readMarks(o.project.root, o.number);
  const n = o.tour.length;
  const views =
    `<h2>Views</h2><div class="prr-views">` +
    `<button${attrs({ type: "button", class: cls("prr-item", o.mode.kind === "overview" && "is-on"), "data-prr-mode": "overview" })}>Overview</button>` +
    `<button${attrs({ type: "button", class: cls("prr-item", o.mode.kind === "tour" && "is-on"), "data-prr-mode": "tour" })}>Guided tour <span class="prr-n">${n} ${n === 1 ? "stop" : "stops"}</span></button></div>`;
  const rows = fs.map((f, i) => {
    const st = seenState(marks, f);
    const name = f.path.split("/").pop() ?? f.path;
    const on = o.mode.kind === "file" && o.mode.index === i;
    const chip =
      st === "seen"
        ? `<span class="prr-chip is-seen" title="You marked this file as seen">Seen</span>`
        : st === "changed"
          ? `<span class="prr-chip is-changed" title="Changed since you marked it as seen">Changed</span>`
          : "";
    return (
      `<li class="prr-file-row"><button${attrs({ type: "button", class: cls("prr-item", on && "is-on"), "data-prr-file": String(i), title: f.old_path && f.old_path !== f.path ? `Renamed from ${f.old_path}` : f.path })}>` +
      `<span class="prr-fname">${esc(name)}</span><span class="prr-fpath">${esc(f.path)}</span>` +
      (on && st === "changed" ? `<span class="prr-fnote">Changed since seen</span>` : "") +
      `<span class="prr-fsize">+${f.added} −${f.deleted}</span>${chip}</button>` +
      `<button${attrs({ type: "button", class: "prr-mark", "data-prr-mark": String(i), "aria-label": st === "seen" ? `Mark ${name} as not seen` : `Mark ${name} as seen`, title: st === "seen" ? `Mark ${name} as not seen` : `Mark ${name} as seen` })}>✓</button></li>`
    );
  });
  const list = o.detail
    ? fs.length
      ? `<ul class="prr-files">${rows.join("")}</ul>`
      : `<p class="prr-empty">The forge lists no changed files.</p>`
    : "";
  return `<nav class="prr-side">${views}<h2>Files <span class="prr-count">${fs.length}</span></h2>${list}</nav>`;
}

function localTime(s: string | null): string {
  if (!s) return "";
  const t = Date.parse(s);
  return Number.isNaN(t) ? s : new Date(t).toLocaleString();
}

function overviewMarkup(o: Open): string {
  const d = o.detail!;
  const m = o.mr;
  const marks = readMarks(o.project.root, o.number);
  const verdict = d.verdict
    ? `<p class="prr-verdict is-${d.verdict}"><b>${d.verdict === "accept" ? "Accepted" : "Changes requested"}</b>${d.verdict_by ? ` by ${esc(d.verdict_by)}` : ""}${d.verdict_at ? ` · ${esc(localTime(d.verdict_at))}` : ""}</p>`
    : `<p class="prr-verdict">No review verdict at this commit yet.</p>`;
  const block = blockOf(o);
  const warn = targetWarning(m, d.under);
  const mergeFact = [block ?? (!d.merge_ok ? (d.merge_block ?? "Not allowed yet") : ""), warn].filter(Boolean).join(" ");
  const facts: Array<[string, string]> = [
    ["Project", o.project.name],
    ["Author", authorLabel(m)],
    ["Branch", m.target ? `${m.branch} into ${m.target}` : m.branch],
    ["Commit", m.sha.slice(0, 7)],
    ["CI", ciWord(m)],
    ["Opened", openedAgo(m.created)],
    ...(mergeFact ? [["Merge", mergeFact] as [string, string]] : []),
  ];
  const fs = d.files;
  let nextTitle = "Every file is seen";
  const cur = o.mode.kind === "file" ? o.mode.index : -1;
  const nx = fs.length ? nextUnseen(marks, fs, cur) : null;
  if (nx !== null) nextTitle = fs[nx]!.path;
  const buttons =
    button({ label: "Start the guided tour", id: "prr-tour", variant: "primary", size: "sm" }) +
    button({ label: "Ask the Orchestrator to summarize", id: "prr-summarize", size: "sm" }) +
    (fs.length ? button({ label: "Next unseen file", id: "prr-next-unseen", size: "sm", title: nextTitle }) : "") +
    button({ label: "Open on the forge", id: "prr-forge", size: "sm", variant: "quiet" });
  return (
    `<div class="prr-overview">${verdict}<dl class="prr-dl">${facts.map(([k, v]) => `<dt>${esc(k)}</dt><dd>${esc(v)}</dd>`).join("")}</dl>` +
    `<div class="prr-buttons">${buttons}</div>${stackMarkup(o)}${selfCheckMarkup(o)}` +
    `<h2>Description</h2>${d.description.trim() ? `<div class="prr-desc">${renderMarkdown(d.description, () => null)}</div>` : `<p class="prr-empty">No description.</p>`}</div>`
  );
}

function stackMarkup(o: Open): string {
  const list = stackList(listedMrs(o), o.detail?.under ?? null);
  if (!list.some((x) => x.number === o.mr.number)) list.push(o.mr);
  const stack = stackOf(o.mr, list);
  if (!stack.length) return "";
  const rows = stack.map((s, i) => {
    const self = s.number === o.mr.number;
    return (
      `<li><button${attrs({ type: "button", class: cls("prr-stack-row", self && "is-on"), "data-prr-stack": String(s.number), title: self ? "This pull request" : `Open ${s.ref}` })}>` +
      `<span><b>${esc(s.ref)}</b> ${esc(s.title)}</span><span>Merge ${i + 1} of ${stack.length}</span><span>${esc(s.branch)} into ${esc(s.target)}</span></button></li>`
    );
  });
  return `<h2>Stack, in merge order</h2><ol class="prr-stack">${rows.join("")}</ol>`;
}

function shotKey(o: Open, secret: string, file: string): string {
  return `${o.project.root}\n${secret}\n${file}`;
}

function selfCheckMarkup(o: Open): string {
  const c = o.check;
  const sc = o.detail?.self_check;
  if (!c || !sc) return "";
  const url = sc.note !== undefined && sc.note !== null ? `${o.mr.url}#note_${sc.note}` : o.mr.url;
  const checked = c.commit ? c.commit.slice(0, 7) + (o.mr.sha.startsWith(c.commit) ? "" : " (an older commit)") : "";
  const findings = c.findings === 0 ? "None" : `${c.findings} ${c.findings === 1 ? "finding" : "findings"}`;
  const tiles = c.shots.map((s) => {
    const v = o.shots.get(shotKey(o, s.secret, s.file));
    const img =
      v && v !== "loading" && v !== "failed"
        ? `<img src="${esc(v)}" alt="${esc(s.name)}">`
        : v === "failed"
          ? `<span class="prr-shot-none">Not loaded</span>`
          : `<span class="prr-shot-none"></span>`;
    return (
      `<button${attrs({ type: "button", class: cls("prr-shot", s.finding && "is-finding"), "data-prr-shot": url, "data-state": v === "failed" ? "failed" : v && v !== "loading" ? "loaded" : "loading" })}>` +
      `${img}<span class="prr-shot-l">${esc(`${s.width} · ${s.theme} · ${s.zoom}`)}${s.finding ? ` <b>Finding</b>` : ""}</span></button>`
    );
  });
  return (
    `<section class="prr-check"><h2>Self-check in a browser <span class="prr-count">${c.shots.length}</span></h2>` +
    button({ label: "Open the self-check on the forge", size: "sm", variant: "quiet", data: { "prr-shot": url } }) +
    `<dl class="prr-dl">${checked ? `<dt>Checked</dt><dd>${esc(checked)}</dd>` : ""}<dt>Findings</dt><dd>${esc(findings)}</dd><dt>By</dt><dd>${esc(sc.by)}</dd></dl>` +
    `<div class="prr-shots">${tiles.join("")}</div></section>`
  );
}

function linesMarkup(lines: string[], empty: string): string {
  return lines.length ? `<pre class="prr-code">${esc(lines.join("\n"))}</pre>` : `<p class="prr-empty">${esc(empty)}</p>`;
}

function tourMarkup(o: Open, i: number): string {
  const s = o.tour[i]!;
  const quote = (q: string | null) =>
    q ? `<blockquote class="prr-quote"><span>From the PR description</span><p>${esc(q)}</p></blockquote>` : "";
  if (s.kind === "tldr")
    return `<div class="prr-stop"><h2>TL;DR</h2><p>${esc(s.summary)}</p>${quote(s.quote)}${s.more ? `<p class="prr-more">${esc(s.more)}</p>` : ""}</div>`;
  if (s.kind === "decision")
    return (
      `<div class="prr-stop"><h2>This one decision is yours</h2><p>Accept this change, or request changes with what is missing.</p>${quote(s.quote)}` +
      `<div class="prr-buttons">${button({ label: "Request changes", data: { "prr-act": "changes" }, disabled: o.busy })}${button({ label: "Accept", variant: "primary", data: { "prr-act": "accept" }, disabled: o.busy || ownRequest(o) })}</div></div>`
    );
  return (
    `<div class="prr-stop"><h2>${esc(s.path)} · change ${s.index} of ${s.count} in this file</h2>` +
    // A file without hunks has no lines to set side by side: its stop is
    // the reason alone.
    (s.before.length || s.after.length
      ? `<div class="prr-ba"><div><h3>Before</h3>${linesMarkup(s.before, "Nothing: the change adds this.")}</div><div><h3>After</h3>${linesMarkup(s.after, "Nothing: the change removes this.")}</div></div>`
      : "") +
    (s.quote ? quote(s.quote) : "") +
    (s.why ? `<div class="prr-why"><h3>Why</h3><p>${esc(s.why)}</p></div>` : "") +
    `</div>`
  );
}

function fileMarkup(o: Open, index: number, path: string): string {
  const f = files(o)[index];
  if (!f || f.path !== path) return `<p class="prr-empty">This file is no longer in the pull request.</p>`;
  const st = seenState(readMarks(o.project.root, o.number), f);
  const chips =
    (f.status !== "modified" ? `<span class="prr-chip" title="${esc(f.old_path ?? "")}">${esc(f.status)}</span>` : "") +
    (f.generated ? `<span class="prr-chip">Generated</span>` : "") +
    (st === "changed" ? `<span class="prr-chip is-changed">Changed since seen</span>` : "");
  const mark =
    st === "seen"
      ? button({ label: "Seen", id: "prr-seen", size: "sm", title: "Mark as not seen (V)" })
      : st === "changed"
        ? button({
            label: "Changed: mark as seen",
            id: "prr-seen",
            size: "sm",
            title: "Changed since you marked it as seen. Mark as seen (V)",
          })
        : button({ label: "Mark as seen", id: "prr-seen", size: "sm", title: "Mark as seen (V)" });
  let body: string;
  if (f.not_shown) body = `<p class="prr-empty">The forge does not show this file's diff (binary or too large).</p>`;
  else if (!f.diff.trim())
    body = `<p class="prr-empty">${f.old_path && f.old_path !== f.path ? esc(`Renamed from ${f.old_path}, no lines changed.`) : "No lines to show."}</p>`;
  else
    body =
      diffMarkup(f.diff) +
      (f.truncated ? `<p class="prr-empty">The forge cut this diff short: open it on the forge for the rest.</p>` : "");
  return `<div class="prr-file"><header class="prr-file-h"><h2>${esc(f.path)}</h2>${chips}${mark}</header>${body}</div>`;
}

function mainMarkup(o: Open): string {
  if (o.error)
    return `<div class="prr-error"><h2>Could not load this pull request</h2><p>${esc(o.error)}</p>${button({ label: "Try again", id: "prr-retry" })}</div>`;
  if (!o.detail) return loadingLine("Loading the changes…");
  if (o.mode.kind === "tour") return tourMarkup(o, o.mode.stop);
  if (o.mode.kind === "file") return fileMarkup(o, o.mode.index, o.mode.path);
  return overviewMarkup(o);
}

function openMarkup(o: Open): string {
  return `<div class="prr-open">${headMarkup(o)}<div class="prr-body">${sideMarkup(o)}<main class="prr-main">${mainMarkup(o)}</main></div></div>`;
}

// ------------------------------------------------------------------ drawing

let queued = false;
let drawn = "";

export function redraw(): void {
  if (queued) return;
  queued = true;
  requestAnimationFrame(() => {
    queued = false;
    draw();
  });
}

function draw(): void {
  if (!section) return;
  // The badge and the seen marks follow the list whether the page shows it,
  // a request or another view.
  if (nav.view !== "review" || open) {
    recount();
    pruneMarks(listed());
  }
  if (nav.view !== "review") return;
  // An unchanged page is not written again: the reader keeps its place.
  const html = `<div class="prr-page">${open ? openMarkup(open) : listMarkup()}</div>`;
  if (html === drawn && section.firstElementChild) return;
  drawn = html;
  section.innerHTML = html;
}

// ------------------------------------------------------------------ opening

function releaseShots(o: Open): void {
  for (const v of o.shots.values()) if (v.startsWith("blob:")) URL.revokeObjectURL(v);
}

function openRequest(p: Project, mr: Mr): void {
  if (open) releaseShots(open);
  open = {
    project: p,
    number: mr.number,
    mr,
    detail: null,
    error: null,
    mode: { kind: "overview" },
    tour: [],
    busy: false,
    check: null,
    shots: new Map(),
  };
  redraw();
  void loadDetail(open);
}

function closeRequest(): void {
  if (open) releaseShots(open);
  open = null;
  redraw();
}

async function loadDetail(o: Open): Promise<void> {
  const a = await commands.reviewDetail(place(o.project), o.number);
  if (open !== o) return;
  if (!a.ok) {
    o.error = a.reason || "The forge refused it.";
    o.detail = null;
  } else {
    o.error = null;
    o.detail = a;
    o.mr = a.mr;
    o.tour = buildTour({ description: a.description, files: a.files });
    if (o.mode.kind === "tour" && o.mode.stop >= o.tour.length) o.mode = { kind: "tour", stop: o.tour.length - 1 };
    if (o.mode.kind === "file") {
      const path = o.mode.path;
      const i = a.files.findIndex((f) => f.path === path);
      o.mode = i >= 0 ? { kind: "file", index: i, path } : { kind: "overview" };
    }
    o.check = a.self_check ? readSelfCheck(a.self_check.body) : null;
    loadShots(o);
  }
  redraw();
}

function loadShots(o: Open): void {
  for (const s of o.check?.shots ?? []) {
    const k = shotKey(o, s.secret, s.file);
    if (o.shots.has(k)) continue;
    o.shots.set(k, "loading");
    void commands.reviewUpload(place(o.project), s.secret, s.file).then((a) => {
      if (open !== o) return;
      const bytes = a.ok ? decodeShot(a.png) : null;
      o.shots.set(k, bytes ? URL.createObjectURL(new Blob([bytes as BlobPart], { type: "image/png" })) : "failed");
      redraw();
    });
  }
}

// ------------------------------------------------------------------ actions

async function act(o: Open, work: () => Promise<{ ok: true } | commands.Failure>, done: () => void): Promise<void> {
  o.busy = true;
  redraw();
  const a = await work();
  o.busy = false;
  if (a.ok) done();
  else toast(a.reason || "The forge refused it.", { error: true });
  if (open === o) void loadDetail(o);
  redraw();
}

function acceptRequest(o: Open): void {
  if (o.busy || !o.detail) return;
  const sha = o.mr.sha;
  void act(
    o,
    () => commands.reviewVerdict(place(o.project), o.number, sha, true, null),
    () => toast(`Accepted ${o.mr.ref} at ${sha.slice(0, 7)}.`),
  );
}

async function requestChanges(o: Open): Promise<void> {
  if (o.busy || !o.detail) return;
  let text = "";
  const choice = await ask({
    title: `Request changes on ${o.mr.ref}?`,
    body:
      `<label class="prr-field"><span>What is missing</span><textarea id="prr-missing" rows="5" autofocus></textarea>` +
      `<small>Posted on the forge as the review verdict, with the commit it is about.</small></label>`,
    actions: [{ id: "send", label: "Request changes", primary: true }],
    check: (_id, dlg) => {
      text = dlg.querySelector<HTMLTextAreaElement>("#prr-missing")?.value ?? "";
      return true;
    },
  });
  if (choice !== "send") return;
  if (!text.trim()) {
    toast("Say what is missing: nothing was posted.", { error: true });
    return;
  }
  const sha = o.mr.sha;
  await act(
    o,
    () => commands.reviewVerdict(place(o.project), o.number, sha, false, text),
    () => toast(`Requested changes on ${o.mr.ref}.`),
  );
}

async function mergeRequest(o: Open): Promise<void> {
  if (o.busy || !o.detail) return;
  const block = blockOf(o);
  if (block) {
    toast(block, { error: true });
    return;
  }
  const m = o.mr;
  const warn = targetWarning(m, o.detail.under);
  const choice = await ask({
    title: `Merge ${m.ref}?`,
    lines: [m.title, `${m.branch} into ${m.target || "main"} at ${m.sha.slice(0, 7)}, with a merge commit.`, ...(warn ? [warn] : [])],
    actions: [{ id: "merge", label: "Merge", primary: true }],
  });
  if (choice !== "merge") return;
  const sha = m.sha;
  await act(
    o,
    () => commands.reviewMerge(place(o.project), o.number, sha),
    () => {
      toast(`Merged ${m.ref}.`);
      merged.note(o.project.root, o.number, Date.now());
      if (open === o) open = null;
      releaseShots(o);
    },
  );
}

function summarize(o: Open): void {
  void typeToOrchestrator(summarizePrompt(o.mr, o.project.name), true).then((sent) => {
    if (sent) toast(`Asked the Orchestrator to summarize ${o.mr.ref}: its answer is in its chat.`);
  });
}

function toggleMark(o: Open, index: number): void {
  const f = files(o)[index];
  if (!f) return;
  writeMarks(o.project.root, o.number, toggleSeen(readMarks(o.project.root, o.number), f));
  redraw();
}

function step(o: Open, by: number): void {
  if (o.mode.kind !== "tour") return;
  const stop = Math.max(0, Math.min(o.tour.length - 1, o.mode.stop + by));
  if (stop !== o.mode.stop) {
    o.mode = { kind: "tour", stop };
    redraw();
  }
}

// ------------------------------------------------------------------ polling while no watcher feeds the list

function recheck(root: string): void {
  const p = projects().find((x) => x.root === root);
  if (!p) return;
  rechecking.add(root);
  redraw();
  const finish = () => {
    rechecking.delete(root);
    redraw();
  };
  if (askPollNow(root)) setTimeout(finish, 2000);
  else void pollProject(p).finally(finish);
}

async function addProject(): Promise<void> {
  if (await addAProject({ open: false })) pollAll();
  redraw();
}

// ------------------------------------------------------------------ events

function onClick(ev: MouseEvent): void {
  const t = (ev.target as Element).closest<HTMLElement>("button");
  if (!t || (t as HTMLButtonElement).disabled) return;
  const o = open;
  if (t.dataset.prrOpen) {
    const p = projects().find((x) => x.root === t.dataset.prrOpen);
    const mr = pollState(t.dataset.prrOpen)?.mrs.find((m) => m.number === Number(t.dataset.prrNumber));
    if (p && mr) openRequest(p, mr);
    return;
  }
  if (t.dataset.prrConnect) {
    nav.project = t.dataset.prrConnect;
    nav.projectTab = "git";
    navigate("project");
    requestRender();
    return;
  }
  if (t.dataset.prrRecheck) return recheck(t.dataset.prrRecheck);
  if (t.id === "prr-add-project") return void addProject();
  if (!o) return;
  if (t.dataset.prrShot) return void openLink(t.dataset.prrShot, {});
  if (t.dataset.prrStack) {
    const n = Number(t.dataset.prrStack);
    if (n === o.number) return;
    const mr = stackList(listedMrs(o), o.detail?.under ?? null).find((m) => m.number === n);
    if (mr) openRequest(o.project, mr);
    return;
  }
  if (t.dataset.prrMode) {
    o.mode = t.dataset.prrMode === "tour" ? { kind: "tour", stop: 0 } : { kind: "overview" };
    return redraw();
  }
  if (t.dataset.prrFile) {
    const i = Number(t.dataset.prrFile);
    o.mode = { kind: "file", index: i, path: files(o)[i]!.path };
    return redraw();
  }
  if (t.dataset.prrMark) return toggleMark(o, Number(t.dataset.prrMark));
  if (t.dataset.prrStep) return step(o, Number(t.dataset.prrStep));
  if (t.dataset.prrAct === "accept") return acceptRequest(o);
  if (t.dataset.prrAct === "changes") return void requestChanges(o);
  switch (t.id) {
    case "prr-back":
      return closeRequest();
    case "prr-accept":
      return acceptRequest(o);
    case "prr-changes":
      return void requestChanges(o);
    case "prr-merge":
      return void mergeRequest(o);
    case "prr-retry":
      o.error = null;
      redraw();
      return void loadDetail(o);
    case "prr-tour":
      o.mode = { kind: "tour", stop: 0 };
      return redraw();
    case "prr-summarize":
      return summarize(o);
    case "prr-forge":
      return void openLink(o.mr.url, {});
    case "prr-seen":
      if (o.mode.kind === "file") toggleMark(o, o.mode.index);
      return;
    case "prr-next-unseen": {
      const fs = files(o);
      const i = nextUnseen(readMarks(o.project.root, o.number), fs, o.mode.kind === "file" ? o.mode.index : -1);
      if (i !== null) o.mode = { kind: "file", index: i, path: fs[i]!.path };
      return redraw();
    }
  }
}

function onKey(ev: KeyboardEvent): void {
  const o = open;
  if (!o || nav.view !== "review" || ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey) return;
  const a = document.activeElement as HTMLElement | null;
  if (a && (a.matches("input, textarea, select, [contenteditable=''], [contenteditable='true']") || a.closest('[role="dialog"]'))) return;
  if (document.querySelector('.ui-veil [aria-modal="true"]')) return;
  if (ev.key === "Escape") {
    ev.preventDefault();
    return closeRequest();
  }
  if (o.mode.kind === "tour") {
    if (ev.key === "j" || ev.key === "J" || ev.key === "ArrowRight") {
      ev.preventDefault();
      step(o, 1);
    } else if (ev.key === "k" || ev.key === "K" || ev.key === "ArrowLeft") {
      ev.preventDefault();
      step(o, -1);
    }
  } else if (o.mode.kind === "file" && (ev.key === "v" || ev.key === "V") && !ev.repeat) {
    ev.preventDefault();
    toggleMark(o, o.mode.index);
  }
}

export function mountReview(el: HTMLElement): void {
  section = el;
  el.addEventListener("click", onClick);
  document.addEventListener("keydown", onKey);
  onFeed(redraw);
  setChanged(redraw);
  // Mounted as the page opens: drawn at once rather than a frame later.
  if (nav.view === "review") draw();
}

// A page restored onto Review draws once the frame renders.
export function firstDraw(): void {
  if (nav.view === "review" && !drawn) redraw();
}
