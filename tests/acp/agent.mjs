#!/usr/bin/env node
// A scripted Agent Client Protocol agent for the application's tests, built
// on the protocol's official SDK (agent side) so the other end of the
// connection is not our own reading of the protocol.
//
// It plays a scenario file (ACP_SCENARIO, or the first argument) and logs
// every line it receives to ACP_LOG as JSON lines: {"start": {argv, cwd, env}}
// first (env: the CLAUDE*, ONDREL_*, GEMINI_API_KEY and PATH variables it got), {"in": message} for each
// message, {"schema_error": ...} when a message the application sent does
// not fit the JSON schema shipped in the SDK, {"answer": ...} for the
// application's answers to the agent's own requests.
//
// Scenario keys (all optional):
//   protocolVersion   number answered to initialize; null leaves it out
//   agentCapabilities answered to initialize
//   initializeError   {code, message, data} instead of an answer
//   silent            methods never answered (["session/new"])
//   sessionId         the id session/new answers (default "sess-1"); null: none
//   sessionIds        the ids session/new answers in turn, this process and
//                     the ones started after it in the same folder (the last
//                     repeats); in place of sessionId
//   modes             the "modes" object of the session-open answer
//   newSessionError, resumeError, loadError   {code, message, data}
//   loadUpdates       session/update "update" objects sent before answering
//                     session/load (the saved conversation, replayed)
//   startStderr       lines written to standard error at start
//   startOddLines     lines written to standard output before anything else
//   exitAfter         {"method": m, "code": n}: exit once m has arrived
//   startChild        argv of a program started at once and left running, as
//                     a tool server would be (logged as {"child", "agent"}:
//                     its process id and the agent's)
//   stayOnInputEnd    keep running once standard input has ended
//   setModeError      {code, message}
//   turns             list of turn scripts, used in order (the last repeats):
//     updates         session/update "update" objects sent in order
//     chunks          n extra agent_message_chunk updates "c0".."c<n-1>"
//     oddLines        raw lines written between the updates
//     permission      a session/request_permission params "toolCall"+"options"
//     waitForCancel   answer only after session/cancel ("cancelled")
//     delayMs         wait before answering
//     stderr          lines written to standard error during the turn
//     error           {code, message, data}: the prompt fails with it
//     stopReason      answered stop reason (default "end_turn"); null: none
//     exit            exit with this code instead of answering
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";
import Ajv2020 from "ajv/dist/2020.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const scenarioPath = process.env.ACP_SCENARIO || process.argv[2];
const scenario = scenarioPath ? JSON.parse(fs.readFileSync(scenarioPath, "utf8")) : {};
const logPath = process.env.ACP_LOG || "";

function log(entry) {
  if (logPath) fs.appendFileSync(logPath, JSON.stringify(entry) + "\n");
}

// --- the schema check of what the application sends
const schema = JSON.parse(
  fs.readFileSync(path.join(here, "node_modules/@agentclientprotocol/sdk/schema/v1/schema.json"), "utf8"),
);
const ajv = new Ajv2020({ strict: false, allErrors: false, logger: false });
ajv.addSchema({ ...schema, $id: "acp.json" });
const clientMessage = ajv.compile({ $ref: "acp.json#/anyOf/1" });
const paramsDef = {
  initialize: "InitializeRequest",
  "session/new": "NewSessionRequest",
  "session/load": "LoadSessionRequest",
  "session/resume": "ResumeSessionRequest",
  "session/prompt": "PromptRequest",
  "session/set_mode": "SetSessionModeRequest",
  "session/cancel": "CancelNotification",
};
const paramsCheck = Object.fromEntries(
  Object.entries(paramsDef).map(([m, def]) => [m, ajv.compile({ $ref: `acp.json#/$defs/${def}` })]),
);
const permissionAnswer = ajv.compile({ $ref: "acp.json#/$defs/RequestPermissionResponse" });

const methodsSeen = new Map();
function checkIncoming(line) {
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    log({ schema_error: "not JSON", line });
    return;
  }
  log({ in: msg });
  if (!clientMessage(msg)) log({ schema_error: ajv.errorsText(clientMessage.errors), message: msg });
  if (typeof msg.method === "string") {
    const check = paramsCheck[msg.method];
    if (check && !check(msg.params)) log({ schema_error: ajv.errorsText(check.errors), message: msg });
    methodsSeen.set(msg.method, (methodsSeen.get(msg.method) || 0) + 1);
    const exitAfter = scenario.exitAfter;
    if (exitAfter && exitAfter.method === msg.method) {
      setTimeout(() => process.exit(exitAfter.code ?? 0), 0);
    }
  }
}

// --- standard input, logged line by line before the SDK reads it
let pending = "";
const input = new ReadableStream({
  start(controller) {
    process.stdin.on("data", (buf) => {
      pending += buf.toString("utf8");
      let nl;
      while ((nl = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        if (line.trim()) checkIncoming(line);
      }
      controller.enqueue(new Uint8Array(buf));
    });
    process.stdin.on("end", () => {
      log({ stdin: "closed" });
      controller.close();
      if (!scenario.stayOnInputEnd) process.exit(0);
    });
  },
});
const output = Writable.toWeb(process.stdout);

function writeRaw(line) {
  process.stdout.write(line + "\n");
}
function stderrLines(lines) {
  for (const l of lines || []) process.stderr.write(l + "\n");
}
function rpcError(e) {
  return new acp.RequestError(e.code ?? -32603, e.message ?? "error", e.data);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const never = () => new Promise(() => {});

log({
  start: {
    argv: process.argv.slice(2),
    cwd: process.cwd(),
    env: Object.fromEntries(Object.entries(process.env).filter(([k]) => /^(CLAUDE|ONDREL_|GEMINI_API_KEY$|PATH$)/.test(k))),
  },
});
stderrLines(scenario.startStderr);
if (scenario.startChild) {
  const [program, ...args] = scenario.startChild;
  log({ child: spawn(program, args, { stdio: "ignore" }).pid, agent: process.pid });
}
if (scenario.stayOnInputEnd) setInterval(() => {}, 1 << 30);
for (const l of scenario.startOddLines || []) writeRaw(l);

const silent = new Set(scenario.silent || []);
let turnIndex = 0;
let cancelWaiter = null;

// The next of `sessionIds`: how many were handed out is counted in a file
// beside the scenario, so an agent started again answers a new one.
function nextSessionId() {
  const ids = scenario.sessionIds;
  const counter = `${scenarioPath}.opened`;
  let n = 0;
  try {
    n = Number(fs.readFileSync(counter, "utf8")) || 0;
  } catch {}
  fs.writeFileSync(counter, String(n + 1));
  return ids[Math.min(n, ids.length - 1)];
}

const sessionResult = () => {
  const r = {};
  if (Array.isArray(scenario.sessionIds)) r.sessionId = nextSessionId();
  else if (scenario.sessionId !== null) r.sessionId = scenario.sessionId ?? "sess-1";
  if (scenario.modes) r.modes = scenario.modes;
  return r;
};

const app = acp
  .agent({ name: "ondrel-test-agent" })
  .onRequest("initialize", async () => {
    if (silent.has("initialize")) await never();
    if (scenario.initializeError) throw rpcError(scenario.initializeError);
    const r = { agentCapabilities: scenario.agentCapabilities ?? {}, authMethods: [] };
    if (scenario.protocolVersion !== null) r.protocolVersion = scenario.protocolVersion ?? 1;
    return r;
  })
  .onRequest("session/new", async () => {
    if (silent.has("session/new")) await never();
    if (scenario.newSessionError) throw rpcError(scenario.newSessionError);
    return sessionResult();
  })
  .onRequest("session/load", async ({ params, client }) => {
    if (silent.has("session/load")) await never();
    if (scenario.loadError) throw rpcError(scenario.loadError);
    for (const update of scenario.loadUpdates || [])
      await client.notify("session/update", { sessionId: params.sessionId, update });
    return scenario.modes ? { modes: scenario.modes } : {};
  })
  .onRequest("session/resume", async () => {
    if (silent.has("session/resume")) await never();
    if (scenario.resumeError) throw rpcError(scenario.resumeError);
    return scenario.modes ? { modes: scenario.modes } : {};
  })
  .onRequest("session/set_mode", async () => {
    if (silent.has("session/set_mode")) await never();
    if (scenario.setModeError) throw rpcError(scenario.setModeError);
    return {};
  })
  .onNotification("session/cancel", async () => {
    if (cancelWaiter) cancelWaiter();
  })
  .onRequest("session/prompt", async ({ params, client }) => {
    const turns = scenario.turns || [{}];
    const turn = turns[Math.min(turnIndex, turns.length - 1)];
    turnIndex += 1;
    const sessionId = params.sessionId;
    const cancelled = new Promise((r) => (cancelWaiter = r));
    stderrLines(turn.stderr);
    const odd = [...(turn.oddLines || [])];
    for (const update of turn.updates || []) {
      await client.notify("session/update", { sessionId, update });
      if (odd.length) writeRaw(odd.shift());
    }
    for (const l of odd) writeRaw(l);
    for (let i = 0; i < (turn.chunks || 0); i++) {
      await client.notify("session/update", {
        sessionId,
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: `c${i}` } },
      });
    }
    if (turn.permission) {
      const answer = await client.request("session/request_permission", { sessionId, ...turn.permission });
      log({ answer });
      if (!permissionAnswer(answer)) log({ schema_error: ajv.errorsText(permissionAnswer.errors), answer });
    }
    // Requests to the client (files, terminals, questions), one after the
    // other; each answer or error is logged.
    for (const req of turn.requests || []) {
      try {
        const answer = await client.request(req.method, { sessionId, ...(req.params || {}) });
        log({ client_answer: { method: req.method, answer } });
      } catch (e) {
        log({ client_error: { method: req.method, code: e.code, message: e.message } });
      }
    }
    if (turn.delayMs) await sleep(turn.delayMs);
    if (turn.exit !== undefined) {
      await sleep(50);
      process.exit(turn.exit);
    }
    if (turn.waitForCancel) {
      await cancelled;
      return { stopReason: "cancelled" };
    }
    if (turn.error) throw rpcError(turn.error);
    if (turn.stopReason === null) return {};
    return { stopReason: turn.stopReason ?? "end_turn" };
  });

const connection = app.connect(acp.ndJsonStream(output, input));
connection.closed.then(() => scenario.stayOnInputEnd || process.exit(0));
