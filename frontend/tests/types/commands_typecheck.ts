// Not run: `tsc` checks this file with the rest (scripts/frontend build and test), and every
// `@ts-expect-error` line must fail to type-check for the check to pass. A wrong command name, a
// missing, unknown or mistyped argument, or an unknown plug-in key is a compile error.
import { Host } from '../../src/host/commands';
import type { FakeBridge } from '../support/fake_bridge';

export async function callsThatMustNotCompile(bridge: FakeBridge): Promise<void> {
  const host = new Host(bridge, 'main');

  // Right: these compile.
  await host.call('todo_list');
  await host.call('todo_delete', { id: 'todo:1' });
  await host.call('open_about_window', {});
  await host.call('open_about_window', { title: null });
  await host.call('diagnostics_read_logs', { maxBytes: 0 });
  await host.call('inspiration_stage_image', new Uint8Array([1, 2]));
  await host.plugin('plugin:window|close', { label: 'main' });
  const info = await host.call('get_app_info');
  info.version.toUpperCase();

  // @ts-expect-error: no such command
  await host.call('todo_lsit');
  // @ts-expect-error: a required argument is missing
  await host.call('todo_delete', {});
  // @ts-expect-error: the arguments are missing altogether
  await host.call('todo_delete');
  // @ts-expect-error: a mistyped argument
  await host.call('todo_delete', { id: 42 });
  // @ts-expect-error: an argument the command does not take
  await host.call('todo_delete', { id: 'todo:1', force: true });
  // @ts-expect-error: a command without arguments takes none
  await host.call('todo_list', { id: 'x' });
  // @ts-expect-error: a record argument with a missing member
  await host.call('live_translation_resume', { request: { sessionId: 's', epoch: 1 } });
  // @ts-expect-error: a boolean argument given as text
  await host.call('diagnostics_prepare_report', { markdown: '', attachments: [], includeLogs: 'yes' });
  // @ts-expect-error: named arguments where the command reads the body bytes
  await host.call('inspiration_stage_image', { bytes: [1] });
  // @ts-expect-error: not a plug-in key the pages may call
  await host.plugin('plugin:shell|execute', {});
  // @ts-expect-error: the checked answer has no such member
  info.versoin.toUpperCase();
}
