// A drawn diagram cleaned before it is saved: only SVG, no scripts, frames,
// animations or outside references, so the file is safe to open anywhere.
// Needs the browser's XML parser; null when the drawing cannot be cleaned.
const SVG_NS = "http://www.w3.org/2000/svg";
const DROP = new Set([
  "script",
  "iframe",
  "object",
  "embed",
  "frame",
  "frameset",
  "base",
  "link",
  "meta",
  "foreignobject",
  "animate",
  "set",
  "animatemotion",
  "animatetransform",
  "discard",
  "handler",
  "listener",
]);
const LINKS = new Set(["href", "src", "action", "formaction"]);
const ANIMATED = new Set(["to", "values", "from", "by"]);
const SCHEME = /^\s*[a-z][a-z0-9+.-]*:/i;

// A CSS text that loads anything from outside the document.
function loadsOutside(css: string): boolean {
  if (/image-set\(|(?<![\w-])src\(/i.test(css)) return true;
  for (const m of css.matchAll(/url\(\s*(['"]?)([^'")]*)\1\s*\)/gi)) if (!m[2]!.trim().startsWith("#")) return true;
  return /url\(/i.test(css.replace(/url\(\s*(['"]?)\s*#[^'")]*\1\s*\)/gi, ""));
}

function badAttribute(name: string, value: string): boolean {
  const n = name.toLowerCase();
  if (n.startsWith("on") || n === "base") return true;
  if (LINKS.has(n) && !value.trim().startsWith("#")) return true;
  if (ANIMATED.has(n) && value.split(";").some((p) => SCHEME.test(p))) return true;
  return loadsOutside(value);
}

function cleanStyle(css: string): string {
  return css.replace(/@font-face\s*\{[^}]*\}/gi, "").replace(/@import\s+[^;]*;?/gi, "");
}

function pass(root: Element, fix: boolean): boolean {
  let found = false;
  for (const el of [...root.querySelectorAll("*")]) {
    if (!el.isConnected && fix) continue;
    if (el.namespaceURI !== SVG_NS || DROP.has(el.localName.toLowerCase())) {
      found = true;
      if (fix) el.remove();
      continue;
    }
    if (el.localName.toLowerCase() === "style") {
      const css = el.textContent ?? "";
      const cleaned = cleanStyle(css);
      if (cleaned !== css) {
        found = true;
        if (fix) el.textContent = cleaned;
      }
      if (loadsOutside(fix ? cleaned : css)) {
        found = true;
        if (fix) el.remove();
        continue;
      }
    }
  }
  for (const el of [root, ...root.querySelectorAll("*")]) {
    for (const a of [...el.attributes]) {
      if (!badAttribute(a.localName, a.value)) continue;
      found = true;
      if (fix) el.removeAttributeNode(a);
    }
  }
  return found;
}

export function cleanSvg(text: string): string | null {
  const t = text.replace(/^\uFEFF/, "").trim();
  if (!/^(?:<\?xml[^>]*\?>\s*)?<svg[\s>][\s\S]*(?:<\/svg>|\/>)$/.test(t)) return null;
  const doc = new DOMParser().parseFromString(t, "image/svg+xml");
  if (doc.getElementsByTagName("parsererror").length) return null;
  const root = doc.documentElement;
  if (root.namespaceURI !== SVG_NS || root.localName !== "svg") return null;
  for (const n of [...doc.childNodes]) if (n !== root && !(n.nodeType === Node.TEXT_NODE && !n.textContent?.trim())) return null;
  pass(root, true);
  if (pass(root, false)) return null;
  return new XMLSerializer().serializeToString(root);
}
