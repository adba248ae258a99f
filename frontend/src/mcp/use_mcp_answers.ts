// Ties the answering of agent tool calls to the main window's life.
import { errorText } from '../host/bridge';
import { useHostEvent } from '../ui/hooks';
import { useWindow } from '../ui/window_context';
import { answerMcpRequest } from './answering';

export function useMcpAnswers(): void {
  const { host, notices } = useWindow();
  useHostEvent('quarn-mcp-request', (request) => {
    // Only handing the answer over can fail here; the agent then gets the host's own text.
    answerMcpRequest(host, request).catch((reason: unknown) => notices.error(errorText(reason)));
  });
}
