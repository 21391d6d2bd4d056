// Answer pages: an agent's answer split into Markdown, whole HTML pages and
// Mermaid diagrams (and the HTML files it names), their titles, keys and
// cache, and the sandboxed documents the viewer shows them in. Nothing here
// touches the page.

export type AnswerPart =
  | { kind: "md"; text: string }
  | { kind: "page"; source: string; title: string; key: string }
  | { kind: "diagram"; source: string; title: string; key: string };

export interface SplitAnswer {
  parts: AnswerPart[];
  files: string[];
}

// ---- keys and the cache

// Two 32-bit hashes over the UTF-16 units and the length, in hexadecimal.
export function sourceKey(text: string): string {
  let a = 2166136261;
  let b = 2538058380;
  for (let i = 0; i < text.length; i++) {
    const u = text.charCodeAt(i);
    a = Math.imul(a ^ u, 16777619) >>> 0;
    b = Math.imul(b ^ u, 1540483477) >>> 0;
    b = (b ^ (b >>> 15)) >>> 0;
  }
  const hex = (n: number) => n.toString(16).padStart(8, "0");
  return hex(a) + hex(b) + text.length.toString(16);
}

export interface CachedPage {
  source: string;
  title: string;
  diagram: boolean;
}

export const CACHE_CHARS = 16_000_000;

// Sources by key, least recently used first out once the total passes the cap.
export class PageCache {
  private readonly m = new Map<string, CachedPage>();
  private total = 0;
  constructor(private readonly cap = CACHE_CHARS) {}

  put(key: string, page: CachedPage): void {
    const had = this.m.get(key);
    if (had) {
      this.m.delete(key);
      this.m.set(key, had);
      return;
    }
    this.m.set(key, page);
    this.total += page.source.length;
    for (const [k, v] of this.m) {
      if (this.total <= this.cap || k === key) break;
      this.m.delete(k);
      this.total -= v.source.length;
    }
  }

  get(key: string): CachedPage | undefined {
    const v = this.m.get(key);
    if (v) {
      this.m.delete(key);
      this.m.set(key, v);
    }
    return v;
  }
}

// ---- titles

const ENTITIES: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: " " };

function decodeEntities(s: string): string {
  return s.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (all, e: string) => {
    if (e[0] === "#") {
      const n = e[1] === "x" || e[1] === "X" ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
      return Number.isFinite(n) && n > 0 && n <= 0x10ffff ? String.fromCodePoint(n) : all;
    }
    return ENTITIES[e.toLowerCase()] ?? all;
  });
}

const cut120 = (s: string) => ([...s].length > 120 ? [...s].slice(0, 119).join("") + "…" : s);

export function pageTitle(source: string): string {
  const pick = (tag: string) => {
    const m = new RegExp(`<${tag}(?:\\s[^>]*)?>([\\s\\S]*?)</${tag}\\s*>`, "i").exec(source);
    if (!m) return "";
    return decodeEntities(m[1]!.replace(/<[^>]*>/g, ""))
      .replace(/\s+/g, " ")
      .trim();
  };
  return cut120(pick("title") || pick("h1")) || "Page";
}

const DIAGRAM_TYPES: [RegExp, string][] = [
  [/^(?:flowchart|graph)(?:-elk)?$/, "Flowchart"],
  [/^sequenceDiagram$/, "Sequence diagram"],
  [/^classDiagram(?:-v2)?$/, "Class diagram"],
  [/^stateDiagram(?:-v2)?$/, "State diagram"],
  [/^erDiagram$/, "Entity relationship diagram"],
  [/^gantt$/, "Gantt chart"],
  [/^pie$/, "Pie chart"],
  [/^journey$/, "User journey"],
  [/^gitGraph$/, "Git graph"],
  [/^mindmap$/, "Mind map"],
  [/^timeline$/, "Timeline"],
  [/^quadrantChart$/, "Quadrant chart"],
  [/^xychart(?:-beta)?$/, "XY chart"],
  [/^sankey(?:-beta)?$/, "Sankey diagram"],
  [/^requirementDiagram$/, "Requirement diagram"],
  [/^C4(?:Context|Container|Component|Dynamic|Deployment)$/, "C4 diagram"],
  [/^block(?:-beta)?$/, "Block diagram"],
  [/^architecture(?:-beta)?$/, "Architecture diagram"],
  [/^packet(?:-beta)?$/, "Packet diagram"],
  [/^kanban$/, "Kanban board"],
  [/^radar(?:-beta)?$/, "Radar chart"],
  [/^treemap(?:-beta)?$/, "Treemap"],
];

export function diagramType(source: string): string | null {
  const line = source.split(/\r?\n/).find((l) => l.trim() && !l.trim().startsWith("%%"));
  const word = line?.trim().split(/\s+/)[0] ?? "";
  return DIAGRAM_TYPES.find(([re]) => re.test(word))?.[1] ?? null;
}

export function diagramTitle(source: string): string {
  const lines = source.replace(/^\uFEFF/, "").split(/\r?\n/);
  while (lines.length && !lines[0]!.trim()) lines.shift();
  let body = lines;
  if (lines[0]?.trim() === "---") {
    const end = lines.findIndex((l, i) => i > 0 && l.trim() === "---");
    if (end > 0) {
      // Only a top-level key: an indented one belongs to a nested block.
      const t = lines.slice(1, end).find((l) => l.startsWith("title:"));
      if (t) {
        const v = t.slice("title:".length).trim();
        if (v) return cut120(v);
      }
      body = lines.slice(end + 1);
    }
  }
  const acc = body.find((l) => /^\s*accTitle\s*:/.test(l));
  if (acc) {
    const v = acc.replace(/^\s*accTitle\s*:/, "").trim();
    if (v) return cut120(v);
  }
  const text = body.join("\n");
  const type = diagramType(text);
  if (type) {
    const first = body.find((l) => l.trim() && !l.trim().startsWith("%%"))!.trim();
    const m = /^\S+\s+title\s+(.+)$/.exec(first);
    if (m) return cut120(m[1]!.trim());
    const later = body.find((l) => /^\s*title\s/.test(l));
    if (later) {
      const v = later.trim().slice("title".length).trim();
      if (v) return cut120(v);
    }
    return type;
  }
  return "Diagram";
}

export function sizeText(n: number): string {
  return n < 1024 ? `${n} bytes` : `${Math.round(n / 1024)} KB`;
}

export function saveName(title: string, diagram: boolean): string {
  const base =
    title
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, "-")
      .replace(/^-+|-+$/g, "")
      .slice(0, 60) || (diagram ? "diagram" : "page");
  return base + (diagram ? ".svg" : ".html");
}

// ---- splitting an answer

const QUICK = /<html|<!doctype|\.html?\b|^\s{0,3}(?:```|~~~)[`~]*\s*mermaid\b/im;
const FENCE = /^( {0,3})(`{3,}|~{3,})\s*([^\s`]*)[^`]*$/;

function isPage(content: string): boolean {
  let s = content.replace(/^\uFEFF/, "");
  for (;;) {
    const before = s;
    s = s.replace(/^\s+/, "").replace(/^<!--[\s\S]*?-->/, "");
    if (s === before) break;
  }
  return /^<!doctype html/i.test(s) || /^<html(?:\s|>)/i.test(s);
}

const HTML_LINK = /\[[^\]]*\]\(\s*<?([^)\s>]+\.html?)>?(?:\s+"[^"]*")?\s*\)/gi;
const BARE_PATH = /(?:^|[\s(`'"])((?:[~./\p{L}\p{M}\p{N}_-]+\/)*[\p{L}\p{M}\p{N}_.-]+\.html?)(?=$|[\s)`'",.:;!?])/giu;

function hasScheme(t: string): boolean {
  return /^[a-z][a-z0-9+.-]*:/i.test(t) || t.startsWith("//") || t.startsWith("~");
}

// The answer's parts and up to 3 HTML files it names: Markdown links first,
// then bare mentions of files the same turn wrote.
export function splitAnswer(text: string, written: readonly string[] = []): SplitAnswer {
  if (!QUICK.test(text)) return { parts: [{ kind: "md", text }], files: [] };
  const lines = text.split("\n");
  const parts: AnswerPart[] = [];
  const outside: string[] = [];
  let md: string[] = [];
  const flush = () => {
    if (md.length) parts.push({ kind: "md", text: md.join("\n") });
    md = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const open = FENCE.exec(lines[i]!);
    if (!open) {
      md.push(lines[i]!);
      outside.push(lines[i]!);
      continue;
    }
    const [, , fence, lang] = open;
    const close = new RegExp(`^ {0,3}${fence![0] === "`" ? "`" : "~"}{${fence!.length},}\\s*$`);
    let end = -1;
    for (let j = i + 1; j < lines.length; j++)
      if (close.test(lines[j]!)) {
        end = j;
        break;
      }
    if (end < 0) {
      // Never closed: the rest stays Markdown.
      md.push(...lines.slice(i));
      break;
    }
    const content = lines.slice(i + 1, end).join("\n");
    const tag = (lang ?? "").toLowerCase();
    if ((tag === "" || tag === "html" || tag === "htm") && isPage(content)) {
      flush();
      parts.push({ kind: "page", source: content, title: pageTitle(content), key: sourceKey(content) });
    } else if (tag === "mermaid" && content.trim()) {
      flush();
      parts.push({ kind: "diagram", source: content, title: diagramTitle(content), key: `mmd-${sourceKey(content)}` });
    } else md.push(...lines.slice(i, end + 1));
    i = end;
  }
  flush();
  const files: string[] = [];
  const plain = outside.join("\n");
  for (const m of plain.matchAll(HTML_LINK)) {
    const t = m[1]!;
    if (files.length < 3 && !hasScheme(t) && !files.includes(t)) files.push(t);
  }
  for (const m of plain.matchAll(BARE_PATH)) {
    if (files.length >= 3) break;
    const t = m[1]!;
    if (!t.includes("/")) continue;
    const hit = t.startsWith("/") ? written.find((w) => w === t) : written.find((w) => w.endsWith(`/${t.replace(/^\.\//, "")}`));
    if (hit && !files.some((f) => f === hit || hit.endsWith(`/${f.replace(/^\.\//, "")}`))) files.push(hit);
  }
  if (!files.length && parts.every((p) => p.kind === "md")) return { parts: [{ kind: "md", text }], files: [] };
  return { parts, files };
}

// ---- the frames

const KEPT_META = new Set(["content-type", "content-security-policy", "content-language", "x-ua-compatible", "default-style"]);
const META = /<meta\b[^>]*>/gi;

function metaEquiv(tag: string): string | null {
  const m = /\bhttp-equiv\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+))/i.exec(tag);
  return m ? (m[1] ?? m[2] ?? m[3] ?? "").trim().toLowerCase() : null;
}

// The source without meta elements that could send the page elsewhere
// (refresh and the like); held back when they cannot all be taken out.
export function withoutMetas(source: string): { text: string; held: boolean } {
  let text = source.replace(/^\uFEFF/, "");
  for (let pass = 0; pass < 32; pass++) {
    const next = text.replace(META, (tag) => {
      const eq = metaEquiv(tag);
      return eq === null || KEPT_META.has(eq) ? tag : "";
    });
    if (next === text) return { text, held: false };
    text = next;
  }
  return { text, held: true };
}

// A second look with a real parser (the viewer gives one): any meta left
// that is not allowed holds the page back.
export function parsedMetaLeft(
  doc: { querySelectorAll(s: string): ArrayLike<{ getAttribute(n: string): string | null }> },
  source: string,
): boolean {
  if (/<\/noembed/i.test(source)) return true;
  const metas = doc.querySelectorAll("meta[http-equiv]");
  for (let i = 0; i < metas.length; i++) {
    const eq = (metas[i]!.getAttribute("http-equiv") ?? "").trim().toLowerCase();
    if (!KEPT_META.has(eq)) return true;
  }
  return false;
}

export function pagePolicy(network: boolean): string {
  const net = network ? " https:" : "";
  return [
    "default-src 'none'",
    `script-src 'unsafe-inline'${net}`,
    `style-src 'unsafe-inline'${net}`,
    `img-src data: blob:${net}`,
    `font-src data:${net}`,
    `media-src data: blob:${net}`,
    `connect-src ${network ? "https:" : "'none'"}`,
    "form-action 'none'",
    "frame-src 'none'",
    "worker-src 'none'",
    "base-uri 'none'",
  ].join("; ");
}

// Removes the page's ways to open peer connections: the same script the
// shell runs in the application's own pages.
const WEBRTC_NAMES = [
  "RTCPeerConnection",
  "webkitRTCPeerConnection",
  "RTCDataChannel",
  "RTCIceTransport",
  "RTCSctpTransport",
  "RTCDtlsTransport",
  "RTCRtpSender",
  "RTCRtpReceiver",
  "RTCRtpTransceiver",
];
export const NO_WEBRTC =
  `<script>(()=>{for(const n of ${JSON.stringify(WEBRTC_NAMES)}){try{delete window[n]}catch(e){}` +
  "try{Object.defineProperty(window,n,{value:undefined,writable:false,enumerable:false,configurable:false})}catch(e){}}})();</script>";

export const ESCAPE_MESSAGE = "ux15-answer-page-escape";
export const DIAGRAM_MESSAGE = "ux15-answer-diagram-svg";

const GUARD =
  "<script>(()=>{" +
  // A link's target may also sit in xlink:href (SVG links).
  "document.addEventListener('click',e=>{const a=e.target&&e.target.closest&&e.target.closest('a[*|href],area[*|href]');" +
  "if(a&&!(a.getAttribute('href')??a.getAttributeNS('http://www.w3.org/1999/xlink','href')??'').startsWith('#'))e.preventDefault();},true);" +
  "document.addEventListener('submit',e=>e.preventDefault(),true);" +
  `document.addEventListener('keydown',e=>{if(e.key==='Escape'&&!e.metaKey&&!e.ctrlKey&&!e.altKey)parent.postMessage('${ESCAPE_MESSAGE}','*');},true);` +
  "})();</script>";

export function followsTheme(source: string): boolean {
  return /prefers-color-scheme|color-scheme|data-theme/i.test(source);
}

function head(theme: "light" | "dark", schemes: string, network: boolean): string {
  return (
    `<!doctype html><html data-theme="${theme}"><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${pagePolicy(network)}">` +
    NO_WEBRTC +
    `<meta name="referrer" content="no-referrer"><meta name="color-scheme" content="${schemes}">` +
    GUARD
  );
}

export function pageDocument(source: string, o: { theme: "light" | "dark"; network: boolean }): string {
  const follow = followsTheme(source);
  return head(follow ? o.theme : "light", follow ? "light dark" : "light", o.network) + source;
}

// Settings a diagram's own configuration may not change.
export const PROTECTED = [
  "secure",
  "securityLevel",
  "startOnLoad",
  "maxTextSize",
  "maxEdges",
  "suppressErrorRendering",
  "dompurifyConfig",
  "theme",
  "themeVariables",
  "themeCSS",
  "fontFamily",
  "altFontFamily",
  "fontSize",
  "darkMode",
  "deterministicIds",
  "deterministicIDSeed",
  "htmlLabels",
  "journey",
];

export interface DiagramLook {
  theme: "light" | "dark";
  font: string;
  // @font-face rules behind that font, for the frame.
  faces?: string;
  // The interface's palette, when it can be read.
  palette: { background: string; text: string; line: string; accent: string; surface: string } | null;
}

// JSON inside a script element: "<" escaped so no text can close it.
const scriptJson = (v: unknown) => JSON.stringify(v).replace(/</g, "\\u003c");

export function diagramConfig(look: DiagramLook): Record<string, unknown> {
  const p = look.palette;
  return {
    startOnLoad: false,
    securityLevel: "strict",
    deterministicIds: true,
    suppressErrorRendering: true,
    htmlLabels: false,
    flowchart: { htmlLabels: false },
    darkMode: look.theme === "dark",
    fontFamily: look.font,
    theme: p ? "base" : look.theme === "dark" ? "dark" : "default",
    ...(p
      ? {
          themeVariables: {
            darkMode: look.theme === "dark",
            background: p.background,
            primaryColor: p.surface,
            primaryTextColor: p.text,
            primaryBorderColor: p.accent,
            lineColor: p.line,
            secondaryColor: p.background,
            tertiaryColor: p.background,
            textColor: p.text,
            fontFamily: look.font,
          },
        }
      : {}),
    secure: PROTECTED,
  };
}

export function diagramDocument(library: string, source: string, title: string, look: DiagramLook): string {
  const p = look.palette;
  const style =
    (look.faces ?? "").replace(/</g, "\\3c ") +
    `body{margin:0;padding:16px;background:${p?.background ?? (look.theme === "dark" ? "#1e1e1e" : "#fff")};color:${p?.text ?? (look.theme === "dark" ? "#eee" : "#222")};font-family:${look.font}}` +
    "#hint{font-size:12px;opacity:.7;margin:0 0 8px}#hint[hidden]{display:none}#out{overflow-x:auto}#err{font-size:13px}";
  const draw =
    `(async()=>{const src=${scriptJson(source)};const out=document.getElementById('out');` +
    `try{mermaid.initialize(${scriptJson(diagramConfig(look))});` +
    "const r=await mermaid.render('answer-diagram',src);out.innerHTML=r.svg;" +
    "const svg=out.querySelector('svg');document.getElementById('hint').hidden=!(svg&&svg.getBoundingClientRect().width>document.documentElement.clientWidth);" +
    `parent.postMessage({type:'${DIAGRAM_MESSAGE}',svg:r.svg},'*');}` +
    "catch(e){const m=String((e&&e.message)||e).split('\\n')[0].slice(0,200);" +
    "const p=document.createElement('p');p.id='err';p.textContent='This diagram could not be drawn. '+m;out.replaceChildren(p);" +
    `parent.postMessage({type:'${DIAGRAM_MESSAGE}',svg:''},'*');}})();`;
  return (
    head(look.theme, look.theme === "dark" ? "dark" : "light", false) +
    `<title>${title.replace(/[<>&"]/g, (c) => `&#${c.charCodeAt(0)};`)}</title><style>${style}</style>` +
    `<p id="hint" hidden>Wider than the view: scroll sideways to see all of it.</p><div id="out" role="img" aria-label="${title.replace(/[<>&"]/g, (c) => `&#${c.charCodeAt(0)};`)}"></div>` +
    `<script>${library}</script><script>${draw}</script>`
  );
}

// A drawn SVG the viewer keeps: at most 8 MiB, beginning with "<svg".
export function acceptedSvg(v: unknown): string | null {
  if (typeof v !== "string") return null;
  if (v === "") return "";
  return v.length <= 8 * 1024 * 1024 && /^<svg[\s>]/.test(v) ? v : null;
}

// A message shown with an error: a full stop unless it ends in one.
export function withError(message: string, err: unknown): string {
  const raw = err instanceof Error ? err.message : String(err);
  return `${/[.?!…]$/.test(message) ? message : `${message}.`} ${raw}`;
}
