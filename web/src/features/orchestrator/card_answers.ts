// Answers an agent gives to a session's waiting question card: read against
// the card's questions (an option's label or number, or one own text per
// question), worded for the person's consent, and turned into the texts the
// card takes.

export interface CardQuestion {
  question: string;
  header?: string;
  multiSelect?: boolean;
  options: Array<{ label: string; description?: string }>;
}

// One question's answer: the picked options (indexes, each once) and at most
// one own text.
export interface CardAnswer {
  picks: number[];
  other: string | null;
}

// The questions of a card as an agent's event or a transcript gives them.
export function cardQuestionsOf(raw: unknown): CardQuestion[] {
  if (!Array.isArray(raw)) return [];
  const out: CardQuestion[] = [];
  for (const q of raw) {
    if (!q || typeof q !== "object" || typeof (q as { question?: unknown }).question !== "string") continue;
    const o = q as { question: string; header?: unknown; multiSelect?: unknown; options?: unknown };
    // Descriptions are kept: auto-take reads them for risky words.
    const options = (Array.isArray(o.options) ? o.options : [])
      .map((x): { label: string; description?: string } => {
        if (typeof x === "string") return { label: x };
        const opt = (x && typeof x === "object" ? x : {}) as { label?: unknown; description?: unknown };
        const label = typeof opt.label === "string" ? opt.label : "";
        return typeof opt.description === "string" && opt.description ? { label, description: opt.description } : { label };
      })
      .filter((x) => x.label);
    out.push({
      question: o.question,
      ...(typeof o.header === "string" && o.header ? { header: o.header } : {}),
      ...(o.multiSelect === true ? { multiSelect: true } : {}),
      options,
    });
  }
  return out;
}

const nameOf = (q: CardQuestion) => `“${q.header?.trim() || q.question}”`;

// The answer's text form: the picked labels joined by ", ", then the own text.
export function answerText(q: CardQuestion, a: CardAnswer): string {
  const parts = a.picks.map((i) => q.options[i]?.label ?? "");
  if (a.other !== null) parts.push(a.other);
  return parts.join(", ");
}

// The questions as a refusal lists them.
export function questionsList(qs: CardQuestion[]): string {
  return qs
    .map((q, i) => `${i + 1}. ${q.question}${q.multiSelect ? " (several answers)" : ""} [${q.options.map((o) => o.label).join(" / ")}]`)
    .join(" ");
}

function readOne(q: CardQuestion, entry: unknown): CardAnswer | string {
  const values = Array.isArray(entry) ? entry : [entry];
  if (!q.multiSelect && values.length > 1) return `${nameOf(q)} takes one answer`;
  const out: CardAnswer = { picks: [], other: null };
  for (const v of values) {
    if (typeof v !== "string" && typeof v !== "number") return `${nameOf(q)}: an answer is a text or an option number`;
    const text = String(v).trim();
    if (!text) continue;
    let pick = q.options.findIndex((o) => o.label.trim().toLowerCase() === text.toLowerCase());
    if (pick < 0 && /^\d{1,2}$/.test(text) && Number(text) >= 1 && Number(text) <= q.options.length) pick = Number(text) - 1;
    if (pick >= 0) {
      if (!out.picks.includes(pick)) out.picks.push(pick);
    } else if (out.other !== null) {
      return `${nameOf(q)} takes one own answer`;
    } else out.other = text;
  }
  const given = out.picks.length + (out.other !== null ? 1 : 0);
  if (given === 0 || (!q.multiSelect && given !== 1)) return given === 0 ? `${nameOf(q)} has no answer` : `${nameOf(q)} takes one answer`;
  return out;
}

// The answers of `text` and `answers` for the card, or the refusal sentence.
export function readCardAnswers(name: string, qs: CardQuestion[], text: string, answers: unknown): CardAnswer[] | string {
  let list: unknown = answers;
  if (list === undefined || list === null) {
    if (qs.length === 1) list = [text];
    else if (text.trim().startsWith("[")) {
      try {
        list = JSON.parse(text.trim());
      } catch {
        list = undefined;
      }
    }
  }
  let failure: string | null = null;
  const read: CardAnswer[] = [];
  if (list === undefined || list === null)
    failure = `it waits for answers to ${qs.length} questions: pass answers, one entry per question in order`;
  else if (!Array.isArray(list)) failure = "answers is a list, one entry per question";
  else if (list.length !== qs.length) failure = `${qs.length} questions, ${list.length} answers`;
  else
    for (let i = 0; i < qs.length && !failure; i++) {
      const a = readOne(qs[i]!, list[i]);
      if (typeof a === "string") failure = a;
      else read.push(a);
    }
  if (failure === null) return read;
  const lead = failure.startsWith("it waits") ? `${name} ${failure}` : `${name} cannot take these answers: ${failure}`;
  return `${lead}. Its questions: ${questionsList(qs)}`;
}

// What the consent dialog shows: its title, its sentence, and per question
// its number (only when there are several), its header, the question and
// the answer's text form.
export interface ConsentWords {
  title: string;
  text: string;
  items: Array<{ number: number | null; header: string | null; question: string; answer: string }>;
}

export function consentWords(sender: string, name: string, qs: CardQuestion[], read: CardAnswer[]): ConsentWords {
  const which = qs.length === 1 ? "the question" : `the ${qs.length} questions`;
  return {
    title: `Answer for you in “${name}”?`,
    text: `${sender} wants to answer ${which} that ${name} asked you. Nothing is sent unless you accept.`,
    items: qs.map((q, i) => ({
      number: qs.length > 1 ? i + 1 : null,
      header: q.header?.trim() || null,
      question: q.question,
      answer: answerText(q, read[i]!),
    })),
  };
}
