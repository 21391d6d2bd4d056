// The core's terminal commands: pseudo-terminal sessions started, written
// to, resized and ended, their output stream, and the sessions the keeper
// still holds. One typed function per command.
import { command, stream, type StreamAnswer } from "../../core/ipc";

// The display name the session's program is told at its start.
export function nameSession(id: string, name: string): Promise<null> {
  return command("session_name", { id, name });
}

export function writePty(id: string, data: string): Promise<null> {
  return command("write_pty", { id, data });
}

export function resizePty(id: string, cols: number, rows: number): Promise<null> {
  return command("resize_pty", { id, cols, rows });
}

// Ends the session for good; `host` is where it runs (the core's own
// record of its terminal goes first) and `queen` says it is the
// Orchestrator, whose registration there is withdrawn with it.
export function killPty(id: string, host: string | null = null, queen = false): Promise<null> {
  return command("kill_pty", { id, host, queen });
}

// Lets go of the terminal; a session on a host goes on running there.
export function detachPty(id: string): Promise<null> {
  return command("detach_pty", { id });
}

// The session's output comes as a byte stream (not "pty-output" events)
// once the stream is open; the name matches the core's pty_output_stream.
export const outputStream = (id: string) => `pty/${id}`;

// Opened to be read with the others (readGathered).
export function openOutput(id: string): Promise<unknown> {
  return stream(outputStream(id), "open-gathered");
}

// What the open output streams hold, all in one answer (see
// GatheredReader), but for the streams named in `skip`; those named in
// `prompt` are handed over as soon as they hold bytes.
export function readGathered(skip: string[], prompt: string[] = []): Promise<StreamAnswer> {
  return stream(["*", ...skip, ...prompt.map((name) => "!" + name)].join("\n"), "gather");
}

export function closeOutput(id: string): Promise<unknown> {
  return stream(outputStream(id), "close");
}

// Opens a web link of the terminal's output in the browser: any http or
// https link a program printed, not only the application's own pages.
export function openWebLink(url: string): Promise<null> {
  return command("open_link", { target: url, cwd: "", host: null, reveal: false });
}
