// An agent client on the official MCP SDK, over streamable HTTP with the bearer token.
//   node mcp_client.mjs session <url> <token>   lists the tools, calls a few, prints one JSON line
//   node mcp_client.mjs refused <url> <token>   connects with that (wrong) token, prints the failure
//   node mcp_client.mjs bench <url> <token> <echo-url> <calls>
//        tool calls through the SDK, then plain POSTs to the echo endpoint, each timed; one JSON line
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, url, token, ...rest] = process.argv.slice(2);

async function connect() {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "quarn-test-agent", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

async function session() {
  const client = await connect();
  const listed = await client.listTools();
  const calls = [
    { name: "get_local_note", arguments: { id: "note-1" } },
    { name: "list_local_todos", arguments: { status: "open", limit: 3 } },
    { name: "get_cloud_user", arguments: {} },
    { name: "no_such_tool", arguments: {} },
  ];
  const results = [];
  for (const call of calls) {
    try {
      results.push({ name: call.name, result: await client.callTool(call) });
    } catch (error) {
      results.push({ name: call.name, error: { code: error.code, message: error.message } });
    }
  }
  await client.ping();
  const server = { version: client.getServerVersion(), instructions: client.getInstructions() };
  await client.close();
  console.log(JSON.stringify({ tools: listed.tools, results, server }));
}

async function refused() {
  try {
    await connect();
    console.log(JSON.stringify({ connected: true }));
  } catch (error) {
    console.log(JSON.stringify({ connected: false, code: error.code ?? null, message: String(error.message) }));
  }
}

async function bench() {
  const [echoUrl, countText] = rest;
  const count = Number(countText);
  const client = await connect();
  const call = { name: "get_local_note", arguments: { id: "note-1" } };
  for (let i = 0; i < 20; ++i) await client.callTool(call);  // warm-up
  let started = process.hrtime.bigint();
  for (let i = 0; i < count; ++i) await client.callTool(call);
  const mcpSeconds = Number(process.hrtime.bigint() - started) / 1e9;
  await client.close();

  const body = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: call });
  const post = () =>
    fetch(echoUrl, { method: "POST", headers: { "content-type": "application/json" }, body }).then((r) => r.text());
  for (let i = 0; i < 20; ++i) await post();
  started = process.hrtime.bigint();
  for (let i = 0; i < count; ++i) await post();
  const echoSeconds = Number(process.hrtime.bigint() - started) / 1e9;
  console.log(JSON.stringify({ calls: count, mcpPerSecond: count / mcpSeconds, echoPerSecond: count / echoSeconds }));
}

const modes = { session, refused, bench };
if (!modes[mode]) {
  console.error("usage: node mcp_client.mjs session|refused|bench <url> <token> [...]");
  process.exit(2);
}
await modes[mode]();
