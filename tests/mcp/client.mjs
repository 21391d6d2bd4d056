// The official MCP TypeScript SDK as a client of the application: over
// HTTP to a loopback endpoint, or over standard input and output to the
// `ondrel-workspace mcp` bridge. It initializes, lists the tools, calls one
// and prints what it saw as one JSON line, with the protocol version the
// two sides agreed on.
//
//   node client.mjs http <url> <tool> [<arguments JSON>]
//   node client.mjs stdio <program> <tool> [<arguments JSON>]   (env passed on)
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [kind, where, tool, args] = process.argv.slice(2);
const transport =
  kind === "http"
    ? new StreamableHTTPClientTransport(new URL(where))
    : new StdioClientTransport({ command: where, args: ["mcp"], env: { ...process.env }, stderr: "inherit" });

const client = new Client({ name: "sdk-test-client", version: "1.0.0" });
const seen = {};
// The client hands the version the server answered to its transport.
const setVersion = transport.setProtocolVersion?.bind(transport);
transport.setProtocolVersion = (version) => {
  seen.protocol = version;
  setVersion?.(version);
};
try {
  await client.connect(transport);
  seen.server = client.getServerVersion();
  seen.instructions = client.getInstructions();
  const { tools } = await client.listTools();
  seen.tools = tools.map((t) => t.name);
  seen.readOnly = tools.filter((t) => t.annotations?.readOnlyHint === true).map((t) => t.name);
  seen.call = await client.callTool({ name: tool, arguments: args ? JSON.parse(args) : {} });
  await client.ping();
  seen.ping = true;
} catch (e) {
  seen.error = String(e?.message ?? e);
} finally {
  await client.close().catch(() => undefined);
}
process.stdout.write(JSON.stringify(seen) + "\n");
