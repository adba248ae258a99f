// An agent client on the official MCP SDK, over streamable HTTP with the bearer token.
//   node mcp_client.mjs session <url> <token>   lists the tools, calls a few, prints one JSON line
//   node mcp_client.mjs call <url> <token> <tool> <arguments-json>
//        calls one tool, prints {"result": ...} or {"error": ...} as one JSON line
//   node mcp_client.mjs refused <url> <token>   connects with that (wrong) token, prints the failure
//   node mcp_client.mjs bench <url> <token> <reference-url> <echo-url> <calls>
//        tool calls through the SDK to Quarn and to the SDK's own server (reference_server.mjs),
//        interleaved, then plain POSTs to the echo endpoint, each timed; one JSON line
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, url, token, ...rest] = process.argv.slice(2);

async function connect(target = url, bearer = token) {
  const headers = bearer ? { Authorization: `Bearer ${bearer}` } : {};
  const transport = new StreamableHTTPClientTransport(new URL(target), { requestInit: { headers } });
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

async function call() {
  const [name, argumentsText] = rest;
  const client = await connect();
  try {
    console.log(JSON.stringify({ result: await client.callTool({ name, arguments: JSON.parse(argumentsText) }) }));
  } catch (error) {
    console.log(JSON.stringify({ error: { code: error.code ?? null, message: String(error.message) } }));
  }
  await client.close();
}

async function refused() {
  try {
    await connect();
    console.log(JSON.stringify({ connected: true }));
  } catch (error) {
    console.log(JSON.stringify({ connected: false, code: error.code ?? null, message: String(error.message) }));
  }
}

// Sequential tool calls through one SDK client; calls per second.
async function timeToolCalls(target, bearer, count) {
  const client = await connect(target, bearer);
  const call = { name: "get_local_note", arguments: { id: "note-1" } };
  for (let i = 0; i < 20; ++i) await client.callTool(call);  // warm-up
  const started = process.hrtime.bigint();
  for (let i = 0; i < count; ++i) await client.callTool(call);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  await client.close();
  return count / seconds;
}

async function bench() {
  const [referenceUrl, echoUrl, countText] = rest;
  const count = Number(countText);
  // Interleaved halves, so a busy machine weighs on both alike.
  const half = Math.ceil(count / 2);
  const ours = [], reference = [];
  for (let round = 0; round < 2; ++round) {
    ours.push(await timeToolCalls(url, token, half));
    reference.push(await timeToolCalls(referenceUrl, "", half));
  }
  const mean = (rates) => rates.length / rates.reduce((sum, rate) => sum + 1 / rate, 0);

  const body = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "get_local_note", arguments: { id: "note-1" } } });
  const post = () =>
    fetch(echoUrl, { method: "POST", headers: { "content-type": "application/json" }, body }).then((r) => r.text());
  for (let i = 0; i < 20; ++i) await post();
  const started = process.hrtime.bigint();
  for (let i = 0; i < count; ++i) await post();
  const echoSeconds = Number(process.hrtime.bigint() - started) / 1e9;
  console.log(JSON.stringify({
    calls: 2 * half,
    mcpPerSecond: mean(ours),
    referencePerSecond: mean(reference),
    echoPerSecond: count / echoSeconds,
  }));
}

const modes = { session, call, refused, bench };
if (!modes[mode]) {
  console.error("usage: node mcp_client.mjs session|call|refused|bench <url> <token> [...]");
  process.exit(2);
}
await modes[mode]();
