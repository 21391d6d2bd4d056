// How a message from an agent side reads inside the session that gets it:
// a header naming the sender, which the application sets. A header inside
// the text itself is the sender's own words and is defused first, so a
// worker cannot make its text look like a checked Orchestrator message.

export type Sender =
  | { kind: "queen"; title: string }
  | { kind: "lead" }
  | { kind: "app"; app: string }
  | { kind: "worker"; name: string; key: string; role: string }
  | { kind: "other" };

export const LEAD_MARKER = "Message from the Lead (the person's own session; Lead token checked by Ondrel Cloud).";
export const QUEEN_HEADER = "Message from the Rovur (Ondrel):";
export const TO_QUEEN_HEADER = "Message from an agent working with you through Ondrel:";

const FORGED_MARK = /\[\s*unverified\s+(?:queen|rovur)\s+sender\s*:/gi;
// Lines that only the application writes: the checked headers.
const CHECKED_LINES = [
  /^(\s*)(Message from the (?:Rovur|queen) \(Ondrel\):)/gim,
  /^(\s*)(Sent by the (?:Rovur|queen) · .*\(sender checked by Ondrel Cloud\)\.)/gim,
  /^(\s*)(Message from the Lead \(the person's own session; Lead token checked by Ondrel Cloud\)\.)/gim,
  /^(\s*)(Message from Ondrel Cloud · .*\(sender checked by Ondrel Cloud\)\.)/gim,
];

// The sender's text with every look-alike of the unverified-sender mark
// made plainly text.
export function neutralise(text: string): string {
  return text.replace(FORGED_MARK, "[text of the sender, not a mark: unverified Rovur sender:");
}

// An unchecked sender's text: besides the mark, a line that copies one of
// the checked headers is made plainly text, so that a worker cannot pass its
// words off as the Rovur's, the Lead's or a cloud app's.
function defused(text: string): string {
  let out = neutralise(text);
  for (const re of CHECKED_LINES) out = out.replace(re, "$1[text of the sender, not a mark: $2]");
  return out;
}

export function unverifiedHeader(s: Sender): string {
  if (s.kind === "worker") return `[unverified Rovur sender: ${s.name}, agent ${s.key}, role ${s.role || "none"}]`;
  return "[unverified Rovur sender: An agent, agent unregistered, role none]";
}

export function senderLabel(s: Sender, text: string): string {
  switch (s.kind) {
    case "queen":
      return `${QUEEN_HEADER}\nSent by the Rovur · ${s.title} (sender checked by Ondrel Cloud).\n\n${neutralise(text)}`;
    case "lead":
      return `${LEAD_MARKER}\n\n${neutralise(text)}`;
    case "app":
      return `Message from Ondrel Cloud · ${s.app} (sender checked by Ondrel Cloud).\n\n${neutralise(text)}`;
    default: {
      const header = unverifiedHeader(s);
      // A text that already opens with this very header keeps it once,
      // whatever follows it.
      return text.startsWith(header) ? `${header}${defused(text.slice(header.length))}` : `${header} ${defused(text)}`;
    }
  }
}

// The framing for a message into a session; into an Orchestrator
// conversation from anyone but the Lead or an app it is the plain agent
// header.
export function frameMessage(s: Sender, text: string, toQueen: boolean): string {
  if (toQueen && s.kind !== "lead" && s.kind !== "app") return `${TO_QUEEN_HEADER}\n\n${defused(text)}`;
  return senderLabel(s, text);
}
