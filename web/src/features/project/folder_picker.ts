// The folder picker: a popover under a folder field that browses the
// folders of this computer or of a host, offers the folders used last, and
// hands the chosen folder back.
import { shortcuts } from "../../app/state";
import { esc, label } from "../../core/escape";
import { rawErrorText } from "../../core/errors";
import { icon } from "../../ui/icons";
import { listDir, type FolderListing } from "./commands";
import { crumbs, lastUsed, shownDirs, tildePath } from "./logic";

export interface FolderPickerOpts {
  anchor: HTMLElement; // the field it opens under
  start: string;
  host: string | null;
  recent: readonly string[];
  home: string;
  onChoose: (folder: string) => void;
}

let current: { el: HTMLElement; close: (focus: boolean) => void } | null = null;

export function closeFolderPicker(): void {
  current?.close(false);
}

const nameOf = (path: string) => path.split("/").filter(Boolean).pop() ?? "/";

export function openFolderPicker(o: FolderPickerOpts): void {
  closeFolderPicker();
  const el = document.createElement("div");
  el.id = "dir-pop";
  el.className = "dir-pop";
  el.setAttribute("role", "dialog");
  el.setAttribute("aria-label", "Choose a folder");
  el.innerHTML =
    `<div class="dir-pop-h"><button type="button" class="ui-iconbtn is-sm" id="dir-pop-up" aria-label="Up" title="Up">${icon("up", 14)}</button><nav class="dir-pop-crumbs" aria-label="Folder"></nav></div>` +
    `<input id="dir-pop-q" class="ui-input is-sm" type="text" placeholder="Filter folders" aria-label="Filter folders" spellcheck="false" autocomplete="off">` +
    `<div class="dir-pop-list" aria-live="polite"></div>` +
    `<div class="dir-pop-f"><button type="button" class="ui-btn is-sm" id="dir-pop-cancel">Cancel</button><button type="button" class="ui-btn is-sm is-primary" id="dir-pop-use"></button></div>`;
  document.body.append(el);
  const q = el.querySelector<HTMLInputElement>("#dir-pop-q")!;
  const listEl = el.querySelector<HTMLElement>(".dir-pop-list")!;
  let listing: FolderListing | null = null;
  let errorText: string | null = null;
  let at = o.start;
  let serial = 0;

  const place = () => {
    const r = o.anchor.getBoundingClientRect();
    const w = Math.min(Math.max(r.width, 360), window.innerWidth - 16);
    el.style.width = `${w}px`;
    el.style.left = `${Math.max(8, Math.min(r.left, window.innerWidth - w - 8))}px`;
    const below = window.innerHeight - r.bottom - 8;
    const h = el.getBoundingClientRect().height;
    el.style.top = `${below >= h || below >= r.top ? r.bottom + 4 : Math.max(8, r.top - h - 4)}px`;
  };

  const draw = () => {
    const crumbsEl = el.querySelector<HTMLElement>(".dir-pop-crumbs")!;
    crumbsEl.innerHTML = crumbs(listing?.path ?? at, o.home)
      .map((c) => `<button type="button" class="dir-pop-crumb" data-open="${esc(c.path)}">${label(c.label)}</button>`)
      .join(`<span class="dir-pop-sep" aria-hidden="true">/</span>`);
    el.querySelector<HTMLButtonElement>("#dir-pop-up")!.disabled = !listing?.parent;
    const use = el.querySelector<HTMLButtonElement>("#dir-pop-use")!;
    use.textContent = `Use ${nameOf(listing?.path ?? at)}`;
    use.disabled = !listing;
    let html = "";
    const used = q.value ? [] : lastUsed(o.recent);
    if (used.length)
      html +=
        `<div class="dir-pop-g" role="group" aria-label="Last used"><div class="dir-pop-gh">Last used</div>` +
        used
          .map(
            (f) =>
              `<button type="button" class="dir-pop-i" data-choose="${esc(f)}" title="${esc(f)}">${icon("recent", 14)}<span class="dir-pop-n">${label(tildePath(f, o.home))}</span></button>`,
          )
          .join("") +
        `</div>`;
    if (!listing) html += `<p class="dir-pop-note">${label(errorText ?? "Loading…")}</p>`;
    else {
      const dirs = shownDirs(listing.dirs, q.value);
      html += `<div class="dir-pop-g" role="group" aria-label="${esc(`In ${nameOf(listing.path)}`)}"><div class="dir-pop-gh">${label(`In ${nameOf(listing.path)}`)}</div>`;
      html += dirs.length
        ? dirs
            .map(
              (d) =>
                `<button type="button" class="dir-pop-i" data-dir="${esc(d.name)}">${icon("folder", 14)}<span class="dir-pop-n">${label(d.name)}</span>${d.git ? `<span class="dir-pop-git">git</span>` : ""}</button>`,
            )
            .join("")
        : `<p class="dir-pop-note">No folders here</p>`;
      html += `</div>`;
    }
    // A folder opened from the keys leaves them in the filter field.
    const hadFocus = listEl.contains(document.activeElement);
    listEl.innerHTML = html;
    if (hadFocus) q.focus();
    place();
  };

  const show = (path: string) => {
    const mine = ++serial;
    at = path;
    errorText = null;
    listing = null;
    q.value = "";
    draw();
    listDir(path, o.host).then(
      (l) => {
        if (mine !== serial || !el.isConnected) return;
        listing = l;
        at = l.path;
        draw();
      },
      (e: unknown) => {
        if (mine !== serial || !el.isConnected) return;
        errorText = `Can't open ${path}: ${rawErrorText(e)}`;
        draw();
      },
    );
  };

  const child = (name: string) => `${(listing?.path ?? at).replace(/\/+$/, "")}/${name}`;
  const choose = (folder: string) => {
    close(true);
    o.onChoose(folder);
  };
  const outside = (ev: MouseEvent) => {
    if (!el.contains(ev.target as Node) && !o.anchor.contains(ev.target as Node)) close(false);
  };
  const close = (focus: boolean) => {
    if (current?.el !== el) return;
    current = null;
    el.remove();
    document.removeEventListener("mousedown", outside, true);
    window.removeEventListener("resize", place);
    if (focus) o.anchor.focus();
  };
  current = { el, close };

  // The second click of a double click chooses the folder the first one
  // opened, whatever the redraw put under the pointer since.
  let opened: string | null = null;
  el.addEventListener("click", (ev) => {
    const t = ev.target as Element;
    if (ev.detail >= 2 && opened) return choose(opened);
    opened = null;
    const pick = t.closest<HTMLElement>("[data-choose]");
    if (pick) return choose(pick.dataset.choose!);
    const open = t.closest<HTMLElement>("[data-open]");
    if (open) return show(open.dataset.open!);
    const dir = t.closest<HTMLElement>("[data-dir]");
    if (dir) {
      const path = child(dir.dataset.dir!);
      show(path);
      opened = path;
      return;
    }
    if (t.closest("#dir-pop-up") && listing?.parent) return show(listing.parent);
    if (t.closest("#dir-pop-use") && listing) return choose(listing.path);
    if (t.closest("#dir-pop-cancel")) close(true);
  });
  // The arrow keys move from the filter field through the folders and back.
  const move = (down: boolean) => {
    const items = [q, ...listEl.querySelectorAll<HTMLElement>(".dir-pop-i")];
    const at = items.indexOf(document.activeElement as HTMLElement);
    items[Math.max(0, Math.min(items.length - 1, at < 0 ? 0 : at + (down ? 1 : -1)))]!.focus();
  };
  el.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape") {
      ev.preventDefault();
      ev.stopPropagation();
      close(true);
    } else if (shortcuts.matches("folder.use", ev)) {
      ev.preventDefault();
      if (listing) choose(listing.path);
    } else if (shortcuts.matches("list.move", ev)) {
      ev.preventDefault();
      move(ev.key === "ArrowDown");
    }
  });
  q.addEventListener("input", draw);
  document.addEventListener("mousedown", outside, true);
  window.addEventListener("resize", place);
  show(o.start);
  q.focus();
}
