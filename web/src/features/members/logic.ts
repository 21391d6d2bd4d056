// The account settings' members row: what it says for each answer of
// `members_list`, and the line of facts of each member.

type Rec = Record<string, unknown>;

export interface Member {
  id: string;
  name: string | null;
  you: boolean;
  email?: string;
  role?: string;
  instances_connected?: number;
}

export interface MembersAnswer {
  ok: boolean;
  available: boolean;
  code?: string | null;
  error?: string;
  members: Member[];
}

export const EMPTY_ANSWER: MembersAnswer = { ok: true, available: false, members: [] };

export function readAnswer(raw: unknown): MembersAnswer {
  const o = raw && typeof raw === "object" ? (raw as Rec) : null;
  if (!o || !Array.isArray(o.members)) return EMPTY_ANSWER;
  return o as unknown as MembersAnswer;
}

export function isPersonalPlan(plan: string | null | undefined): boolean {
  return !!plan && /^personal(?!\p{L})/iu.test(plan);
}

export function roleLabel(role: string | undefined): string {
  if (!role) return "Member";
  const known: Record<string, string> = {
    owner: "Owner",
    admin: "Admin",
    member: "Member",
    contributor: "Contributor",
    viewer: "Viewer",
    billing: "Billing",
  };
  if (Object.hasOwn(known, role)) return known[role];
  const spaced = role.replace(/_/g, " ");
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

export function memberName(m: Member): string {
  return m.name ?? (m.you ? "You" : "Unnamed member");
}

export function memberFacts(m: Member): string {
  const parts: string[] = [];
  if (m.you) parts.push(m.email ? `${m.email} (you)` : "You");
  const n = m.instances_connected;
  if (typeof n === "number")
    parts.push(n === 0 ? "No computers connected now" : n === 1 ? "1 computer connected now" : `${n} computers connected now`);
  return parts.join(" · ");
}

const REFUSALS: Record<string, string> = {
  not_connected: "This computer is not signed in to the team. Sign in again to see its members here.",
  step_up_required: "Confirm it is you on the team's page in the browser to see its members here.",
  forbidden: "Your role in this team does not show its members here. The team's page in the browser shows who you may see.",
  upgrade_required: "Update Ondrel on this computer to see the team's members here.",
  not_found: "This computer is not in this team. The team's page in the browser shows its members.",
  rate_limited: "The team's members were asked for too often. They show here again in a moment.",
};

// The row's text (and value) for an answer; none when the answer is a list.
export function membersSummary(a: MembersAnswer | null, plan: string | null): { text: string; value?: string; link?: string } | null {
  if (isPersonalPlan(plan)) return { text: "Your Personal plan is for you alone. Team members come with a Team plan." };
  if (!a) return { text: "Asking Ondrel on this computer.", value: "Checking" };
  if (a.ok && !a.available)
    return {
      text: "Update Ondrel on this computer to see the team's members here. Until then, the team's page in the browser shows them.",
      link: "Open team in browser",
    };
  if (!a.ok) {
    const text =
      (a.code && Object.hasOwn(REFUSALS, a.code) && REFUSALS[a.code]) ||
      (a.error && a.error.trim()) ||
      "Ondrel did not answer about the team's members.";
    return { text, link: "Open team in browser" };
  }
  return null;
}

export function membersPage(site: string): string {
  return `${site.replace(/\/+$/, "")}/app/?to=members`;
}
