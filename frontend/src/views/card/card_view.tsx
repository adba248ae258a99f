// The recording card: Bluetooth's state, scanning with the cards found (strongest signal first, as
// the host sorts them), connecting and disconnecting, the connected card with its recorder and
// recordings, and the card settings.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import type { DiscoveredCard, RecordingCardState } from '../../host/answers';
import { EmptyState, LoadFailure } from '../../ui/empty_state';
import { useHostEvent, useResource, type Resource } from '../../ui/hooks';
import { KeyedList } from '../../ui/keyed_list';
import { ProgressLine } from '../../ui/progress_line';
import { ViewSection } from '../../ui/view_section';
import { useWindow } from '../../ui/window_context';
import { CardFiles } from './card_files';
import { CardRecorder, CardStatus } from './card_recorder';
import { CardSettings } from './card_settings';
import { cardStrings as strings } from './strings';

// Signal strengths change without an event: while a scan runs the list is read again this often.
const scanRefreshMs = 2000;

export function CardView() {
  const { host, notices } = useWindow();
  const state = useResource(() => notices.load(strings.loading, () => host.call('recording_card_state')));
  const pairing = useSignal(false);
  const level = useSignal<number | null>(null);

  useHostEvent('recording-card-event', (payload) => {
    switch (payload.type) {
      case 'error':
        notices.error(payload.message);
        break;
      case 'connection':
        pairing.value = false;
        if (payload.connected && payload.device) notices.info(strings.connected(String(payload.device.name ?? '')));
        void state.refresh();
        break;
      case 'scan':
      case 'scan-state':
      case 'connected':
      case 'settings':
      case 'files':
        void state.refresh();
        break;
      case 'record':
        if (payload.recording.status !== 'recording') level.value = null;
        void state.refresh();
        break;
      case 'level':
        level.value = payload.level;
        break;
      case 'transfer': {
        // Progress comes often: the transfer is taken from the event, not read again.
        const shown = state.value.value;
        if (shown) state.value.value = { ...shown, transfer: payload.transfer as RecordingCardState['transfer'] };
        break;
      }
    }
  });

  const current = state.value.value;
  const scanning = current?.scanning === true;
  useEffect(() => {
    if (!scanning) return;
    const timer = setInterval(() => void state.refresh(), scanRefreshMs);
    return () => clearInterval(timer);
  }, [scanning, state]);

  return (
    <ViewSection name="card" heading={strings.heading} refresh={{ label: strings.refresh, run: () => void state.refresh() }}>
      <LoadFailure resource={state} title={strings.loadFailed} />
      {current && (
        <>
          <BluetoothLine state={current} />
          {current.device ? (
            <>
              <ConnectedCard state={current} pairing={pairing.value} resource={state} />
              {!pairing.value && (
                <>
                  <CardRecorder state={current} resource={state} level={level.value} />
                  <CardFiles state={current} resource={state} />
                </>
              )}
            </>
          ) : (
            <Scanner state={current} resource={state} onConnecting={() => (pairing.value = true)} />
          )}
          <CardSettings state={current} resource={state} />
        </>
      )}
    </ViewSection>
  );
}

function BluetoothLine({ state }: { state: RecordingCardState }) {
  let text = strings.bluetoothUnknown;
  if (state.bluetoothError) text = strings.bluetoothError(state.bluetoothError);
  else if (state.bluetoothReady) text = strings.bluetoothReady;
  return (
    <p class="hint" data-field="bluetooth">
      {text}
    </p>
  );
}

interface ScannerProps {
  state: RecordingCardState;
  resource: Resource<RecordingCardState>;
  onConnecting: () => void;
}

function Scanner({ state, resource, onConnecting }: ScannerProps) {
  const { host, notices } = useWindow();
  const connecting = useSignal<string | null>(null);

  const toggleScan = async () => {
    if (state.scanning) await notices.run(strings.scanStopping, () => host.call('recording_card_scan_stop'));
    else await notices.run(strings.scanStarting, () => host.call('recording_card_scan_start'));
    await resource.refresh();
  };

  const connect = async (card: DiscoveredCard) => {
    connecting.value = card.id;
    try {
      const done = await notices.run(strings.connecting(card.name), () => host.call('recording_card_connect', { device: card }));
      if (done.ok) {
        onConnecting();
        resource.value.value = done.value;
      }
    } finally {
      connecting.value = null;
    }
  };

  return (
    <section aria-labelledby="card-scan-heading" data-part="scan">
      <div class="card-scan-head">
        <h3 id="card-scan-heading">{strings.found}</h3>
        <button type="button" data-action={state.scanning ? 'stop-scan' : 'scan'} onClick={() => void toggleScan()}>
          {state.scanning ? strings.stopScan : strings.scan}
        </button>
      </div>
      {state.scanning && <ProgressLine label={strings.scanning} />}
      {state.savedDevice && <p class="hint" data-field="saved-card">{strings.lastCard(state.savedDevice.name)}</p>}
      {state.discovered.length === 0 ? (
        <EmptyState title={state.scanning ? strings.noneFound : strings.notScanned}>
          {state.scanning && <p>{strings.noneFoundHint}</p>}
        </EmptyState>
      ) : (
        <KeyedList
          as="ul"
          name="cards"
          class="card-list"
          items={state.discovered}
          keyOf={(card) => card.id}
          render={(card) => (
            <li data-card={card.id}>
              <span class="card-name">{card.name}</span>
              <span class="card-detail">
                {strings.code(card.deviceCode)} · {strings.signal(card.rssi)}
              </span>
              <button
                type="button"
                data-action="connect"
                disabled={connecting.value !== null}
                aria-label={`${strings.connect} ${card.name}`}
                onClick={() => void connect(card)}
              >
                {strings.connect}
              </button>
            </li>
          )}
        />
      )}
    </section>
  );
}

interface ConnectedCardProps {
  state: RecordingCardState;
  pairing: boolean;
  resource: Resource<RecordingCardState>;
}

function ConnectedCard({ state, pairing, resource }: ConnectedCardProps) {
  const { host, notices } = useWindow();
  const device = state.device!;
  const disconnect = async () => {
    const done = await notices.run(strings.disconnecting, () => host.call('recording_card_disconnect'));
    if (done.ok) notices.info(strings.disconnected);
    await resource.refresh();
  };
  return (
    <section aria-labelledby="card-device-heading" data-part="device">
      <h3 id="card-device-heading">{strings.card}</h3>
      {pairing && <ProgressLine label={strings.pairing} />}
      <dl class="card-facts">
        <dt>{strings.cardName}</dt>
        <dd data-field="card-name">{device.name}</dd>
        <dt>{strings.cardId}</dt>
        <dd data-field="card-id">{device.id}</dd>
        <dt>{strings.firmware}</dt>
        <dd data-field="card-firmware">{device.softwareVersion ?? strings.unknown}</dd>
        <dt>{strings.hardware}</dt>
        <dd data-field="card-hardware">{device.hardwareVersion ?? strings.unknown}</dd>
      </dl>
      {!pairing && <CardStatus state={state} resource={resource} />}
      <div class="form-actions">
        <button type="button" data-action="disconnect" onClick={() => void disconnect()}>
          {strings.disconnect}
        </button>
      </div>
    </section>
  );
}
