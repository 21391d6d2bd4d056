// Views that tools of MCP servers offer with their results: a "ui://" page
// that a finished step hands over. The keeper holds them for the steps that
// offered them, newest last, within one budget of characters for every
// session together; the oldest go first. Their pages come from outside
// servers, so they are only ever shown in a sandboxed frame of their own.
import { esc } from "../../core/escape";

// The characters all kept views may hold together.
export const VIEW_CHARS = 16_000_000;

// What a finished step of a tool call hands over when its tool offered a view.
export interface OfferedView {
  id: string;
  title: string;
  input: unknown;
  app: unknown;
  result: unknown;
}

export interface ToolView {
  session: string;
  // Who the view is from, as its heading names it.
  server: string;
  uri: string;
  // The page, when it came with the result and was not too large to send.
  html: string | null;
  tooLarge: boolean;
  chars: number;
}

// The server a view comes from: the MCP server the call names
// ("mcp__<server>__<tool>", "<tool> (<server> MCP Server)"), else the
// authority of its "ui://" address, else the step's title.
export function viewServer(title: string, uri: string): string {
  const named = /^mcp__(.+?)__./.exec(title)?.[1] ?? /\((.+?) MCP Server\)\s*$/.exec(title)?.[1];
  if (named?.trim()) return named.trim();
  const authority = /^ui:\/\/([^/?#]*)/.exec(uri)?.[1] ?? "";
  return authority || title;
}

export class ToolViews {
  // In the order they were kept: the first is the oldest.
  private readonly views = new Map<number, ToolView>();
  private total = 0;
  private last = 0;

  constructor(private readonly budget = VIEW_CHARS) {}

  // Keeps the view a step offered and answers its key; none when the step's
  // app is not a "ui://" view. The oldest views go while all of them hold
  // more than the budget; the new one always stays.
  keep(session: string, offered: OfferedView): number | null {
    const app = offered.app && typeof offered.app === "object" ? (offered.app as Record<string, unknown>) : {};
    const uri = typeof app.uri === "string" ? app.uri : "";
    if (!uri.startsWith("ui://")) return null;
    const tooLarge = app.too_large === true;
    const html = !tooLarge && typeof app.html === "string" ? app.html : null;
    const key = ++this.last;
    const view: ToolView = {
      session,
      server: viewServer(offered.title, uri),
      uri,
      html,
      tooLarge,
      chars: uri.length + (html?.length ?? 0),
    };
    this.views.set(key, view);
    this.total += view.chars;
    for (const [k, v] of this.views) {
      if (this.total <= this.budget || k === key) break;
      this.views.delete(k);
      this.total -= v.chars;
    }
    return key;
  }

  get(key: number | undefined): ToolView | undefined {
    return key === undefined ? undefined : this.views.get(key);
  }

  // A closed session's views go with it.
  dropSession(session: string): void {
    for (const [k, v] of this.views)
      if (v.session === session) {
        this.views.delete(k);
        this.total -= v.chars;
      }
  }

  chars(): number {
    return this.total;
  }
}

// A kept view under its heading; its page goes into the placeholder once the
// markup stands (`mountToolViews`), so the page itself never becomes markup
// of the conversation.
export function toolViewMarkup(key: number, v: ToolView): string {
  const heading = `View from ${v.server}`;
  const body = v.html
    ? `<div class="pane-view-f" data-tool-view="${key}"></div>`
    : `<p class="pane-view-none muted">${
        v.tooLarge ? "Its page is too large to show here." : "Its page did not come with the result."
      } <code>${esc(v.uri)}</code></p>`;
  return `<section class="pane-view" aria-label="${esc(heading)}"><p class="pane-view-h">${esc(heading)}</p>${body}</section>`;
}

// Puts each view's page into its placeholder under `root`: a frame with
// scripts but no origin of its own (no same-origin grant), so the page can
// reach neither this page, its storage nor its bridge, and cannot navigate
// it or open windows.
export function mountToolViews(root: HTMLElement, viewOf: (key: number) => ToolView | undefined): void {
  for (const slot of root.querySelectorAll<HTMLElement>("[data-tool-view]")) {
    const v = viewOf(Number(slot.dataset.toolView));
    if (!v?.html || slot.firstElementChild) continue;
    const f = document.createElement("iframe");
    f.className = "pane-view-frame";
    f.setAttribute("sandbox", "allow-scripts");
    f.setAttribute("referrerpolicy", "no-referrer");
    f.title = `View from ${v.server}`;
    f.srcdoc = v.html;
    slot.appendChild(f);
  }
}
