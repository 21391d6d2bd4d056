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
