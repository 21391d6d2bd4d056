// The savings and receipts of this computer's Ondrel, in Settings › Ondrel.
import { ondrelTabParts } from "../companion/settings-tab";
import { evidenceClick, savingsCards, staleReport } from "./view";

export function install(): void {
  ondrelTabParts.push({ body: savingsCards, click: evidenceClick, stale: staleReport });
}
