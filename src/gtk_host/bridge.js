// Quarn's bridge, injected at document start into the top frame of Quarn's own pages.
// The host fills in the loopback media endpoint of this run where the media base is read below.
(function () {
  'use strict';
  if (location.protocol !== 'app:' || window.__QUARN__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quarn;
  if (!handler) return;
  const mediaBase = __QUARN_MEDIA_BASE__;

  function toBase64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  // headers: a plain object or a Headers instance.
  function invoke(cmd, args, headers) {
    const message = { cmd: String(cmd) };
    if (args instanceof ArrayBuffer) message.bytes = toBase64(new Uint8Array(args));
    else if (ArrayBuffer.isView(args)) message.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    else message.args = args === undefined ? {} : args;
    if (headers) message.headers = Object.fromEntries(new Headers(headers));
    let text;
    try {
      text = JSON.stringify(message);
    } catch (error) {
      return Promise.reject(String(error));
    }
    return handler.postMessage(text).then((answer) => {
      const { ok, value } = JSON.parse(answer);
      if (ok) return value;
      throw value;
    });
  }

  const listeners = new Map(); // event name -> Map(id -> handler)
  let nextListener = 1;
  function listen(event, callback) {
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    const stop = () => unlisten(event, id);
    stop.id = id;
    return Promise.resolve(stop);
  }
  function encodeMediaId(id) {
    const slash = id.indexOf('/');
    if (slash < 0) return encodeURIComponent(id);
    return encodeURIComponent(id.slice(0, slash)) + '/' + encodeURIComponent(id.slice(slash + 1));
  }

  function unlisten(event, id) {
    const map = listeners.get(event);
    if (map) map.delete(id);
  }
  function once(event, callback) {
    let stop = null;
    const promise = listen(event, (payload, meta) => {
      if (stop) stop();
      callback(payload, meta);
    });
    promise.then((fn) => { stop = fn; });
    return promise;
  }

  const channels = new Map(); // id -> Channel
  let nextChannel = 1;
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      this.nextIndex = 0;
      this.pending = new Map();
      channels.set(this.id, this);
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
    close() { channels.delete(this.id); }
    deliver(index, message) {
      this.pending.set(index, message);
      while (this.pending.has(this.nextIndex)) {
        const next = this.pending.get(this.nextIndex);
        this.pending.delete(this.nextIndex++);
        try { this.onmessage(next); } catch (error) { console.error(error); }
      }
    }
  }

  Object.defineProperty(window, '__quarnBridge', {
    value: Object.freeze({
      deliverEvent(event, payload) {
        const map = listeners.get(event);
        if (!map) return;
        for (const [id, callback] of [...map]) {
          try { callback(payload, { event, id }); } catch (error) { console.error(error); }
        }
      },
      deliverChannel(id, index, message) {
        const channel = channels.get(id);
        if (channel) channel.deliver(index, message);
      },
    }),
  });

  Object.defineProperty(window, '__QUARN__', {
    value: Object.freeze({
      invoke,
      listen,
      unlisten,
      once,
      emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
      emitTo: (target, event, payload) => invoke('plugin:event|emit_to', { target, event, payload }),
      Channel,
      localMediaUrl: (id) => 'local-media://localhost/' + encodeMediaId(String(id)),
      mediaUrl: (id) => mediaBase + encodeMediaId(String(id)),
    }),
  });
})();
