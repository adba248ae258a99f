// The yardstick for the desktop MCP endpoint: a minimal MCP server on the official SDK, over
// streamable HTTP on 127.0.0.1 with JSON answers, offering one tool that answers what Quarn's
// front end answers in the benchmark. Prints its port on the first line, then serves until killed.
//   node reference_server.mjs <tool-result-json>
import { createServer } from "node:http";
import { randomUUID } from "node:crypto";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const result = JSON.parse(process.argv[2]);
const transports = new Map();

function newSession() {
  const server = new Server({ name: "reference", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [{ name: "get_local_note", inputSchema: { type: "object", properties: { id: { type: "string" } } } }],
  }));
  server.setRequestHandler(CallToolRequestSchema, async () => result);
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    enableJsonResponse: true,
    onsessioninitialized: (id) => transports.set(id, transport),
  });
  server.connect(transport);
  return transport;
}

const http = createServer(async (req, res) => {
  if (new URL(req.url, "http://127.0.0.1").pathname !== "/mcp") {
    res.writeHead(404).end();
    return;
  }
  const session = req.headers["mcp-session-id"];
  const transport = session ? transports.get(session) : newSession();
  if (!transport) {
    res.writeHead(404).end();
    return;
  }
  await transport.handleRequest(req, res);
});
http.listen(0, "127.0.0.1", () => console.log(http.address().port));
