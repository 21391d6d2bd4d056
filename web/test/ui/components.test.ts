import { describe, expect, it } from "vitest";
import { attrs, countText, label, sentence, withoutOwnIds } from "../../src/core/escape";
import * as ui from "../../src/ui/components";
import * as n from "../../src/ui/notices";

// A value that would become markup (and break out of an attribute) if any
// component wrote it unescaped.
const EVIL = `"><img src=x onerror=alert(1)><b>bold</b>'&`;

function assertInert(html: string): void {
  expect(html).not.toMatch(/<img|<b>|onerror=alert\(1\)>/);
  expect(html).toContain("&lt;img");
}

describe("every component escapes outside values", () => {
  const cases: Array<[string, () => string]> = [
    ["button", () => ui.button({ label: EVIL, kbd: EVIL, title: EVIL, id: EVIL, data: { x: EVIL } })],
    ["button collapsed", () => ui.button({ label: EVIL, collapse: true, icon: "plus" }) + ui.button({ label: EVIL })],
    ["iconButton", () => ui.iconButton({ icon: "plus", label: EVIL, controls: EVIL }) + label(EVIL)],
    ["badge", () => ui.badge({ label: EVIL, tone: EVIL, title: EVIL })],
    ["dot", () => ui.dot({ state: EVIL, label: EVIL }) + label(EVIL)],
    ["row", () => ui.row({ title: EVIL, sub: EVIL, note: EVIL, kbd: EVIL, go: EVIL, id: EVIL, meta: 0 })],
    ["row with action", () => ui.row({ title: EVIL, act: { label: EVIL, icon: "plus" } })],
    ["list", () => ui.list({ rows: [ui.row({ title: EVIL })], label: EVIL })],
    ["sectionHeading", () => ui.sectionHeading({ label: EVIL, count: 3, collapsible: true })],
    ["card", () => ui.card({ title: EVIL, body: label(EVIL) })],
    ["settingRow", () => ui.settingRow({ title: EVIL, sub: EVIL })],
    ["settingsCard", () => ui.settingsCard({ title: EVIL, note: EVIL, rows: [ui.settingRow({ title: EVIL })] })],
    ["settingValue", () => ui.settingValue({ text: EVIL, dot: "done" })],
    ["select", () => ui.select({ id: EVIL, label: EVIL, value: EVIL, options: [{ value: EVIL, label: EVIL }] })],
    ["segmented", () => ui.segmented({ id: "s", label: EVIL, active: EVIL, items: [{ id: EVIL, label: EVIL, title: EVIL }], fit: true })],
    ["switch", () => ui.switchControl({ checked: true, label: EVIL }) + label(EVIL)],
    ["tabs", () => ui.tabs({ items: [{ id: EVIL, label: EVIL, title: EVIL, dirty: true }], active: EVIL, closable: true, label: EVIL })],
    ["input", () => ui.input({ id: EVIL, value: EVIL, placeholder: EVIL, short: EVIL, suggest: [EVIL], prefix: label(EVIL) })],
    ["textarea", () => ui.input({ value: EVIL, multiline: true })],
    ["searchField", () => ui.searchField({ value: EVIL, placeholder: EVIL, label: EVIL, kbd: EVIL })],
    ["pageHeader", () => ui.pageHeader({ title: EVIL, crumb: { label: EVIL }, back: true, facts: [{ text: EVIL, title: EVIL }] })],
    ["codeBlock", () => ui.codeBlock({ text: EVIL, lang: EVIL, copy: EVIL, scroll: true, label: EVIL })],
    ["codeBlock json", () => ui.codeBlock({ text: `{"${EVIL}": "${EVIL}", "k": [${EVIL}]}`, lang: "json" })],
    ["details", () => ui.details({ summary: EVIL, text: EVIL })],
    ["progress", () => ui.progress({ value: 5, id: EVIL, label: EVIL }) + label(EVIL)],
    ["slot", () => ui.slot({ id: EVIL }) + label(EVIL)],
    ["notice", () => n.notice({ title: EVIL, body: EVIL, tone: "stop" })],
    ["callout", () => n.callout({ tone: "error", title: EVIL, reason: EVIL, meta: EVIL, body: `${EVIL}\n\n${EVIL}` })],
    ["loadingLine", () => n.loadingLine(EVIL)],
    ["emptyLine", () => n.emptyLine(EVIL)],
    ["errorLine", () => n.errorLine(EVIL, new Error(EVIL), EVIL)],
    ["detailsOf", () => n.detailsOf(EVIL)],
    ["emptyState", () => n.emptyState({ title: EVIL, body: EVIL })],
  ];
  it.each(cases)("%s", (_name, make) => assertInert(make()));
});

describe("building rules", () => {
  it("writes attributes by their values", () => {
    expect(attrs({ a: false, b: true, c: null, d: undefined, e: 'x"y', f: 0 })).toBe(' b e="x&quot;y" f="0"');
  });
  it.each([
    [150, "99+"],
    [99, "99"],
    [-3, "0"],
    [Number.NaN, "0"],
    [2.7, "2"],
  ])("count %s shows %s", (v, want) => expect(countText(v)).toBe(want));
  it("gives a heading count above 99 its full number as tooltip", () => {
    const h = ui.sectionHeading({ label: "Sessions", count: 150 });
    expect(h).toContain(">99+<");
    expect(h).toContain('title="150"');
  });
  it("wraps arrows and technical symbols in the symbol face", () => {
    expect(label("Press ⌘K → go")).toBe('Press <span class="ui-sym">⌘</span>K <span class="ui-sym">→</span> go');
  });
  it("marks quoted names and technical tokens in sentences", () => {
    const s = sentence('Open "my project" with --force in src/app now');
    expect(s).toContain('<span class="ui-name">&quot;my project&quot;</span>');
    expect(s).toContain('<span class="ui-name">--force</span>');
    expect(s).toContain('<span class="ui-name">src/app</span>');
  });
  const tok = (kind: string, text: string) => `<span class="tok-${kind}">${text.replace(/"/g, "&quot;")}</span>`;
  it.each([
    ['{"a": "b"}', `{${tok("key", '"a"')}: ${tok("str", '"b"')}}`],
    [
      '{"n": -1.5e3, "t": true, "z": null}',
      `{${tok("key", '"n"')}: ${tok("num", "-1.5e3")}, ${tok("key", '"t"')}: ${tok("lit", "true")}, ${tok("key", '"z"')}: ${tok("lit", "null")}}`,
    ],
    ['{"q": "say \\"hi\\": 1"}', `{${tok("key", '"q"')}: ${tok("str", '"say \\"hi\\": 1"')}}`],
    ['{"v2": x2}', `{${tok("key", '"v2"')}: x2}`],
  ])("colours the JSON %s by its tokens", (text, want) => {
    expect(ui.codeBlock({ text, lang: "json" })).toContain(`<code>${want}</code>`);
    expect(ui.codeBlock({ text })).toContain(`<code>${text.replace(/"/g, "&quot;")}</code>`);
  });

  it("gives components their words and roles", () => {
    expect(ui.searchField({})).toContain('placeholder="Search"');
    expect(ui.searchField({})).toContain('aria-label="Clear"');
    expect(ui.tabs({ items: [{ id: "a", label: "A", dirty: true }], active: "a", closable: true })).toContain(
      'aria-label="Close A (unsaved changes)"',
    );
    expect(ui.row({ title: "Fix", act: { label: "Stop", icon: "close" } })).toContain('aria-label="Stop: Fix"');
    expect(
      ui.select({
        id: "s",
        label: "Agent",
        value: "b",
        options: [
          { value: "a", label: "A" },
          { value: "b", label: "B" },
        ],
      }),
    ).toContain('aria-label="Agent: B"');
    const seg = ui.segmented({
      label: "Theme",
      active: "b",
      items: [
        { id: "a", label: "A" },
        { id: "b", label: "B" },
      ],
    });
    expect(seg.match(/tabindex="0"/g)).toHaveLength(1);
    expect(seg).toMatch(/aria-checked="true" tabindex="0" data-id="b"/);
    expect(ui.progress({ value: 140, max: 100 })).toContain('aria-valuenow="100"');
    expect(ui.progress({ value: 1, tone: "stop" })).toContain('class="ui-progress is-stop"');
  });
  it.each([
    ["the sentence itself, but for its full stop", "The host is asleep", false],
    ["more than the sentence", "failed: /x/y", true],
    // The raw text counts as it came: its white space is part of it.
    ["the sentence with a line break after it", "The host is down\n", true],
    ["white space alone", "  ", true],
  ])("an error line with a raw text that is %s shows Details: %s", (_name, raw, shown) => {
    expect(n.errorLine("Could not open the file", raw).includes("Details")).toBe(shown);
  });
  it("shows the lead alone for an answer that gives no reason", () => {
    const line = n.errorLine("Knowledge unknown: Ondrel did not answer.", null, "kn-retry");
    expect(line).not.toContain("Details");
    expect(line).not.toContain("empty-state-why");
    expect(line).toContain("Knowledge unknown: Ondrel did not answer.");
  });
  it("keeps the raw text's white space in Details", () => {
    expect(n.detailsOf("failed:\n  /x/y\n")).toContain("failed:\n  /x/y\n</code>");
  });
  it("titles a callout by its tone", () => {
    expect(n.callout({ tone: "approval" })).toContain("Needs you");
  });
});

describe("drawings compared without their fresh ids", () => {
  it("are equal when they show the same, and only then", () => {
    const drawn = (title: string) =>
      withoutOwnIds(ui.card({ title, body: ui.segmented({ label: "Theme", active: "a", fit: true, items: [{ id: "a", label: "A" }] }) }));
    expect(drawn("Window")).toBe(drawn("Window"));
    expect(drawn("Window")).not.toBe(drawn("Terminal"));
    // An id the library did not make keeps its number.
    expect(withoutOwnIds('<p id="run-u7"></p>')).toBe('<p id="run-u7"></p>');
  });
});

describe("agoText", () => {
  const now = 10_000_000;
  it.each([
    [now - 5_000, "just now"],
    [now - 59_000, "just now"],
    [now - 120_000, "2m ago"],
    [now - 3 * 3_600_000, "3h ago"],
  ])("%d reads %s", (at, text) => expect(ui.agoText(at, now)).toBe(text));
});

describe("Try again", () => {
  it("runs its work once however often it is clicked, and only for its key", async () => {
    let click: (ev: { target: unknown }) => void = () => undefined;
    const container = { addEventListener: (_: string, h: typeof click) => (click = h), contains: () => true };
    const button = (retry: string) => {
      const b = { disabled: false, dataset: { retry }, closest: () => b };
      return b;
    };
    let runs = 0;
    n.onRetry(container as unknown as HTMLElement, "kn-retry", () => runs++);
    const mine = button("kn-retry");
    click({ target: mine });
    click({ target: mine });
    click({ target: button("other") });
    expect(mine.disabled).toBe(true);
    await new Promise((done) => setTimeout(done, 0));
    expect([runs, mine.disabled]).toEqual([1, false]);
  });
});
