// What the inspector's "Attached" block says about a session's attach plan:
// how the app attached the companion tool when it started the session.
// Plain rules, free of the page.
import type { AnswerOf } from "../../core/ipc";

export type AttachPlan = NonNullable<AnswerOf<"ondrel_attach">>;
export type PlanPart = AttachPlan["mcp"];

export type AttachedLine =
  | { kind: "row"; label: string; value: string; on?: boolean; quiet: boolean; title: string }
  | { kind: "note"; text: string; title: string };

const MODES: Record<string, { label: string; note: string }> = {
  hybrid: { label: "Hybrid", note: "Ondrel's tools and hooks next to the native ones" },
  replace: { label: "Replace", note: "Native Grep and Glob off; search goes through Ondrel. Not for the Orchestrator or ACP agents" },
};

const PROXY_NOTES: Record<string, string> = {
  "Not via proxy": "Not via the Ondrel proxy: this session's tokens are not counted.",
  "Not attributed": "Through the Ondrel proxy, but not attributed: this session's tokens are not counted.",
};

const PARTS: Array<[keyof AttachPlan, string]> = [
  ["mcp", "MCP"],
  ["calls", "Files & terminal"],
  ["hooks", "Hooks"],
  ["governor", "Governor"],
  ["proxy", "Proxy"],
];

// `outside`: a conversation the app did not start. `plan` null: none stored
// since the app opened.
export function attachedLines(plan: AttachPlan | null, outside: boolean): AttachedLine[] {
  if (outside)
    return [
      {
        kind: "row",
        label: "Attached",
        value: "Outside the app",
        quiet: true,
        title: "Sessions started outside the app keep their own Ondrel setup.",
      },
    ];
  if (!plan)
    return [
      {
        kind: "row",
        label: "Attached",
        value: "At next start",
        quiet: true,
        title: "The app attaches Ondrel when it starts a session; this one has not started since the app opened.",
      },
    ];
  const out: AttachedLine[] = [];
  if (!plan.mcp.on && !plan.hooks.on && !plan.calls?.on)
    out.push({ kind: "note", text: "This session runs without Ondrel.", title: plan.mcp.why });
  const proxyNote = PROXY_NOTES[plan.proxy.value];
  if (proxyNote) out.push({ kind: "note", text: proxyNote, title: plan.proxy.why });
  if (plan.agent === "claude") {
    const mode = MODES[plan.mode];
    out.push({
      kind: "row",
      label: "Mode",
      value: mode?.label ?? plan.mode,
      quiet: false,
      title: `${plan.mode_why || mode?.note || ""} Set per project (project menu › Ondrel).`.trimStart(),
    });
  }
  for (const [key, label] of PARTS) {
    const part = plan[key] as PlanPart | null | undefined;
    if (!part) continue;
    out.push({
      kind: "row",
      label,
      value: part.value === "Instance" ? "Computer" : part.value,
      on: part.on,
      quiet: !part.on,
      title: part.why,
    });
  }
  if (plan.calls && !plan.calls.on)
    out.push({
      kind: "note",
      text: "Update to Ondrel 3.12.6 or newer to use files & terminal here, then restart the session.",
      title: plan.calls.why,
    });
  if (plan.drift) out.push({ kind: "note", text: plan.drift, title: "" });
  return out;
}

export type OndrelMode = "hybrid" | "replace";
export type ModeOffer = AnswerOf<"ondrel_mode_offer">;

// A project's "Ondrel mode" row: its choice (unset is Replace), or Hybrid
// locked with the reason where Replace cannot be offered.
export function ondrelModeSetting(
  mode: OndrelMode | null,
  offer: ModeOffer | null,
): { mode: OndrelMode; label: string; note: string; locked: boolean } {
  const locked = offer?.replace === false;
  const shown = locked ? "hybrid" : (mode ?? "replace");
  return { mode: shown, label: MODES[shown]!.label, note: locked ? offer.why : `${MODES[shown]!.note}.`, locked };
}
