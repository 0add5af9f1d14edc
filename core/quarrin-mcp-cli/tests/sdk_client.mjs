// The official MCP TypeScript SDK as an AI client of Quarrin: over Streamable HTTP with the
// bearer token (and once with a wrong one), and over stdio through quarrin-mcp. Prints one JSON
// object with what it saw.
//
//   node sdk_client.mjs <http url> <token> <quarrin-mcp> <mcp.sock>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [url, token, bridge, socket] = process.argv.slice(2);
const out = {};

function http(bearer) {
  return new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: "Bearer " + bearer } },
  });
}

const client = new Client({ name: "sdk-check", version: "1.0.0" });
const transport = http(token);
await client.connect(transport);
out.server = client.getServerVersion();
out.http_tools = (await client.listTools()).tools.map((t) => t.name);
out.prompts = (await client.listPrompts()).prompts.map((p) => p.name);
const sessionId = transport.sessionId;
out.session_id = sessionId;
await transport.terminateSession();
out.terminated = transport.sessionId === undefined;
// The ended session is gone on the server too.
const stale = await fetch(url, {
  method: "POST",
  headers: {
    Authorization: "Bearer " + token,
    "Content-Type": "application/json",
    Accept: "application/json, text/event-stream",
    "Mcp-Session-Id": sessionId,
  },
  body: JSON.stringify({ jsonrpc: "2.0", id: 9, method: "tools/list" }),
});
out.stale_status = stale.status;
await client.close();

const intruder = new Client({ name: "intruder", version: "1.0.0" });
try {
  await intruder.connect(http("not-the-token"));
  out.refused = false;
} catch (e) {
  out.refused = true;
  out.refusal = String(e.message || e);
}

const local = new Client({ name: "sdk-stdio", version: "1.0.0" });
await local.connect(new StdioClientTransport({ command: bridge, args: ["--socket", socket] }));
out.stdio_tools = (await local.listTools()).tools.map((t) => t.name);
out.ping = await local.ping();
await local.close();

console.log(JSON.stringify(out));
