// A stand-in for the host's injected bridge. Tests set window.__mockConfig first:
//   responses: { command: { value } | { error } | { hold: true } }  (overrides the built-ins)
//   todos: initial to-do records
//   secrets: initial keyring entries by account (secure_get_secret, secure_set_secret, secure_delete_secret)
//   storage: the page's local storage at start (emptied otherwise)
// and drive it through window.__mock (calls, mediaIds, emit, release, listenerCount, openChannels).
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
  localStorage.clear();
  for (const [key, value] of Object.entries(config.storage ?? {})) localStorage.setItem(key, value);

  const builtins = {
    todo_list: () => [...todos].sort((a, b) => String(b.createdAt).localeCompare(String(a.createdAt))),
    todo_save: ({ todo }) => {
      if (!todo || typeof todo !== 'object' || Array.isArray(todo)) throw 'Todo must be an object';
      if (typeof todo.title !== 'string' || todo.title.trim() === '') throw 'Todo title is required';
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
    todo_delete: ({ id }) => {
      for (let i = todos.length - 1; i >= 0; i--) if (todos[i].id === id) todos.splice(i, 1);
      return null;
    },
  };

  function answer(command, args) {
    const response = config.responses?.[command];
    if (response && 'hold' in response) {
      return new Promise((resolve) => held.set(command, resolve)).then(() => response.value ?? null);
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
    return Promise.reject(`${command} is not available in this build yet`);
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
      return `blob:media/${encodeURIComponent(id)}`;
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
  };
})();
