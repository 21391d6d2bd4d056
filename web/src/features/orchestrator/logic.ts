// What the page answers to a tool call the core hands it ("queen-tool")
// for a tool the page does not carry out (the core answers its own, such
// as cloud_request_secret): at once, with a sentence that says so, so no
// agent waits for a time-out.

export interface QueenToolCall {
  tool?: unknown;
  id?: unknown;
}

export interface QueenToolAnswer {
  id: number;
  error: string;
}

// The reply for one call; null when the call carries no usable id (the
// core then ends the wait itself).
export function unbuiltToolAnswer(payload: unknown): QueenToolAnswer | null {
  const call = (payload ?? {}) as QueenToolCall;
  if (typeof call.id !== "number" || !Number.isInteger(call.id) || call.id < 0) return null;
  const tool = typeof call.tool === "string" && call.tool ? call.tool : "This tool";
  return { id: call.id, error: `${tool} is not available in this build of the app.` };
}
