// WorkBuddy: connect to an agent (its address kept by the window, the token only in the keyring),
// send it messages, watch what it streams back, save the files it makes, and call the service's
// API with the same token.
import { useSignal } from '@preact/signals';
import type { WorkBuddyHttpResult } from '../../host/answers';
import { Field } from '../../ui/field';
import { useResource } from '../../ui/hooks';
import { ViewSection } from '../../ui/view_section';
import { useWindow } from '../../ui/window_context';
import { artifactName, isHttpsUrl, sessionOf, type ConnectionState } from './session';
import { workbuddyStrings as strings } from './strings';

export const tokenAccount = 'quarn_workbuddy_token';
const storageKey = 'quarn.workbuddy';

interface Saved {
  address: string;
  artifact: string;
}

function loadSaved(): Saved {
  try {
    const saved: unknown = JSON.parse(localStorage.getItem(storageKey) ?? '{}');
    const value = saved && typeof saved === 'object' ? (saved as Record<string, unknown>) : {};
    return {
      address: typeof value.address === 'string' ? value.address : '',
      artifact: typeof value.artifact === 'string' ? value.artifact : '',
    };
  } catch {
    return { address: '', artifact: '' };
  }
}

function stateText(state: ConnectionState): string {
  switch (state.kind) {
    case 'idle':
      return strings.stateIdle;
    case 'connecting':
      return strings.stateConnecting;
    case 'open':
      return strings.stateOpen(state.connectionId);
    case 'refused':
      return strings.stateRefused(state.status);
    case 'ended':
      return state.interrupted ? strings.stateInterrupted : strings.stateEnded;
  }
}

interface ApiDraft {
  method: string;
  path: string;
  body: string;
}
const apiMethods = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE'];

function isJson(text: string): boolean {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

// A JSON-RPC 2.0 message as the host accepts it.
function isRpcMessage(text: string): boolean {
  try {
    const value: unknown = JSON.parse(text);
    return !!value && typeof value === 'object' && !Array.isArray(value) && (value as Record<string, unknown>).jsonrpc === '2.0';
  } catch {
    return false;
  }
}

export function WorkBuddyView() {
  const { host, notices } = useWindow();
  const session = sessionOf(host);
  const saved = useSignal<Saved>(loadSaved());
  const token = useSignal('');
  const addressError = useSignal<string | null>(null);
  const tokenError = useSignal<string | null>(null);
  const prompt = useSignal('');
  const raw = useSignal(false);
  const promptError = useSignal<string | null>(null);
  const artifactError = useSignal<string | null>(null);
  const api = useSignal<ApiDraft>({ method: 'GET', path: '', body: '' });
  const apiErrors = useSignal<{ path?: string; body?: string }>({});
  const apiAnswer = useSignal<WorkBuddyHttpResult | null>(null);
  const tokenStored = useResource(() =>
    notices.load(strings.reading, async () => (await host.call('secure_get_secret', { account: tokenAccount })) !== null),
  );

  const keep = (change: Partial<Saved>) => {
    saved.value = { ...saved.value, ...change };
    localStorage.setItem(storageKey, JSON.stringify(saved.value));
  };

  // The token typed now goes into the keyring; otherwise the one kept there is used.
  const currentToken = async (): Promise<string | null> => {
    const typed = token.value.trim();
    if (typed !== '') {
      await host.call('secure_set_secret', { account: tokenAccount, value: typed });
      token.value = '';
      tokenStored.value.value = true;
      return typed;
    }
    const stored = await host.call('secure_get_secret', { account: tokenAccount });
    return stored !== null && stored.trim() !== '' ? stored : null;
  };

  const connect = async (event: Event) => {
    event.preventDefault();
    const address = saved.value.address.trim();
    addressError.value = isHttpsUrl(address) ? null : strings.addressInvalid;
    tokenError.value = token.value.trim() !== '' || tokenStored.value.value === true ? null : strings.tokenRequired;
    if (addressError.value || tokenError.value) return;
    await notices.run(strings.connecting, async () => {
      const secret = await currentToken();
      if (secret === null) {
        tokenError.value = strings.tokenRequired;
        return;
      }
      await session.connect(address, secret);
    });
  };

  const disconnect = () => void notices.run(strings.disconnecting, () => session.disconnect());

  const send = async (event: Event) => {
    event.preventDefault();
    if (!session.handle) {
      promptError.value = strings.notConnected;
      return;
    }
    const text = prompt.value;
    if (text.trim() === '') {
      promptError.value = strings.promptRequired;
      return;
    }
    if (raw.value && !isRpcMessage(text)) {
      promptError.value = strings.rawInvalid;
      return;
    }
    promptError.value = null;
    const sent = await notices.run(strings.sending, () => session.send(raw.value ? text : session.promptMessage(text)));
    if (sent.ok) prompt.value = '';
  };

  const saveArtifact = async (event: Event) => {
    event.preventDefault();
    const url = saved.value.artifact.trim();
    artifactError.value = isHttpsUrl(url) ? null : strings.addressInvalid;
    if (artifactError.value) return;
    const secret = await notices.run(strings.fetching, currentToken);
    if (!secret.ok) return;
    if (secret.value === null) {
      artifactError.value = strings.tokenRequired;
      return;
    }
    const fetched = await notices.run(strings.fetching, () => host.call('workbuddy_cloud_resource', { url, token: secret.value ?? '', binary: true }));
    if (!fetched.ok) return;
    const { status, bytes } = fetched.value;
    if (status < 200 || status > 299 || bytes === null) {
      notices.error(strings.fetchRefused(status));
      return;
    }
    const chosen = await host.plugin('plugin:dialog|save', { options: { title: strings.chooseTitle, defaultPath: artifactName(url) } });
    if (typeof chosen !== 'string' || chosen === '') return;
    const written = await notices.run(strings.saving, () => host.call('workbuddy_cloud_save_bytes', { bytes, path: chosen }));
    if (written.ok) notices.info(strings.saved(chosen));
  };

  const callApi = async (event: Event) => {
    event.preventDefault();
    const { method, path, body } = api.value;
    const errors: { path?: string; body?: string } = {};
    if (!path.startsWith('/') || path.includes('://')) errors.path = strings.apiPathInvalid;
    if (body.trim() !== '' && !isJson(body)) errors.body = strings.apiBodyInvalid;
    apiErrors.value = errors;
    if (errors.path || errors.body) return;
    const secret = await notices.run(strings.apiCalling, currentToken);
    if (!secret.ok) return;
    if (secret.value === null) {
      tokenError.value = strings.tokenRequired;
      return;
    }
    const accessToken = secret.value;
    const answered = await notices.run(strings.apiCalling, () =>
      host.call('workbuddy_openapi', { req: { path, method, body: body.trim() === '' ? null : body, accessToken } }),
    );
    if (answered.ok) apiAnswer.value = answered.value;
  };

  const state = session.state.value;
  const connected = state.kind === 'open';
  const busy = state.kind === 'connecting';
  return (
    <ViewSection name="workbuddy" heading={strings.heading}>
      <section aria-labelledby="workbuddy-connection" data-part="connection">
        <h3 id="workbuddy-connection">{strings.connection}</h3>
        <p class="hint">{strings.connectionHint}</p>
        <form class="settings-form" noValidate onSubmit={(event) => void connect(event)}>
          <Field label={strings.address} error={addressError.value} hint={strings.addressHint}>
            {(control) => (
              <input
                {...control}
                name="acp-url"
                type="url"
                value={saved.value.address}
                disabled={connected || busy}
                onInput={(event) => {
                  keep({ address: event.currentTarget.value });
                  addressError.value = null;
                }}
              />
            )}
          </Field>
          <Field label={strings.token} error={tokenError.value} hint={tokenStored.value.value ? strings.tokenStored : strings.tokenMissing}>
            {(control) => (
              <input
                {...control}
                name="acp-token"
                type="password"
                autoComplete="off"
                value={token.value}
                disabled={connected || busy}
                onInput={(event) => {
                  token.value = event.currentTarget.value;
                  tokenError.value = null;
                }}
              />
            )}
          </Field>
          <p class="hint" data-field="connection-state" data-state={state.kind} role="status">
            {stateText(state)}
          </p>
          <div class="form-actions">
            {/* Keyed apart: a click that disconnects must not land on a submit button in its place. */}
            {connected ? (
              <button key="disconnect" type="button" data-action="disconnect" onClick={disconnect}>
                {strings.disconnect}
              </button>
            ) : (
              <button key="connect" type="submit" data-action="connect" disabled={busy}>
                {strings.connect}
              </button>
            )}
          </div>
        </form>
      </section>

      <section aria-labelledby="workbuddy-prompt" data-part="prompt">
        <h3 id="workbuddy-prompt">{strings.prompt}</h3>
        <form class="settings-form" noValidate onSubmit={(event) => void send(event)}>
          <Field label={strings.prompt} quietLabel error={promptError.value} hint={strings.promptHint}>
            {(control) => (
              <textarea
                {...control}
                name="prompt"
                rows={3}
                value={prompt.value}
                onInput={(event) => {
                  prompt.value = event.currentTarget.value;
                  promptError.value = null;
                }}
              />
            )}
          </Field>
          <label class="check">
            <input type="checkbox" name="raw-message" checked={raw.value} onChange={(event) => (raw.value = event.currentTarget.checked)} />
            {strings.raw}
          </label>
          <div class="form-actions">
            <button type="submit" data-action="send" disabled={!connected}>
              {strings.send}
            </button>
          </div>
        </form>
        {session.exchanges.value.length > 0 && (
          <ol class="plain-list exchanges" aria-label={strings.exchanges}>
            {[...session.exchanges.value].reverse().map((exchange) => (
              <li key={exchange.seq} data-seq={exchange.seq}>
                <span class="item-name">{exchange.status === null ? (exchange.answer === '' ? strings.waiting : strings.failed) : strings.answered(exchange.status)}</span>
                <span class="item-details" title={exchange.message}>
                  {exchange.message}
                </span>
                {exchange.answer !== '' && <pre class="stream-text">{exchange.answer}</pre>}
              </li>
            ))}
          </ol>
        )}
      </section>

      <section aria-labelledby="workbuddy-events" data-part="events">
        <div class="section-head">
          <h3 id="workbuddy-events">{strings.events}</h3>
          <button type="button" data-action="clear-events" disabled={session.events.value.length === 0} onClick={() => session.clearEvents()}>
            {strings.clear}
          </button>
        </div>
        {session.streamError.value && (
          <p class="field-error" data-field="stream-error">
            {session.streamError.value}
          </p>
        )}
        {session.events.value.length === 0 ? (
          <p class="hint">{strings.noEvents}</p>
        ) : (
          <ol class="plain-list stream-events" aria-live="polite">
            {session.events.value.map((item) => (
              <li key={item.seq} data-event={item.event}>
                <span class="item-name">{item.event}</span>
                <pre class="stream-text">{item.data}</pre>
              </li>
            ))}
          </ol>
        )}
      </section>

      <section aria-labelledby="workbuddy-artifact" data-part="artifact">
        <h3 id="workbuddy-artifact">{strings.artifact}</h3>
        <p class="hint">{strings.artifactHint}</p>
        <form class="settings-form" noValidate onSubmit={(event) => void saveArtifact(event)}>
          <Field label={strings.artifactAddress} error={artifactError.value}>
            {(control) => (
              <div class="path-row">
                <input
                  {...control}
                  name="artifact-url"
                  type="url"
                  value={saved.value.artifact}
                  onInput={(event) => {
                    keep({ artifact: event.currentTarget.value });
                    artifactError.value = null;
                  }}
                />
                <button type="submit" data-action="save-artifact">
                  {strings.saveAs}
                </button>
              </div>
            )}
          </Field>
        </form>
      </section>

      <section aria-labelledby="workbuddy-api" data-part="api">
        <h3 id="workbuddy-api">{strings.api}</h3>
        <p class="hint">{strings.apiHint}</p>
        <form class="settings-form" noValidate onSubmit={(event) => void callApi(event)}>
          <div class="path-row">
            <Field label={strings.apiMethod}>
              {(control) => (
                <select {...control} name="api-method" value={api.value.method} onChange={(event) => (api.value = { ...api.value, method: event.currentTarget.value })}>
                  {apiMethods.map((method) => (
                    <option key={method} value={method}>
                      {method}
                    </option>
                  ))}
                </select>
              )}
            </Field>
            <Field label={strings.apiPath} error={apiErrors.value.path ?? null} hint={strings.apiPathHint}>
              {(control) => (
                <input
                  {...control}
                  name="api-path"
                  value={api.value.path}
                  onInput={(event) => {
                    api.value = { ...api.value, path: event.currentTarget.value };
                    apiErrors.value = { ...apiErrors.value, path: undefined };
                  }}
                />
              )}
            </Field>
          </div>
          <Field label={strings.apiBody} error={apiErrors.value.body ?? null} hint={strings.apiBodyHint}>
            {(control) => (
              <textarea
                {...control}
                name="api-body"
                rows={3}
                value={api.value.body}
                onInput={(event) => {
                  api.value = { ...api.value, body: event.currentTarget.value };
                  apiErrors.value = { ...apiErrors.value, body: undefined };
                }}
              />
            )}
          </Field>
          <div class="form-actions">
            <button type="submit" data-action="call-api">
              {strings.apiSend}
            </button>
          </div>
        </form>
        {apiAnswer.value && (
          <div class="exchanges" data-field="api-answer">
            <span class="item-name">{strings.answered(apiAnswer.value.status)}</span>
            <pre class="stream-text">{apiAnswer.value.body === '' ? strings.apiEmptyAnswer : apiAnswer.value.body}</pre>
          </div>
        )}
      </section>
    </ViewSection>
  );
}
