// The Connectors tab of the Plugins page: the outside sources the companion
// tool lists for the shown project, each with its status, a live check and,
// for the four providers whose settings the application sends, the Connect
// dialog. Settings go to the companion tool only; nothing is read back.
import { errorSentence, rawErrorText } from "../../core/errors";
import { attrs, esc } from "../../core/escape";
import { button } from "../../ui/components";
import { emptyState, notice } from "../../ui/notices";
import { ask, toast } from "../../ui/toast";
import { openSettings } from "../../app/frame";
import * as commands from "./commands";
import type { ProviderCheck, ProviderEntry, ProvidersAnswer } from "./commands";
import {
  PROVIDER_SETTINGS,
  checkConnectForm,
  checkText,
  connectorCount,
  connectorRow,
  connectorsShown,
  providerList,
  providerName,
} from "./connectors";
import { field, showFieldError } from "./form";

const LIFE = 120_000;

interface ListAnswer {
  at: number;
  busy: boolean;
  // A forced read asked for while one was out: it runs once that one ends.
  again: boolean;
  answer: ProvidersAnswer | null;
  error: string | null;
}

// Per project folder: the last list and the checks of its providers.
const lists = new Map<string, ListAnswer>();
const checks = new Map<string, { at: number; check: ProviderCheck }>();
const checking = new Set<string>();

function listOf(folder: string): ListAnswer {
  let a = lists.get(folder);
  if (!a) {
    a = { at: 0, busy: false, again: false, answer: null, error: null };
    lists.set(folder, a);
  }
  return a;
}

const checkKey = (folder: string, id: string) => `${folder}\u001f${id}`;

function checkOf(folder: string, id: string): ProviderCheck | null {
  const c = checks.get(checkKey(folder, id));
  return c && Date.now() - c.at < LIFE ? c.check : null;
}

// Reads the list again when it is older than two minutes (or when forced),
// never while a read for the folder is out.
export async function readConnectors(folder: string, force: boolean, redraw: () => void): Promise<void> {
  const a = listOf(folder);
  if (a.busy) {
    a.again ||= force;
    return;
  }
  if (!force && a.at && Date.now() - a.at < LIFE) return;
  a.busy = true;
  redraw();
  try {
    a.answer = await commands.providersRead(folder);
    a.error = null;
  } catch (e) {
    a.error = rawErrorText(e);
  }
  a.at = Date.now();
  a.busy = false;
  redraw();
  if (a.again) {
    a.again = false;
    await readConnectors(folder, true, redraw);
  }
}

export function connectorsCount(folder: string | null): number | undefined {
  return folder ? connectorCount(lists.get(folder)?.answer ?? null) : undefined;
}

export function connectorsBusy(folder: string | null): boolean {
  return !!folder && !!lists.get(folder)?.busy;
}

// What the page's redraw check compares.
export function connectorsSignature(folder: string | null): string {
  const a = folder ? lists.get(folder) : undefined;
  return a ? `${a.at}|${a.busy}|${a.error ?? ""}|${checking.size}` : "";
}

// ------------------------------------------------------------------ the tab

function rowMarkup(folder: string, p: ProviderEntry): string {
  const r = connectorRow(p, checkOf(folder, p.id));
  const busy = checking.has(checkKey(folder, p.id));
  return (
    `<li${attrs({ class: "plugins-row", "data-provider": r.id, "data-filter": r.filterText })}>` +
    `<div class="plugins-row-main"><span class="plugins-row-t">${esc(r.name)}</span>` +
    (r.hint ? `<span class="plugins-row-s">${esc(r.hint)}</span>` : "") +
    (r.checked ? `<span class="plugins-row-s">${esc(r.checked)}</span>` : "") +
    `</div>` +
    `<span class="plugins-status">${esc(r.status)}</span>` +
    (r.showCheck
      ? button({
          label: "Check",
          size: "sm",
          variant: "quiet",
          title: `Check the connection to ${r.name}`,
          loading: busy,
          disabled: busy,
          data: { act: "provider-check" },
        })
      : "") +
    (r.connect ? button({ label: r.connect, size: "sm", data: { act: "provider-connect" } }) : "") +
    `</li>`
  );
}

export function connectorsTab(o: { remote: boolean; folder: string | null }): string {
  const a = o.folder ? listOf(o.folder) : null;
  const shown = connectorsShown({ remote: o.remote, folder: o.folder, answer: a?.answer ?? null, error: a?.error ?? null });
  const again =
    a?.answer && a.error !== null
      ? notice({
          tone: "warn",
          title: "Could not read the connectors",
          body: a.error,
          action: button({ label: "Try again", data: { act: "connectors-retry" } }),
        })
      : "";
  switch (shown.kind) {
    case "remote":
      return emptyState({
        title: "On a remote computer",
        body: "This project's connectors are set up in that computer's Ondrel and are not offered here yet.",
      });
    case "no-project":
      return emptyState({
        title: "No project",
        body: "Connectors belong to a project. Add a project on this computer to see its connectors.",
      });
    case "loading":
      return `<p class="plugins-loading">Reading the connectors…</p>`;
    case "failed":
      return notice({
        tone: "stop",
        title: "Could not read the connectors",
        body: shown.error,
        action: button({ label: "Try again", data: { act: "connectors-retry" } }),
      });
    case "update":
      return (
        again +
        `<div class="plugins-update"><p>${esc(shown.text)}</p>${button({ label: "Update Ondrel", variant: "primary", size: "sm", data: { act: "connectors-update" } })}</div>`
      );
    case "unavailable":
      return again + emptyState({ title: "Ondrel lists no connectors here", body: shown.why });
    case "off":
      return again + emptyState({ title: "Connectors are off", body: "Ondrel has connectors turned off for this project." });
    case "empty":
      return again + emptyState({ title: "No connectors", body: "Ondrel offers no connector for this project." });
    case "list":
      return (
        again +
        `<section class="plugins-group" data-group="connectors"><ul class="plugins-rows">${shown.providers.map((p) => rowMarkup(o.folder!, p)).join("")}</ul></section>` +
        `<p class="plugins-nomatch" hidden>No connector matches the filter</p>`
      );
  }
}

// ------------------------------------------------------------------ check and connect

function providerOf(folder: string, id: string): ProviderEntry | undefined {
  return providerList(lists.get(folder)?.answer ?? null)?.find((p) => p.id === id);
}

async function check(folder: string, p: ProviderEntry, redraw: () => void): Promise<void> {
  const key = checkKey(folder, p.id);
  if (checking.has(key)) return;
  checking.add(key);
  redraw();
  try {
    checks.set(key, { at: Date.now(), check: await commands.providerCheck(folder, p.id) });
  } catch (e) {
    toast(errorSentence(`${providerName(p)} was not checked`, e), { error: true });
  }
  checking.delete(key);
  redraw();
}

async function connect(folder: string, p: ProviderEntry, redraw: () => void): Promise<void> {
  const name = providerName(p);
  const settings = PROVIDER_SETTINGS[p.id] ?? [];
  const ids = settings.map((s) => `pc-${s.name}`);
  let done: { check: ProviderCheck } | null = null;
  const body =
    `<div id="pc-said"></div><div class="plugins-form" id="plugins-connect">` +
    settings
      .map((s, i) =>
        field({
          id: `pc-${s.name}`,
          label: s.label,
          optional: s.optional,
          hint: s.help,
          control: `<input${attrs({
            id: `pc-${s.name}`,
            class: "ui-input is-mono",
            type: s.secret ? "password" : s.form === "email" ? "email" : "text",
            placeholder: s.placeholder,
            spellcheck: "false",
            autocomplete: s.secret ? "new-password" : "off",
            autocapitalize: "off",
            autofocus: i === 0,
          })}>`,
        }),
      )
      .join("") +
    `</div>`;
  await ask({
    title: `Connect ${name}`,
    lead: `Ondrel checks the sign-in with ${name} first and keeps it only when it connects, for all your projects. It is not shown again. An optional field left empty is checked with its default and clears what was saved for it.`,
    body,
    actions: [{ id: "connect", label: "Connect", primary: true }],
    sheet: true,
    close: true,
    check: async (_id, dlg) => {
      const said = dlg.querySelector<HTMLElement>("#pc-said")!;
      const values = Object.fromEntries(settings.map((s) => [s.name, dlg.querySelector<HTMLInputElement>(`#pc-${s.name}`)?.value ?? ""]));
      const checked = checkConnectForm(p.id, values);
      if ("field" in checked) {
        showFieldError(dlg, ids, `pc-${checked.field}`, checked.message);
        return false;
      }
      showFieldError(dlg, ids, null);
      said.innerHTML = "";
      const send = dlg.querySelector<HTMLButtonElement>('[data-action="connect"]');
      send?.setAttribute("aria-busy", "true");
      try {
        const r = await commands.providerConnect(folder, p.id, checked.pairs);
        send?.removeAttribute("aria-busy");
        if (r.stored) {
          done = r;
          return true;
        }
        said.innerHTML = notice({ tone: "warn", title: checkText(name, r.check) });
        const secret = settings.find((s) => s.secret);
        if (r.check.reason === "auth" && secret) showFieldError(dlg, ids, `pc-${secret.name}`, "Not accepted. Check it and try again.");
      } catch (e) {
        send?.removeAttribute("aria-busy");
        said.innerHTML = notice({ tone: "warn", title: `${name} did not connect`, body: rawErrorText(e) });
      }
      return false;
    },
  });
  const stored = done as { check: ProviderCheck } | null;
  if (!stored) return;
  checks.set(checkKey(folder, p.id), { at: Date.now(), check: stored.check });
  toast(`${name}: ${checkText(name, stored.check)}`);
  await readConnectors(folder, true, redraw);
}

// A click on the tab; true when it was the tab's.
export function connectorsClick(act: string | undefined, target: HTMLElement, folder: string | null, redraw: () => void): boolean {
  if (!folder) return false;
  if (act === "connectors-retry") {
    void readConnectors(folder, true, redraw);
    return true;
  }
  if (act === "connectors-update") {
    openSettings("ondrel");
    return true;
  }
  if (act !== "provider-check" && act !== "provider-connect") return false;
  const id = target.closest<HTMLElement>("[data-provider]")?.dataset.provider;
  const p = id ? providerOf(folder, id) : undefined;
  if (!p) return true;
  if (act === "provider-check") void check(folder, p, redraw);
  else void connect(folder, p, redraw);
  return true;
}
