// The local MCP endpoint for agents: on or off, its port, and its token, which is never shown:
// it is copied alone or inside a client configuration ready to paste, and can be replaced.
import { useSignal } from '@preact/signals';
import * as v from 'valibot';
import { copyText } from '../../ui/clipboard';
import { Field } from '../../ui/field';
import { useResource } from '../../ui/hooks';
import { useWindow } from '../../ui/window_context';
import { syncStrings as strings } from './strings';

const McpSettings = v.object({ enabled: v.boolean(), port: v.number(), token: v.string() });
type McpSettings = v.InferOutput<typeof McpSettings>;

export const endpointOf = (port: number) => `http://127.0.0.1:${port}/mcp`;

// What agent clients read from their MCP configuration file.
export function clientConfiguration(settings: McpSettings): string {
  return JSON.stringify(
    { mcpServers: { quarn: { type: 'http', url: endpointOf(settings.port), headers: { Authorization: `Bearer ${settings.token}` } } } },
    null,
    2,
  );
}

// The port Quarn's endpoint takes unless the user chose another.
const defaultMcpPort = 27125;

export function McpSettingsSection() {
  const { host, notices, confirmations } = useWindow();
  const stored = useResource(() => notices.load(strings.loading, async () => v.parse(McpSettings, await host.call('desktop_mcp_get'))));
  const port = useSignal<string | null>(null);
  const portError = useSignal<string | null>(null);

  const settings = stored.value.value;
  if (!settings) {
    if (stored.status.value !== 'failed') return null;
    // Settings that cannot be read (a token the keyring lost) are not a dead end: a new token
    // sets them up again, with the endpoint off until the user turns it on.
    const renew = async () => {
      const confirmed = await confirmations.ask({ title: strings.rotateTitle, message: strings.rotateMessage, confirmLabel: strings.rotateButton });
      if (!confirmed) return;
      const applied = await notices.run(strings.saving, async () =>
        v.parse(McpSettings, await host.call('desktop_mcp_configure', { enabled: false, port: defaultMcpPort, rotate: true })),
      );
      if (!applied.ok) return;
      stored.value.value = applied.value;
      notices.info(strings.rotated);
    };
    return (
      <section aria-labelledby="mcp-heading" data-part="mcp">
        <h3 id="mcp-heading">{strings.mcp}</h3>
        <p class="hint" data-field="mcp-unreadable">
          {strings.mcpUnreadable}
        </p>
        <div class="form-actions">
          <button type="button" data-action="rotate-token" onClick={() => void renew()}>
            {strings.rotate}
          </button>
        </div>
      </section>
    );
  }
  const portText = port.value ?? String(settings.port);

  const apply = async (enabled: boolean, rotate: boolean) => {
    const number = Number(portText);
    if (!Number.isInteger(number) || number < 1024 || number > 65535) {
      portError.value = strings.portInvalid;
      return false;
    }
    const applied = await notices.run(strings.saving, async () => v.parse(McpSettings, await host.call('desktop_mcp_configure', { enabled, port: number, rotate })));
    if (!applied.ok) return false;
    stored.value.value = applied.value;
    port.value = null;
    return true;
  };

  const copy = async (text: string) => {
    if (await copyText(text)) notices.info(strings.copied);
    else notices.error(strings.copyFailed);
  };

  const rotate = async () => {
    const confirmed = await confirmations.ask({ title: strings.rotateTitle, message: strings.rotateMessage, confirmLabel: strings.rotateButton });
    if (confirmed && (await apply(settings.enabled, true))) notices.info(strings.rotated);
  };

  return (
    <section aria-labelledby="mcp-heading" data-part="mcp">
      <h3 id="mcp-heading">{strings.mcp}</h3>
      <p class="hint">{strings.mcpHint}</p>
      <form
        class="settings-form"
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          void apply(settings.enabled, false).then((done) => done && notices.info(strings.saved));
        }}
      >
        <label class="check">
          <input type="checkbox" name="mcp-enabled" checked={settings.enabled} onChange={(event) => void apply(event.currentTarget.checked, false)} />
          {strings.mcpEnabled}
        </label>
        <Field label={strings.port} error={portError.value}>
          {(control) => (
            <div class="path-row">
              <input
                {...control}
                name="mcp-port"
                inputMode="numeric"
                value={portText}
                onInput={(event) => {
                  port.value = event.currentTarget.value;
                  portError.value = null;
                }}
              />
              <button type="submit" data-action="save-mcp">
                {strings.save}
              </button>
            </div>
          )}
        </Field>
        <p class="hint" data-field="mcp-endpoint">
          {settings.enabled ? strings.endpoint(endpointOf(settings.port)) : strings.mcpOff}
        </p>
        <p class="hint">{strings.tokenHidden}</p>
        <div class="form-actions">
          <button type="button" data-action="copy-token" onClick={() => void copy(settings.token)}>
            {strings.copyToken}
          </button>
          <button type="button" data-action="copy-config" onClick={() => void copy(clientConfiguration(settings))}>
            {strings.copyConfig}
          </button>
          <button type="button" data-action="rotate-token" onClick={() => void rotate()}>
            {strings.rotate}
          </button>
        </div>
      </form>
    </section>
  );
}
