// Drawing an area again without replacing what did not change. A view that
// redraws whenever a read lands would otherwise swap the button under a
// pressed mouse for an equal new one, and the browser then gives that press
// no click at all.

// Sets `el`'s children to `html`'s: a child drawn the same as before (found
// by its id, else at its place) stays the very element it was.
export function redrawChildren(el: Element, html: string): void {
  const fresh = document.createElement("template");
  fresh.innerHTML = html;
  // Loose text has no place to be kept by: the whole area is drawn anew.
  if (fresh.content.childNodes.length !== fresh.content.children.length) {
    el.innerHTML = html;
    return;
  }
  for (const n of [...el.childNodes]) if (n.nodeType !== Node.ELEMENT_NODE) n.remove();
  const old = [...el.children];
  const next = [...fresh.content.children].map((n, i) => {
    const was = n.id ? old.find((o) => o.id === n.id) : old[i];
    return was && was.outerHTML === n.outerHTML ? was : n;
  });
  next.forEach((n, i) => {
    if (el.children[i] !== n) el.insertBefore(n, el.children[i] ?? null);
  });
  while (el.children.length > next.length) el.lastElementChild!.remove();
}

// Sets `el`'s content to `html`'s, keeping what is drawn the same at every
// depth: an element of the same tag stays the very element it was and takes
// the new attributes and children, text changes in place, anything else is
// new. An element is found among the old siblings by its id, else by an id
// drawn inside it (a box around a button whose sibling came or went), else
// at its place. Form controls show the value the markup gives, as freshly
// drawn ones would.
export function redrawDeep(el: Element, html: string): void {
  const fresh = document.createElement("template");
  fresh.innerHTML = html;
  syncChildren(el, fresh.content);
}

function syncChildren(el: Node, from: Node): void {
  const old = [...el.childNodes];
  const next = [...from.childNodes];
  const kept = new Map<Node, Node>();
  const taken = new Set<Node>();
  const take = (n: Node, o: Node | undefined) => {
    if (!o || taken.has(o)) return;
    kept.set(n, o);
    taken.add(o);
  };
  const inside = new Map<Element, Set<string>>();
  const idsIn = (e: Element) => {
    let ids = inside.get(e);
    if (!ids) inside.set(e, (ids = new Set([...e.querySelectorAll("[id]")].map((d) => d.id))));
    return ids;
  };
  const shares = (o: Element, n: Element) => !o.id && [...idsIn(o)].some((id) => idsIn(n).has(id));
  for (const n of next) {
    if (!isElement(n) || (!n.id && !idsIn(n).size)) continue;
    const match = (o: Node) => sameTag(o, n) && !taken.has(o) && (n.id ? o.id === n.id : shares(o, n));
    take(n, old.find(match));
  }
  next.forEach((n, i) => {
    const o = old[i];
    if (!o || kept.has(n)) return;
    if (isElement(n) ? !n.id && sameTag(o, n) && !o.id : o.nodeType === n.nodeType) take(n, o);
  });
  for (const [n, o] of kept) {
    if (isElement(n)) syncElement(o as Element, n);
    else if (o.nodeValue !== n.nodeValue) o.nodeValue = n.nodeValue;
  }
  // What goes is taken out first: the kept ones then mostly stand in their
  // order and only the new ones are put in between (a node moved is blurred).
  for (const o of old) if (!taken.has(o)) o.remove();
  next.forEach((n, i) => {
    const put = kept.get(n) ?? n;
    if (el.childNodes[i] !== put) el.insertBefore(put, el.childNodes[i] ?? null);
  });
}

function isElement(n: Node): n is Element {
  return n.nodeType === Node.ELEMENT_NODE;
}

function sameTag(o: Node, n: Element): o is Element {
  return isElement(o) && o.localName === n.localName && o.namespaceURI === n.namespaceURI;
}

function syncElement(was: Element, n: Element): void {
  for (const a of [...was.attributes]) if (!n.hasAttribute(a.name)) was.removeAttribute(a.name);
  for (const a of [...n.attributes]) if (was.getAttribute(a.name) !== a.value) was.setAttribute(a.name, a.value);
  syncChildren(was, n);
  syncValue(was, n);
}

// A control the person changed no longer follows its attributes: it is set
// to what the markup gives, and only when that differs (a field being typed
// in keeps its caret).
function syncValue(was: Element, n: Element): void {
  if (was.localName === "input") {
    const input = was as HTMLInputElement;
    if (input.type === "checkbox" || input.type === "radio") input.checked = n.hasAttribute("checked");
    else if (input.type !== "file" && input.value !== (n.getAttribute("value") ?? "")) input.value = n.getAttribute("value") ?? "";
  } else if (was.localName === "textarea") {
    // Its text nodes are the markup's by now (they may have moved over from `n`).
    const area = was as HTMLTextAreaElement;
    if (area.value !== area.defaultValue) area.value = area.defaultValue;
  } else if (was.localName === "select") {
    // The options are synced by now: the last one marked selected, else the first.
    const select = was as HTMLSelectElement;
    if (select.multiple) for (const o of select.options) o.selected = o.hasAttribute("selected");
    else {
      let at = 0;
      [...select.options].forEach((o, i) => o.hasAttribute("selected") && (at = i));
      if (select.selectedIndex !== at) select.selectedIndex = at;
    }
  }
}
