// The core's decision and plan commands.
import { type AnswerOf, command } from "../../core/ipc";
import type { PlanBody } from "./plan_logic";

export const decisionsRead = (cwd: string, host: string | null) => command("decisions_read", { cwd, host });
export const decisionDraftSave = (a: { cwd: string; id: string; text: string; host: string | null }) => command("decision_draft_save", a);
export const planUpdates = (projectRoot: string) => command("plan_updates", { projectRoot });
export const planSendOffered = (): Promise<boolean> => command("plan_send_offered", {});
export const planPublish = (a: {
  projectRoot: string;
  planId: string | null;
  supersedes: number | null;
  body: PlanBody;
  idempotencyKey: string;
}) => command("plan_publish", a);
export type ReleaseAnswer = AnswerOf<"plan_release">;
export const planRelease = (a: {
  projectRoot: string;
  planId: string;
  version: number;
  directive: string;
  agentId: string;
  goal: string;
  brief: string | null;
}) => command("plan_release", a);
