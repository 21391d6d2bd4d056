// Each Orchestrator tool's policy: who may call it, whether her agent asks
// the person first, whether the permit hook may let it through, and the
// folder authority that lets it go unasked. Written from the tool catalogue
// (src/features/queen/catalogue.json), which the core's gates read too, by the
// unit test ToolPolicy.ThePagesTableIsCurrent (`cmake --build build --target
// tool_policy_gen` writes it again). Do not edit.
export type ToolCaller = "queen" | "worker" | "lead" | "external";
export type ToolLevel = "observe" | "organise" | "execute";

export interface ToolPolicy {
  callers: readonly ToolCaller[];
  asksFirst: boolean;
  permit: boolean;
  level: ToolLevel | null;
}

export const TOOL_POLICY: Readonly<Record<string, ToolPolicy>> = {
  cloud_overview: { callers: ["queen", "worker", "lead", "external"], asksFirst: false, permit: false, level: "observe" },
  cloud_session: { callers: ["queen", "worker", "lead", "external"], asksFirst: false, permit: false, level: "observe" },
  cloud_messages: { callers: ["queen", "worker", "lead", "external"], asksFirst: false, permit: false, level: "observe" },
  cloud_start_session: { callers: ["queen", "worker", "lead"], asksFirst: true, permit: true, level: "execute" },
  cloud_set_role: { callers: ["queen", "worker"], asksFirst: true, permit: true, level: "execute" },
  cloud_roles: { callers: ["queen", "worker", "lead", "external"], asksFirst: false, permit: false, level: "observe" },
  cloud_folder: { callers: ["queen"], asksFirst: false, permit: false, level: "organise" },
  cloud_projects: { callers: ["queen", "worker", "lead", "external"], asksFirst: false, permit: false, level: "observe" },
  cloud_project: { callers: ["queen"], asksFirst: false, permit: false, level: "organise" },
  cloud_move_sessions: { callers: ["queen"], asksFirst: false, permit: false, level: "organise" },
  cloud_rename_session: { callers: ["queen"], asksFirst: false, permit: false, level: "organise" },
  cloud_close_session: { callers: ["queen", "worker"], asksFirst: true, permit: false, level: null },
  cloud_restart_session: { callers: ["queen", "worker"], asksFirst: true, permit: true, level: "execute" },
  cloud_resume_session: { callers: ["queen"], asksFirst: true, permit: false, level: null },
  cloud_message_session: { callers: ["queen", "lead"], asksFirst: true, permit: true, level: "execute" },
  cloud_post: { callers: ["queen"], asksFirst: true, permit: false, level: null },
  cloud_status: { callers: ["queen", "worker", "lead", "external"], asksFirst: false, permit: false, level: "observe" },
  cloud_tasks: { callers: ["queen", "worker", "lead", "external"], asksFirst: false, permit: false, level: "observe" },
  cloud_pipelines: { callers: ["queen", "worker", "lead", "external"], asksFirst: false, permit: false, level: "observe" },
  cloud_propose_task: { callers: ["queen"], asksFirst: true, permit: false, level: null },
  cloud_task_decide: { callers: ["queen"], asksFirst: true, permit: false, level: null },
  cloud_task_priority: { callers: ["queen"], asksFirst: true, permit: false, level: null },
  cloud_budget: { callers: ["queen"], asksFirst: false, permit: false, level: null },
  cloud_start_on_task: { callers: ["queen"], asksFirst: true, permit: false, level: null },
  cloud_knowledge: { callers: ["queen", "worker", "lead", "external"], asksFirst: false, permit: false, level: "observe" },
  cloud_docs: { callers: ["queen", "worker", "lead", "external"], asksFirst: false, permit: false, level: "observe" },
  cloud_memory: { callers: ["queen"], asksFirst: false, permit: false, level: "observe" },
  cloud_history: { callers: ["queen", "worker", "lead", "external"], asksFirst: false, permit: false, level: "observe" },
  cloud_related: { callers: ["queen", "worker", "lead", "external"], asksFirst: false, permit: false, level: "observe" },
  cloud_notify: { callers: ["queen", "lead"], asksFirst: false, permit: false, level: "observe" },
  cloud_remind: { callers: ["queen", "lead"], asksFirst: false, permit: false, level: "observe" },
  cloud_reminders: { callers: ["queen"], asksFirst: false, permit: false, level: "observe" },
  cloud_remind_cancel: { callers: ["queen"], asksFirst: false, permit: false, level: "observe" },
  cloud_conversation_title: { callers: ["queen"], asksFirst: false, permit: false, level: "observe" },
  cloud_conversation_start: { callers: ["queen"], asksFirst: false, permit: false, level: "observe" },
  cloud_conversation_message: { callers: ["queen", "lead"], asksFirst: false, permit: false, level: "observe" },
  cloud_move_everything: { callers: ["queen"], asksFirst: true, permit: false, level: null },
  cloud_request_secret: { callers: ["queen", "worker"], asksFirst: true, permit: false, level: null },
  cloud_open: { callers: ["queen"], asksFirst: false, permit: false, level: "observe" },
  cloud_propose_plan: { callers: ["queen"], asksFirst: false, permit: false, level: null },
};
