// Drawing an area again keeps the elements drawn the same, at any depth.
// The page's tests run without a browser: a small tree of nodes stands in
// for the document, with a reader of the simple markup the cases use.
import { describe, expect, it, vi } from "vitest";

class FakeNode {
  parentNode: FakeNode | null = null;
  childNodes: FakeNode[] = [];
  constructor(
    readonly nodeType: number,
    public nodeValue: string | null = null,
  ) {}
  get textContent(): string {
    return this.nodeType === 3 ? this.nodeValue! : this.childNodes.map((c) => c.textContent).join("");
  }
  insertBefore(n: FakeNode, ref: FakeNode | null): FakeNode {
    n.remove();
    this.childNodes.splice(ref ? this.childNodes.indexOf(ref) : this.childNodes.length, 0, n);
    n.parentNode = this;
    return n;
  }
  remove(): void {
    if (this.parentNode) this.parentNode.childNodes.splice(this.parentNode.childNodes.indexOf(this), 1);
    this.parentNode = null;
  }
  descendants(): FakeElement[] {
    return this.childNodes.flatMap((c) => (c instanceof FakeElement ? [c, ...c.descendants()] : []));
  }
  // The one selector the redraw asks for.
  querySelectorAll(sel: string): FakeElement[] {
    expect(sel).toBe("[id]");
    return this.descendants().filter((e) => e.id);
  }
}

class FakeElement extends FakeNode {
  readonly namespaceURI = "http://www.w3.org/1999/xhtml";
  attributes: Array<{ name: string; value: string }> = [];
  content = new FakeNode(11);
  // The value once typed or set; until then it follows the markup.
  typed: string | null = null;
  sets = 0;
  constructor(readonly localName: string) {
    super(1);
  }
  get id(): string {
    return this.getAttribute("id") ?? "";
  }
  get type(): string {
    return this.getAttribute("type") ?? "text";
  }
  get defaultValue(): string {
    return this.textContent;
  }
  get value(): string {
    return this.typed ?? (this.localName === "textarea" ? this.textContent : (this.getAttribute("value") ?? ""));
  }
  set value(v: string) {
    this.typed = v;
    this.sets++;
  }
  getAttribute(name: string): string | null {
    return this.attributes.find((a) => a.name === name)?.value ?? null;
  }
  hasAttribute(name: string): boolean {
    return this.getAttribute(name) !== null;
  }
  setAttribute(name: string, value: string): void {
    const a = this.attributes.find((x) => x.name === name);
    if (a) a.value = value;
    else this.attributes.push({ name, value });
  }
  removeAttribute(name: string): void {
    this.attributes = this.attributes.filter((a) => a.name !== name);
  }
  set innerHTML(html: string) {
    const into = this.localName === "template" ? this.content : this;
    into.childNodes = [];
    let at: FakeNode = into;
    for (const m of html.matchAll(/<(\/?)([a-z0-9]+)([^>]*)>|([^<]+)/g)) {
      if (m[4] !== undefined) at.insertBefore(new FakeNode(3, m[4]), null);
      else if (m[1]) at = at.parentNode!;
      else {
        const e = new FakeElement(m[2]!);
        for (const a of m[3]!.matchAll(/([a-z-]+)(?:="([^"]*)")?/g)) e.setAttribute(a[1]!, a[2] ?? "");
        at.insertBefore(e, null);
        if (e.localName !== "input") at = e;
      }
    }
  }
  get outerHTML(): string {
    const attrs = this.attributes.map((a) => ` ${a.name}="${a.value}"`).join("");
    const inner = this.childNodes.map((c) => (c instanceof FakeElement ? c.outerHTML : c.nodeValue)).join("");
    return `<${this.localName}${attrs}>${inner}</${this.localName}>`;
  }
  find(sel: string): FakeElement {
    return this.descendants().find((e) => e.id === sel || e.localName === sel)!;
  }
}

vi.stubGlobal("Node", { ELEMENT_NODE: 1, TEXT_NODE: 3 });
vi.stubGlobal("document", { createElement: (tag: string) => new FakeElement(tag) });
const { redrawDeep } = await import("../../src/ui/redraw");

function area(html: string): FakeElement {
  const el = new FakeElement("section");
  redrawDeep(el as unknown as Element, html);
  return el;
}

describe("an area drawn again", () => {
  // What is drawn first and then, the element looked at (by id or tag), and
  // whether that very element is still there.
  const cases: Array<[string, string, string, string, boolean]> = [
    [
      "a button stays while a sibling's text changes",
      `<div><p>3 new</p><button id="go">Advanced</button></div>`,
      `<div><p>4 new</p><button id="go">Advanced</button></div>`,
      "go",
      true,
    ],
    [
      "a button without an id stays at its place",
      `<ul><li><button>All</button></li></ul><p>3 new</p>`,
      `<ul><li><button>All</button></li></ul><p>4 new</p>`,
      "button",
      true,
    ],
    [
      "a button stays when its box's earlier sibling comes",
      `<div class="tools"></div><div class="adv"><button id="go">Advanced</button></div>`,
      `<div class="tools"></div><div class="empty">None</div><div class="adv"><button id="go">Advanced</button></div>`,
      "go",
      true,
    ],
    [
      "a button stays when its box's earlier sibling goes",
      `<p>Loading</p><div><button id="go">Advanced</button></div>`,
      `<div><button id="go">Advanced</button></div>`,
      "go",
      true,
    ],
    [
      "an element whose attributes change stays",
      `<button id="row" class="bus-row" aria-expanded="false" disabled>Files</button>`,
      `<button id="row" class="bus-row is-active" aria-expanded="true">Files</button>`,
      "row",
      true,
    ],
    ["an element drawn with another tag is new", `<p id="body">Loading</p>`, `<ul id="body"><li>a.ts</li></ul>`, "body", false],
    ["an element with another id is new", `<div><p id="one">Loading</p></div>`, `<div><p id="two">Loading</p></div>`, "p", false],
  ];
  it.each(cases)("%s", (_name, before, after, look, stays) => {
    const el = area(before);
    const was = el.find(look);
    redrawDeep(el as unknown as Element, after);
    // What shows is what the markup says, whatever was kept.
    expect(el.childNodes.map((c) => (c instanceof FakeElement ? c.outerHTML : c.nodeValue)).join("")).toBe(after);
    expect(el.find(look) === was).toBe(stays);
  });

  it("shows a form control's value as the new markup gives it", () => {
    const el = area(`<input id="q" value="bug"><textarea id="t"></textarea>`);
    const [input, text] = [el.find("q"), el.find("t")];
    input.value = "bugs";
    text.value = "draft";
    // Drawn with what was typed: the fields are not set again (the caret stays).
    redrawDeep(el as unknown as Element, `<input id="q" value="bugs"><textarea id="t">draft</textarea>`);
    expect(el.find("q") === input && el.find("t") === text).toBe(true);
    expect([input.value, text.value, input.sets, text.sets]).toEqual(["bugs", "draft", 1, 1]);
    redrawDeep(el as unknown as Element, `<input id="q" value=""><textarea id="t">sent</textarea>`);
    expect([input.value, text.value]).toEqual(["", "sent"]);
  });
});
