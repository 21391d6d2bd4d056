// The attachment list of a composer: chips for the files, pastes stored by
// the core, picked files checked by it, and what a send takes from the list.
import "./view.css";

import { rawErrorText } from "../../core/errors";
import { esc } from "../../core/escape";
import * as commands from "./commands";
import {
  PASTE_LIMIT,
  addItems,
  checkedEntry,
  failedFileText,
  pastePlaceholder,
  pastedName,
  pathPlaceholder,
  settle,
  tooLargeText,
  withLead,
  withoutTaken,
  type Item,
} from "./logic";

const lists = new Map<string, Item[]>();
let pasteCount = 0;

export function items(key: string): Item[] {
  return lists.get(key) ?? [];
}

export function setItems(key: string, list: Item[]): void {
  lists.set(key, list);
}

function extIcon(name: string): string {
  const ext = (name.split(".").pop() ?? "").toLowerCase();
  return ext && ext !== name.toLowerCase() ? ext.slice(0, 4) : "file";
}

export function chipsMarkup(key: string): string {
  const list = items(key);
  if (!list.length) return "";
  return list
    .map((it, i) => {
      const thumb =
        it.image && it.preview
          ? `<img class="cf-thumb" alt="" src="${esc(it.preview)}">`
          : `<span class="cf-icon">${esc(extIcon(it.name))}</span>`;
      const state =
        it.state === "loading"
          ? `<span class="cf-spin" role="status" aria-label="Uploading">Uploading…</span>`
          : it.state === "error"
            ? `<span class="cf-err" role="alert">${esc(it.error || "Could not be attached")}</span>`
            : "";
      return (
        `<span class="cf-chip${it.state ? ` is-${it.state}` : ""}" data-file="${i}">` +
        `${thumb}<span class="cf-name">${esc(it.name)}</span>${state}` +
        `<button type="button" class="cf-remove" data-remove-file="${i}" aria-label="Remove ${esc(it.name)}">×</button></span>`
      );
    })
    .join("");
}

export function removeAt(key: string, index: number): void {
  const list = [...items(key)];
  list.splice(index, 1);
  lists.set(key, list);
}

// Files picked or dropped: one check for all of them.
export async function addPaths(key: string, paths: string[], remote: boolean, redraw: () => void): Promise<void> {
  const fresh = paths.filter((p) => !items(key).some((x) => x.path === p || x.path === `pending:${p}`));
  if (!fresh.length) return;
  const holders = fresh.map(pathPlaceholder);
  lists.set(key, addItems(items(key), holders));
  redraw();
  try {
    const answers = await commands.attachCheck(fresh, remote);
    holders.forEach((h, i) => {
      lists.set(key, settle(items(key), h.path, checkedEntry(answers[i])));
    });
  } catch (e) {
    for (const h of holders) lists.set(key, settle(items(key), h.path, { error: withLead("Could not be checked", rawErrorText(e)) }));
  }
  redraw();
}

function base64Of(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => {
      const url = String(r.result ?? "");
      resolve(url.slice(url.indexOf(",") + 1));
    };
    r.onerror = () => reject(r.error ?? new Error("The file could not be read."));
    r.readAsDataURL(file);
  });
}

// Files pasted into a composer; true when the paste held files.
export function onPaste(key: string, ev: ClipboardEvent, redraw: () => void): boolean {
  const files = Array.from(ev.clipboardData?.files ?? []);
  if (!files.length) return false;
  ev.preventDefault();
  const now = new Date();
  for (const file of files) {
    const name = pastedName(file.name, file.type, now);
    const holder = pastePlaceholder(++pasteCount, name);
    lists.set(key, addItems(items(key), [holder]));
    if (file.size > PASTE_LIMIT) {
      lists.set(key, settle(items(key), holder.path, { error: tooLargeText(file.name, file.size) }));
      continue;
    }
    void base64Of(file)
      .then((data) => commands.saveAttachment(name, data))
      .then(
        (saved) => lists.set(key, settle(items(key), holder.path, saved)),
        (e: unknown) => lists.set(key, settle(items(key), holder.path, { error: rawErrorText(e) })),
      )
      .finally(redraw);
  }
  redraw();
  return true;
}

export type SendCheck =
  | { kind: "ready"; items: Item[]; paths: string[]; names: string[] }
  | { kind: "wait"; loading: number }
  | { kind: "refused"; text: string };

// What a send may take from the list now.
export function checkForSend(key: string): SendCheck {
  const list = items(key);
  const loading = list.filter((x) => x.state === "loading").length;
  if (loading) return { kind: "wait", loading };
  const failed = list.find((x) => x.state === "error" && !x.retry);
  if (failed) return { kind: "refused", text: failedFileText(failed) };
  return { kind: "ready", items: [...list], paths: list.map((x) => x.path), names: list.map((x) => x.name) };
}

// Drops from the list the items a send took, and only those.
export function takeOut(key: string, taken: readonly Item[]): void {
  lists.set(key, withoutTaken(items(key), taken));
}

// Waits until no file of the list is loading (the list is watched, not
// timed: each settle calls `redraw`, which the caller routes here).
export function whenSettled(key: string): Promise<void> {
  return new Promise((resolve) => {
    const look = () => {
      if (!items(key).some((x) => x.state === "loading")) resolve();
      else setTimeout(look, 100);
    };
    look();
  });
}
