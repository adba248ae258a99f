// The main window answers `quarn-mcp-request`: it runs the named tool on the data the host's
// commands give and hands the result back through `desktop_mcp_complete`. Every request that can
// be read is answered once, a failure as a tool error, so no agent waits out the host's limit.
import type { Host } from '../host/commands';
import type { EventPayload } from '../host/events';
import type { JsonValue } from '../host/values';
import { runTool, type ToolSources } from './tools';

export type McpRequest = EventPayload<'quarn-mcp-request'>;

export function hostSources(host: Host): ToolSources {
  return {
    transcriptions: () => host.call('local_transcription_list'),
    transcription: (id) => host.call('local_transcription_get', { id }),
    inspirations: () => host.call('inspiration_list'),
    todos: () => host.call('todo_list'),
  };
}

export async function answerMcpRequest(host: Host, request: McpRequest): Promise<void> {
  const result = await runTool(hostSources(host), request.name, request.arguments);
  await host.call('desktop_mcp_complete', { requestId: request.requestId, result: result as JsonValue });
}
