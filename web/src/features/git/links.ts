// Request addresses open through the public-page opener: the browser
// opener's allow-list holds no forge host, so "PR #7" could never open.
import { openViewLink } from "../desktop/commands";
import { viewLinkAllowed } from "../desktop/links";

export async function openRequestLink(url: string): Promise<void> {
  if (!viewLinkAllowed(url)) throw new Error("This link can't be opened from the app.");
  const ok = await openViewLink(url);
  if (ok !== true) throw new Error("The browser did not open it.");
}
