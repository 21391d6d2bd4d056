// The companion tool's evidence on this computer: today's savings, the
// savings and spend report, the check of its two chains and the export of
// its receipts.
import { invoke } from "../../core/ipc";
import type { DaySavings, EvidenceReport, ExportAnswer, VerifyAnswer } from "./logic";

export const ondrelToday = (date: string) => invoke<DaySavings>("ondrel_today", { date });

export const qvReport = (days: number, force: boolean) => invoke<EvidenceReport>("qv_report", { days, force });

export const qvVerify = () => invoke<VerifyAnswer>("qv_verify");

export const qvExport = (parent: string, name: string) => invoke<ExportAnswer>("qv_export", { parent, name });
