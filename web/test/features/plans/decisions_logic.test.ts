import { describe, expect, it } from "vitest";
import {
  draftProblem,
  draftText,
  idFromTitle,
  parseToml,
  readRecord,
  readTeam,
  rulesModel,
  savedMessage,
  validDraftId,
} from "../../../src/features/plans/decisions_logic";

describe("draft ids", () => {
  it.each([
    ["dec-a", true],
    ["dec-api-2", true],
    ["dec-", false],
    ["dec-Api", false],
    ["dec-a--b", false],
    ["dec-a-", false],
    ["dec-a_b", false],
    ["dec-é", false],
    ["dec-" + "a".repeat(76), true],
    ["dec-" + "a".repeat(77), false],
  ])("%s", (id, ok) => expect(validDraftId(id)).toBe(ok));

  it.each([
    ["Keep the generated files out", "dec-keep-the-generated-files-out"],
    ["  Décor: «logs» / v1.2!  ", "dec-decor-logs-v1-2"],
    ["!!!", "dec-rule"],
    ["word ".repeat(30).trim(), "dec-" + Array(15).fill("word").join("-")],
  ])("from the title %j", (title, id) => {
    expect(idFromTitle(title)).toBe(id);
    expect(validDraftId(idFromTitle(title))).toBe(true);
  });
});

describe("a draft's text", () => {
  const fields = {
    id: "dec-no-prod-deploys",
    title: 'Deploys need "my" go',
    statement: "Never deploy to production\nwithout asking.\tReally.",
    rationale: "",
    source: { kind: "owner-answer", ref: "needs-you:ny-1" },
  };

  it("reads back through the record reader, id line first", () => {
    const text = draftText(fields, "2026-12-28");
    expect(text.split("\n")[0]).toBe('id = "dec-no-prod-deploys"');
    const rec = readRecord("dec-no-prod-deploys.toml", text, true);
    expect(rec).toMatchObject({
      id: fields.id,
      title: fields.title,
      statement: fields.statement,
      status: "proposed",
      source: "owner-answer · needs-you:ny-1",
      file: "drafts/dec-no-prod-deploys.toml",
      problems: [],
    });
    expect(text).not.toContain("rationale");
  });

  it("says what is missing before the core is asked", () => {
    expect(draftProblem({ ...fields, id: "dec-" })).toBe("The id must start with dec- and use lowercase words joined by hyphens.");
    expect(draftProblem({ ...fields, title: "  " })).toBe("The rule needs a title.");
    expect(draftProblem({ ...fields, statement: "" })).toBe("The rule needs a statement: what agents must do.");
    expect(draftProblem(fields)).toBeNull();
  });
});

describe("reading records", () => {
  it("takes the subset of TOML records are written in", () => {
    const { values, problems } = parseToml(
      [
        "# a comment",
        "id = 'dec-x'",
        'title = "A \\u00e9 title" # trailing',
        'statement = """',
        "Two",
        'lines"""',
        "weight = 3",
        "[source]",
        'kind = "review"',
      ].join("\r\n"),
    );
    expect(problems).toEqual([]);
    expect(Object.fromEntries(values)).toEqual({
      id: "dec-x",
      title: "A é title",
      statement: "Two\nlines",
      weight: "3",
      "source.kind": "review",
    });
  });

  it.each([
    ['title = "open', ["line 1: the value of title cannot be read"]],
    ["statement = '''never closed", ["line 1: a text is not closed"]],
    ["just words", ["line 1 cannot be read"]],
    ['a = "1"\na = "2"', ["line 2: a is set twice"]],
    ['a = "x" y', ["line 1: the value of a cannot be read"]],
  ])("reports %j", (text, problems) => expect(parseToml(text).problems).toEqual(problems));

  it("names a record's problems and defaults its status", () => {
    const rec = readRecord("dec-a.toml", 'id = "dec-b"\n', false);
    expect(rec.problems).toEqual(["its id dec-b is not its file name", "it has no title", "it has no statement"]);
    expect(rec.status).toBe("active");
    expect(readRecord("dec-c.toml", "", false).problems[0]).toBe("it names no id");
  });
});

describe("the view's model", () => {
  it.each([
    [null, { kind: "here-only" }],
    [{ offered: false }, { kind: "not-offered" }],
    [
      { offered: true, ok: false, reason: "Ondrel answered 404 without a list." },
      { kind: "failed", reason: "Ondrel answered 404 without a list." },
    ],
    [
      { offered: true, ok: true, doc: { contract: "local-read/1" } },
      { kind: "failed", reason: "Ondrel's answer holds no list of decisions." },
    ],
    [
      {
        offered: true,
        ok: true,
        doc: {
          items: [
            { id: "dec-a", title: "A", statement: "S", status: " Active " },
            { id: "dec-a", title: "again" },
            { id: "x" },
            { id: "dec-b", status: "superseded" },
          ],
        },
      },
      {
        kind: "listed",
        rules: [
          { id: "dec-a", title: "A", statement: "S", status: "active" },
          { id: "dec-b", title: "", statement: "", status: "superseded" },
        ],
      },
    ],
  ])("team list %j", (cloud, want) => expect(readTeam(cloud)).toEqual(want));

  it("splits records and drafts and keeps what was skipped", () => {
    const m = rulesModel({
      repo: {
        ok: true,
        files: [
          { name: "dec-a.toml", text: 'id = "dec-a"\ntitle = "A"\nstatement = "S"\n' },
          { name: "dec-b.toml", text: 'id = "dec-b"\ntitle = "B"\nstatement = "T"\n', draft: true },
        ],
        skipped: ["dec-big.toml", "drafts/dec-link.toml"],
      },
      cloud: null,
      review: { text: '{"suggestions":[{"title":"Pin versions","statement":"Lock files stay"}]}' },
      shared: true,
    });
    expect(m.records.map((r) => r.id)).toEqual(["dec-a"]);
    expect(m.drafts.map((r) => r.file)).toEqual(["drafts/dec-b.toml"]);
    expect(m.skipped).toEqual(["dec-big.toml", "drafts/dec-link.toml"]);
    expect(m.suggestions).toEqual([{ title: "Pin versions", text: "Lock files stay" }]);
    expect(m.repoError).toBeNull();
    expect(rulesModel({ repo: { ok: false, reason: "folder not found" }, review: { text: "{" } })).toMatchObject({
      repoError: "folder not found",
      records: [],
      suggestionsBroken: true,
    });
  });

  it("words the saved draft by whether the team can recognise the folder", () => {
    expect(savedMessage(".ondrel/decisions/drafts/dec-a.toml", true)).toBe(
      "Draft saved in .ondrel/decisions/drafts/dec-a.toml. It reaches your team once it is in the repository.",
    );
    expect(savedMessage(".ondrel/decisions/drafts/dec-a.toml", false)).toBe(
      "Draft saved in .ondrel/decisions/drafts/dec-a.toml. It stays on this computer.",
    );
  });
});
