// The core's guide for agents, the crash-report choice, writing to support
// and the savings month report.
import type { CrashStatus } from "../../core/crash-status";
import { invoke } from "../../core/ipc";
import type { AgentHelp } from "./logic";
import type { SavingsAnswer } from "./savings-logic";

export const agentHelp = () => invoke<AgentHelp>("agent_help");

export const crashReportsSet = (enabled: boolean) => invoke<CrashStatus>("crash_reports_set", { enabled });

export const supportMail = () => invoke<null>("support_mail");

export const savingsMonth = (month: string, today: string) => invoke<SavingsAnswer>("savings_month", { month, today });

// The exported JSON file's path.
export const savingsExport = (month: string, today: string) => invoke<string>("savings_export", { month, today });
