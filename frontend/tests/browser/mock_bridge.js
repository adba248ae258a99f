// A stand-in for the host's injected bridge. Tests set window.__mockConfig first:
//   responses: { command: { value } | { error } | { hold: true } }  (overrides the built-ins; a
//     held answer given an error fails with it when released)
//   unavailable: the host's answer to each command this mock does not answer (the harness fills it
//     from the front end's bridge texts, so the host's text is written in one place)
//   todos: initial to-do records
//   secrets: initial keyring entries by account (secure_get_secret, secure_set_secret, secure_delete_secret)
//   storage: the page's local storage at start (emptied otherwise)
//   transcriptions: stored transcription records, newest first (the local_transcription_* record
//     commands answer from them, and the audio editor's edits store their results among them;
//     without it those commands are not bound)
//   playableMedia: true makes every media URL a real 20-second silent WAV (a blob), so players load and seek
//   recoveries: interrupted live sessions (live_translation_recoveries, _recover, _discard_recovery)
//   card: the recording card as the host reports it (the recording_card_* commands and their
//     recording-card-event messages): { adapter: false makes every scan and connect fail as on a
//     machine without one, cards: the cards a scan finds (DiscoveredDevice records), device: what
//     a connected card reports of itself, manufacturerCodeSet, liveFeedEnabled, savedDevice,
//     battery and memory as its queries answer them, files: the recordings it lists (CardFileEntry
//     records), stallDownload: a download that never ends by itself }
//   inspirations: stored inspiration notes, newest first (the inspiration_* commands answer from
//     them: saves take pending images and memos, a transcription completes with "transcribed
//     text", the memo records until stopped; without it those commands are not bound)
// and drive it through window.__mock (calls, mediaIds, emit, release, listenerCount, openChannels,
// sendToChannel).
(() => {
  const config = window.__mockConfig ?? {};
  const calls = [];
  const mediaIds = [];
  const listeners = new Map();
  const held = new Map();
  let nextListener = 1;
  let nextChannel = 1;
  const channels = new Map(); // id -> handler, while open
  let nextTodo = 1;
  const todos = [...(config.todos ?? [])];
  const secrets = new Map(Object.entries(config.secrets ?? {}));
  const transcriptions = config.transcriptions ? [...config.transcriptions] : undefined;
  const recoveries = config.recoveries ? [...config.recoveries] : undefined;
  const card = config.card ? cardModel(config.card) : undefined;
  const inspirations = config.inspirations ? inspirationModel(config.inspirations) : undefined;
  localStorage.clear();
  for (const [key, value] of Object.entries(config.storage ?? {})) localStorage.setItem(key, value);

  const builtins = {
    todo_list: () => [...todos].sort((a, b) => String(b.createdAt).localeCompare(String(a.createdAt))),
    // The host's own refusals are not repeated here: a test that needs one states it in `responses`.
    todo_save: ({ todo }) => {
      const now = new Date(Date.UTC(2026, 0, 1, 0, 0, nextTodo)).toISOString();
      const stored = { ...todo };
      if (typeof stored.id !== 'string' || stored.id.trim() === '') stored.id = `todo:${nextTodo++}`;
      if (!('createdAt' in stored)) stored.createdAt = now;
      stored.updatedAt = now;
      if (!('completed' in stored)) stored.completed = false;
      const at = todos.findIndex((t) => t.id === stored.id);
      if (at >= 0) todos[at] = stored;
      else todos.push(stored);
      return stored;
    },
    secure_get_secret: ({ account }) => secrets.get(account) ?? null,
    secure_set_secret: ({ account, value }) => {
      secrets.set(account, value);
      return null;
    },
    secure_delete_secret: ({ account }) => {
      secrets.delete(account);
      return null;
    },
    ...(transcriptions && {
      local_transcription_list: () => transcriptions,
      local_transcription_get: ({ id }) => transcriptions.find((record) => record.id === id) ?? null,
      local_transcription_delete: ({ id }) => {
        for (let i = transcriptions.length - 1; i >= 0; i--) if (transcriptions[i].id === id) transcriptions.splice(i, 1);
        return null;
      },
      local_transcription_retry: ({ id }) => {
        const record = transcriptions.find((each) => each.id === id);
        if (!record) throw `the mock holds no transcription ${id}`;
        return record;
      },
      audio_editor_status: () => ({ ffmpegAvailable: true }),
      audio_editor_cancel: () => null,
      audio_editor_trim: (args) => edited('clip', args),
      audio_editor_remove_silence: (args) => edited('desilenced', args),
      audio_editor_enhance_voice: (args) => edited('enhanced', args),
      audio_editor_merge: ({ sources, outName }) => edited('merged', { source: sources[0], outName }),
    }),
    ...(recoveries && {
      live_translation_recoveries: () => recoveries,
      live_translation_recover: ({ sessionId }) => {
        const at = recoveries.findIndex((session) => session.sessionId === sessionId);
        if (at < 0) throw `the mock holds no interrupted session ${sessionId}`;
        const [session] = recoveries.splice(at, 1);
        const recordId = `local:live:${sessionId}`;
        transcriptions?.unshift({ id: recordId, title: session.title, createdAt: session.startedAt, status: 'completed', segments: [] });
        return { sessionId, recordId, startedAt: session.startedAt, durationMs: 1000, segments: [], autoStoppedSilence: false };
      },
      live_translation_discard_recovery: ({ sessionId }) => {
        const at = recoveries.findIndex((session) => session.sessionId === sessionId);
        if (at >= 0) recoveries.splice(at, 1);
        return null;
      },
    }),
    ...(card && card.commands),
    ...(inspirations && inspirations.commands),
    todo_delete: ({ id }) => {
      for (let i = todos.length - 1; i >= 0; i--) if (todos[i].id === id) todos.splice(i, 1);
      return null;
    },
  };

  // An edit's result as the host stores it: a new finished record first in the list, or the
  // source record pointing at the new file.
  let nextEdit = 1;
  function edited(suffix, { source, outName, overwrite }) {
    const record = transcriptions.find((each) => each.id === source);
    if (!record) throw '找不到指定的本地音频记录';
    const file = `${outName ?? `audio-edit-${suffix}`}-${String(nextEdit++).padStart(32, '0')}.m4a`;
    if (overwrite) {
      record.sourcePath = `/edits/${file}`;
      return record;
    }
    const now = new Date(Date.UTC(2026, 1, 1, 0, 0, nextEdit)).toISOString();
    const made = {
      id: `local:edit-${nextEdit}`, title: file, sourcePath: `/edits/${file}`, createdAt: now, updatedAt: now,
      transcriptText: '', status: 'completed', progressPhase: 'completed', engine: 'funasr', modelId: 'funasr-paraformer',
      segments: [], durationMs: 5000,
    };
    transcriptions.unshift(made);
    return made;
  }

  function answer(command, args) {
    const response = config.responses?.[command];
    if (response && 'hold' in response) {
      return new Promise((resolve) => held.set(command, resolve)).then(() =>
        'error' in response ? Promise.reject(response.error) : (response.value ?? null),
      );
    }
    if (response && 'error' in response) return Promise.reject(response.error);
    if (response && 'value' in response) return Promise.resolve(response.value);
    const builtin = builtins[command];
    if (builtin) {
      try {
        return Promise.resolve(builtin(args ?? {}));
      } catch (text) {
        return Promise.reject(text);
      }
    }
    return Promise.reject(config.unavailable?.[command] ?? `the mock bridge has no answer for ${command}`);
  }

  // 20 s of 8 kHz mono 16-bit silence, made once.
  let silentWavUrl;
  function silentWav() {
    if (silentWavUrl) return silentWavUrl;
    const rate = 8000;
    const bytes = rate * 2 * 20;
    const view = new DataView(new ArrayBuffer(44 + bytes));
    const text = (at, value) => [...value].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
    text(0, 'RIFF');
    view.setUint32(4, 36 + bytes, true);
    text(8, 'WAVEfmt ');
    view.setUint32(16, 16, true);
    view.setUint16(20, 1, true);
    view.setUint16(22, 1, true);
    view.setUint32(24, rate, true);
    view.setUint32(28, rate * 2, true);
    view.setUint16(32, 2, true);
    view.setUint16(34, 16, true);
    text(36, 'data');
    view.setUint32(40, bytes, true);
    silentWavUrl = URL.createObjectURL(new Blob([view.buffer], { type: 'audio/wav' }));
    return silentWavUrl;
  }

  // The host's inspirations: notes kept in order, images staged under counted names, one memo.
  function inspirationModel(initial) {
    const notes = [...initial];
    let next = 1;
    let voice = null;
    let cloud = null;
    const address = (id) => `local-media://localhost/${[...id].map((c) => (/[A-Za-z0-9]/.test(c) ? c : `%${c.charCodeAt(0).toString(16).toUpperCase()}`)).join('')}`;
    const staged = (source, extension) => {
      const name = `${source}-${next++}.${extension}`;
      return { path: `/data/inspirations/staging/${name}`, url: address(`staging:${name}`) };
    };
    const find = (id) => notes.find((note) => note.id === id);
    return {
      commands: {
        inspiration_list: () => notes,
        inspiration_save: ({ inspiration }) => {
          const now = new Date(Date.UTC(2026, 2, 1, 0, 0, next)).toISOString();
          const id = inspiration.id ?? `inspiration:${String(next++).padStart(8, '0')}-0000-4000-8000-000000000000`;
          const note = find(id) ?? { id, createdAt: now, transcriptStatus: 'none', tags: [] };
          note.text = String(inspiration.text ?? '').trim();
          if ('tags' in inspiration) note.tags = inspiration.tags;
          note.updatedAt = now;
          if (inspiration.pendingAudioPath && !note.audio) note.audio = { file: 'audio.wav', durationMs: inspiration.pendingAudioDurationMs ?? 0 };
          if (inspiration.pendingImages)
            note.images = inspiration.pendingImages.map((image, at) => ({ file: `img-${at + 1}.${image.sourcePath.split('.').pop()}` }));
          if (!find(id)) notes.unshift(note);
          return note;
        },
        inspiration_delete: ({ id }) => {
          for (let i = notes.length - 1; i >= 0; i--) if (notes[i].id === id) notes.splice(i, 1);
          return null;
        },
        inspiration_transcribe: ({ id }) => {
          const note = find(id);
          if (!note) throw 'Inspiration not found';
          Object.assign(note, { transcriptStatus: 'completed', transcriptError: null, transcript: 'transcribed text' });
          return note;
        },
        inspiration_image_url: ({ id, file }) => (find(id) ? address(`${id}/${file}`) : null),
        inspiration_audio_url: ({ id }) => (find(id) ? address(id) : null),
        inspiration_stage_image: () => staged('paste', 'png'),
        inspiration_stage_image_from_path: ({ path }) => staged('pick', path.split('.').pop().toLowerCase()),
        inspiration_voice_state: () => voice ?? { state: 'idle', captureId: null, elapsedMs: 0, level: 0 },
        inspiration_voice_start: () => (voice ??= { state: 'recording', captureId: 'capture-1', elapsedMs: 0, level: 0 }),
        inspiration_voice_stop: () => {
          if (!voice) throw 'no inspiration voice capture';
          const path = `/data/inspirations/${voice.captureId}/audio.wav`;
          voice = null;
          return { audioPath: path, durationMs: 2500 };
        },
        inspiration_voice_cancel: () => {
          voice = null;
          return null;
        },
        inspiration_cloud_status: () => cloud ?? { bound: false, paused: false },
        inspiration_cloud_bind: ({ userId, apiBase }) => {
          if (userId.trim() === '' || apiBase.trim() === '') throw 'userId and apiBase are required';
          cloud = { bound: true, userId: userId.trim(), apiBase: apiBase.trim(), cursor: '', pendingOps: 0, conflicts: 0, lastSyncAt: null, lastError: null, paused: false, recordStates: {} };
          return cloud;
        },
        inspiration_cloud_unbind: () => {
          cloud = null;
          return null;
        },
        inspiration_cloud_sync: () => {
          if (!cloud) return { skipped: 'unbound' };
          cloud.lastSyncAt = '2026-03-01T00:00:00.000Z';
          return { appliedChanges: 1, conflicts: 0, cursor: 'c1', deletedChanges: 0, error: null, paused: null, pendingOps: 0, submitted: 1 };
        },
      },
    };
  }

  // The host's card: a scan finds the configured cards (the strongest signal first, as the host
  // sorts them), a connect pairs at once.
  function cardModel(settings) {
    const noAdapter = '没有可用的蓝牙适配器 / No Bluetooth adapter available';
    const state = {
      adapter: settings.adapter !== false,
      scanning: false,
      discovered: [],
      device: null,
      manufacturerCodeSet: settings.manufacturerCodeSet ?? false,
      liveFeedEnabled: settings.liveFeedEnabled ?? true,
      savedDevice: settings.savedDevice ?? null,
      battery: null,
      memory: null,
      recording: null,
      files: [],
      transfer: null,
    };
    let transferTimers = [];
    const stopTransfer = () => {
      for (const timer of transferTimers) clearTimeout(timer);
      transferTimers = [];
    };
    const report = (transfer) => {
      state.transfer = transfer;
      cardEvent({ type: 'transfer', transfer });
    };
    const cardEvent = (payload) => setTimeout(() => deliver('recording-card-event', payload), 0);
    const strength = (device) => device.rssi ?? -32768;
    const snapshot = () => ({
      bluetoothReady: state.adapter && (state.scanning || state.device !== null || state.discovered.length > 0),
      bluetoothError: null,
      connected: state.device !== null,
      scanning: state.scanning,
      discovered: [...state.discovered].sort((a, b) => strength(b) - strength(a)),
      device: state.device,
      battery: state.battery,
      memory: state.memory,
      recording: state.recording,
      files: state.files,
      transfer: state.transfer,
      liveFeedEnabled: state.liveFeedEnabled,
      manufacturerCodeSet: state.manufacturerCodeSet,
      savedDevice: state.savedDevice,
    });
    const commands = {
      recording_card_state: () => snapshot(),
      recording_card_scan_start: () => {
        if (!state.adapter) throw noAdapter;
        if (state.scanning) return null;
        state.scanning = true;
        state.discovered = [];
        cardEvent({ type: 'scan-state', scanning: true });
        for (const found of settings.cards ?? []) {
          state.discovered.push(found);
          cardEvent({ type: 'scan', device: found });
        }
        return null;
      },
      recording_card_scan_stop: () => {
        state.scanning = false;
        cardEvent({ type: 'scan-state', scanning: false });
        return null;
      },
      recording_card_connect: ({ device }) => {
        if (!state.adapter) throw noAdapter;
        if (state.device) throw '已连接设备，请先断开 / already connected';
        if (!state.discovered.some((found) => found.id === device.id)) throw '设备不在扫描结果中，请重新扫描 / device not in scan results';
        state.device = { id: device.id, name: device.name, mac: device.id, protocolVersion: device.protocolVersion, sku: device.sku, softwareVersion: null, hardwareVersion: null };
        state.savedDevice = { id: device.id, name: device.name };
        cardEvent({ type: 'connected', deviceId: device.id });
        const ready = { ...state.device, ...(settings.device ?? {}) };
        setTimeout(() => {
          state.device = ready;
          state.battery = settings.battery ?? null;
          state.memory = settings.memory ?? null;
          deliver('recording-card-event', { type: 'connection', connected: true, device: ready });
        }, 0);
        return snapshot();
      },
      recording_card_disconnect: () => {
        state.device = null;
        cardEvent({ type: 'connection', connected: false, reason: 'disconnected by user' });
        return null;
      },
      recording_card_set_manufacturer_code: ({ code }) => {
        state.manufacturerCodeSet = code.trim() !== '';
        cardEvent({ type: 'settings', manufacturerCodeSet: state.manufacturerCodeSet });
        return null;
      },
      recording_card_query: ({ kind }) => {
        if (!state.device) throw '设备未连接 / device not connected';
        if (kind === 'battery') state.battery = settings.battery ?? { left: 0, right: 0, main: 0 };
        else if (kind === 'memory') state.memory = settings.memory ?? { freeKb: 0, totalKb: 0 };
        else if (kind !== 'version') throw `unknown query kind: ${kind}`;
        return null;
      },
      recording_card_record: ({ action, mode }) => {
        if (!state.device) throw '设备未连接 / device not connected';
        if (action === 'mark') {
          cardEvent({ type: 'mark' });
          return null;
        }
        const statuses = { start: 'recording', resume: 'recording', pause: 'paused', stop: 'idle' };
        if (!(action in statuses)) throw `unknown record action: ${action}`;
        const current = state.recording?.mode ?? 'meeting';
        const chosen = ['call', 'media'].includes(mode) ? mode : 'meeting';
        state.recording = { status: statuses[action], mode: action === 'start' ? chosen : current, durationMs: 0 };
        cardEvent({ type: 'record', recording: state.recording });
        return null;
      },
      recording_card_list_files: () => {
        if (!state.device) throw '设备未连接 / device not connected';
        state.files = [...(settings.files ?? [])];
        cardEvent({ type: 'files', files: state.files });
        return state.files;
      },
      recording_card_delete_file: ({ sn, name }) => {
        if (!state.device) throw '设备未连接 / device not connected';
        state.files = state.files.filter((file) => !(file.sn === sn && file.name === name));
        return null;
      },
      recording_card_download: ({ sn, name, size, autoDelete }) => {
        if (!state.device) throw '设备未连接 / device not connected';
        stopTransfer();
        const base = { sn, name, totalBytes: size, autoDelete, error: null, wavPath: null, opusPath: null };
        report({ ...base, receivedBytes: 0, finished: false });
        const steps = settings.stallDownload ? [0.25] : [0.25, 0.5, 1];
        steps.forEach((share, index) => {
          transferTimers.push(
            setTimeout(() => {
              report({ ...base, receivedBytes: Math.round(size * share), finished: false });
              if (share === 1) {
                const folder = `/home/user/.local/share/com.quarn.vellumkit/recordings/card/${state.device.id.replaceAll(':', '')}`;
                report({ ...base, receivedBytes: size, finished: true, wavPath: `${folder}/${name}-${sn}.wav`, opusPath: `${folder}/${name}-${sn}.opus` });
              }
            }, 40 * (index + 1)),
          );
        });
        return null;
      },
      recording_card_cancel_download: () => {
        if (!state.device) throw '设备未连接 / device not connected';
        if (!state.transfer || state.transfer.finished) throw 'no active transfer';
        stopTransfer();
        report({ ...state.transfer, finished: true, error: 'canceled' });
        return null;
      },
      recording_card_transcribe_source: ({ name, sn }) =>
        `/home/user/.local/share/com.quarn.vellumkit/recordings/card/${(state.device?.id ?? 'card').replaceAll(':', '')}/${name}-${sn}.wav`,
      recording_card_set_live_feed: ({ enabled }) => {
        state.liveFeedEnabled = enabled;
        cardEvent({ type: 'settings', liveFeed: enabled });
        return null;
      },
    };
    return { commands };
  }

  function deliver(event, payload) {
    for (const [id, handler] of listeners.get(event) ?? []) handler(payload, { event, id });
  }

  // The host's API as docs/bridge.md gives it, as far as the front end uses it.
  window.__QUARN__ = {
    invoke(command, args) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args ?? null)) });
      return answer(command, args);
    },
    listen(event, handler) {
      const id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      const unlisten = () => listeners.get(event)?.delete(id);
      unlisten.id = id;
      return Promise.resolve(unlisten);
    },
    Channel: class {
      constructor(handler) {
        this.id = nextChannel++;
        channels.set(this.id, handler);
      }
      toJSON() {
        return `__CHANNEL__:${this.id}`;
      }
      close() {
        channels.delete(this.id);
      }
    },
    mediaUrl(id) {
      mediaIds.push(id);
      return config.playableMedia ? silentWav() : `blob:media/${encodeURIComponent(id)}`;
    },
  };

  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI });
  });

  window.__mock = {
    calls,
    mediaIds,
    emit: deliver,
    release(command) {
      held.get(command)?.();
      held.delete(command);
    },
    isHeld: (command) => held.has(command),
    secrets: () => Object.fromEntries(secrets),
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    openChannels: () => channels.size,
    // A message from the host on a channel the page passed, as the host's window delivers it.
    sendToChannel(id, message) {
      channels.get(id)?.(message);
    },
  };
})();
