// The events the core sends the page, with their payload's type: written
// from the core's event table (src/app_api/events.hpp) by the unit test
// EventContracts.TheGeneratedContractIsCurrent (`cmake --build build --target
// commands_gen` writes it again). Do not edit.
export interface Events {
  "acp-bridge": { agent: string; step: string };
  "acp-terminal": { ws_session: string; terminal_id: string; command?: string | null; data: string; exited: boolean; exit_code?: number | null; signal?: string | null };
  "agent-event": { ws_session: string; agent_session_id: string | null; agent: string; driver: string; event: { type: "session_start" | "turn_start" | "message" | "tool_start" | "tool_end" | "needs_permission" | "question" | "plan" | "mode" | "turn_end" | "error" | "limit" | "access" | "notice" | "status" | "exit"; [key: string]: unknown }; raw: unknown | null };
  "cloud-signin-line": string;
  "cloud-task-retry": { host: string | null; cwd: string; number: number; verb: string; accept: boolean | null; ok: unknown; given_up: unknown; code: unknown; error: unknown; state: unknown };
  "code-quit-asked": number;
  "file-drop": { type: "enter" | "over" | "drop" | "leave"; position: { x: number; y: number }; paths: string[] };
  "landing-status": unknown;
  "lsp-diagnostics": { cwd: string; host: string; path: string; diagnostics: unknown };
  "menu-check-updates": null;
  "menu-help": string;
  "menu-project": string;
  "menu-settings": null;
  "ondrel-channel": unknown;
  "ondrel-event": unknown;
  "overlap-check": { ws_session: string; agent_session_id: unknown; tool: string; files: { file: string; path: string }[]; id: number };
  "pty-exit": { id: string; reason?: string | null };
  "pty-output": { id: string; data: string };
  "queen-permit": { tool: string; args: unknown; ws_session: string; id: number };
  "queen-registration": { session_id: string; host: string | null; state: "pending" | "registered" | "unsupported" | "failed" | "removing"; why: string | null; retry_s: number | null };
  "queen-tool": { tool: string; args: unknown; agent: boolean; verified: { session: string; kind: string; pid: number | null; pid_source: string }; ws_session?: string | null; caller?: string | null; lead?: boolean; id: number };
  "remote-setup": { job: string; kind: string; text: string; done: number; total: number };
  "secret-check": { session: string; kind: string; held: string[]; id: number };
  "secret-note": { text: string };
  "secret-request": { id: number; session: string; kind: string; name: string; purpose: string; scope: string; label: string; project: string; host: string };
  "secret-request-closed": { id: number; name: string };
  "secret-served": { name: string; label: string; project: string };
}
