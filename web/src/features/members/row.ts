// The members row of Settings › Account: the last members answer, one call
// at a time, refreshed when older than a minute, and its rows.
import { settingRow, settingValue, button } from "../../ui/components";
import { EMPTY_ANSWER, memberFacts, memberName, membersPage, membersSummary, readAnswer, roleLabel, type MembersAnswer } from "./logic";

const FRESH_MS = 60_000;

export interface MembersDeps {
  list: () => Promise<unknown>;
  now: () => number;
  epoch: () => number;
  changed: () => void;
}

export class MembersRow {
  answer: MembersAnswer | null = null;
  private at = 0;
  private text = "";
  private running = false;

  constructor(private deps: MembersDeps) {}

  // Asks the core unless a fresh answer is held (or force); an answer that
  // arrives after the account changed is dropped.
  async refresh(force = false): Promise<void> {
    if (this.running) return;
    if (!force && this.answer && this.deps.now() - this.at < FRESH_MS) return;
    this.running = true;
    const epoch = this.deps.epoch();
    let next: MembersAnswer;
    try {
      next = readAnswer(await this.deps.list());
    } catch {
      next = this.answer ?? EMPTY_ANSWER;
    } finally {
      this.running = false;
    }
    if (epoch !== this.deps.epoch()) return;
    this.answer = next;
    this.at = this.deps.now();
    const text = JSON.stringify(next);
    if (text !== this.text) {
      this.text = text;
      this.deps.changed();
    }
  }

  forget(): void {
    this.answer = null;
    this.at = 0;
    this.text = "";
  }
}

// The row and, for a list, one child row per member. `open` is the data
// attribute the account card opens pages with.
export function membersRows(a: MembersAnswer | null, plan: string | null, site: string, open: string): string {
  const link = (label: string) => button({ label, size: "sm", variant: "quiet", icon: "external", data: { [open]: membersPage(site) } });
  const s = membersSummary(a, plan);
  if (s)
    return settingRow({
      id: "ca-members",
      title: "Team members",
      sub: s.text,
      control: (s.value ? settingValue({ text: s.value, dim: true }) : "") + (s.link ? link(s.link) : ""),
    });
  return (
    settingRow({
      id: "ca-members",
      title: "Team members",
      sub: "Who is in this team. Invitations and roles are managed on the team's page in the browser.",
      control: link("Invite in browser"),
    }) +
    (a?.members ?? [])
      .map((m) =>
        settingRow({ child: true, title: memberName(m), sub: memberFacts(m), control: settingValue({ text: roleLabel(m.role) }) }),
      )
      .join("")
  );
}
