#!/usr/bin/env node
// Writes src/generated/commands.ts and src/generated/events.ts from the host's command and event
// tables as `quarn invoke --list --json` prints them, so that a call with a wrong name, a missing
// argument or a mistyped one, or a listener of an event the host does not send, fails the front
// end's type check, and every event's payload is checked against its schema when it arrives.
//
//   node tools/generate_commands.mjs <table.json | -> [--out <folder>] [--check <folder>]
//
// --out writes both modules into the folder (each only when its text changes); --check compares
// them with the folder's and exits 1 when one differs; without either the modules go to standard
// output.
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';

// How each argument type of the listing is written in TypeScript. Arguments the host supplies
// itself ("from": "host") take no member, except the raw request, which makes the whole body.
const argumentTypes = {
  channel: () => 'Channel',
  text: () => 'string',
  bool: () => 'boolean',
  integer: () => 'number',
  port: () => 'number',
  number: () => 'number',
  count: () => 'number',
  json: () => 'JsonValue',
  text_list: () => 'string[]',
  bytes: () => 'number[]',
  record: (param) => `CommandRecords[${quote(param.typeName)}]`,
  record_list: (param) => `CommandRecords[${quote(param.typeName)}][]`,
};
const hostTypes = new Set(['app', 'window', 'state', 'request']);

function quote(text) {
  return JSON.stringify(text);
}

function fail(message) {
  process.stderr.write(`generate_commands: ${message}\n`);
  process.exit(2);
}

function readTable(source) {
  const text = source === '-' ? readFileSync(0, 'utf8') : readFileSync(source, 'utf8');
  let table;
  try {
    table = JSON.parse(text);
  } catch (error) {
    fail(`the command table is not JSON: ${error.message}`);
  }
  const commands = table?.commands;
  if (table?.version !== 1 || !Array.isArray(commands)) fail('not a command listing of version 1');
  const pluginKeys = Array.isArray(table?.pluginKeys) ? table.pluginKeys : [];
  for (const command of commands) {
    if (typeof command?.name !== 'string' || !/^[a-z][a-z0-9_]*$/.test(command.name)) {
      fail(`a command has no usable name: ${JSON.stringify(command)}`);
    }
    if (command.kind !== 'sync' && command.kind !== 'async') fail(`${command.name}: unknown kind ${command.kind}`);
    if (!Array.isArray(command.params)) fail(`${command.name}: no parameter list`);
    for (const param of command.params) {
      if (typeof param?.key !== 'string' || param.key === '') fail(`${command.name}: a parameter has no key`);
      const known =
        (param.from === 'host' && hostTypes.has(param.type)) ||
        (param.from === 'frontend' && Object.hasOwn(argumentTypes, param.type));
      if (!known) fail(`${command.name}: ${param.key} has the unknown type ${param.type}`);
      if (param.type.startsWith('record') && typeof param.typeName !== 'string') {
        fail(`${command.name}: record parameter ${param.key} names no type`);
      }
    }
  }
  for (const key of pluginKeys) {
    if (typeof key !== 'string' || !/^plugin:[^|]+\|.+$/.test(key)) fail(`not a plug-in key: ${JSON.stringify(key)}`);
  }
  const events = Array.isArray(table?.events) ? table.events : [];
  for (const event of events) checkEvent(event);
  return { commands, pluginKeys, events };
}

function checkEvent(event) {
  if (typeof event?.name !== 'string' || !/^[a-z][a-z-]*$/.test(event.name)) fail(`an event has no usable name: ${JSON.stringify(event)}`);
  if (event.target !== 'all' && event.target !== 'main') fail(`${event.name}: unknown target ${event.target}`);
  const payload = event.payload;
  const checkMembers = (members) => {
    if (!Array.isArray(members)) fail(`${event.name}: no member list`);
    for (const member of members) {
      if (typeof member?.key !== 'string' || member.key === '') fail(`${event.name}: a member has no key`);
      if (!Object.hasOwn(memberSchemas, member.type)) fail(`${event.name}: ${member.key} has the unknown type ${member.type}`);
      if (member.type.startsWith('record') && typeof member.typeName !== 'string') {
        fail(`${event.name}: record member ${member.key} names no type`);
      }
    }
  };
  if (payload?.kind === 'text') {
    if (!Array.isArray(payload.values) || payload.values.length === 0) fail(`${event.name}: a text payload lists no values`);
  } else if (payload?.kind === 'object') {
    checkMembers(payload.members);
  } else if (payload?.kind === 'variant') {
    if (!Array.isArray(payload.variants) || payload.variants.length === 0) fail(`${event.name}: no variants`);
    for (const variant of payload.variants) {
      if (typeof variant?.type !== 'string' || variant.type === '') fail(`${event.name}: a variant has no type`);
      checkMembers(variant.members);
    }
  } else {
    fail(`${event.name}: unknown payload kind ${payload?.kind}`);
  }
}

function argumentsType(command) {
  if (command.params.some((param) => param.from === 'host' && param.type === 'request')) return 'RawBody';
  const members = command.params
    .filter((param) => param.from === 'frontend')
    .map((param) => {
      const type = argumentTypes[param.type](param);
      const key = /^[A-Za-z_$][\w$]*$/.test(param.key) ? param.key : quote(param.key);
      return param.optional ? `${key}?: ${type} | null` : `${key}: ${type}`;
    });
  return members.length === 0 ? 'NoArgs' : `{ ${members.join('; ')} }`;
}

export function renderModule({ commands, pluginKeys }) {
  const byName = [...commands].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  const lines = [
    '// Generated by tools/generate_commands.mjs from the host\'s command table',
    '// (`quarn invoke --list --json`); `scripts/frontend generate` writes it again. Do not edit.',
    "import type { CommandRecords } from '../host/records';",
    "import type { Channel, JsonValue, NoArgs, RawBody } from '../host/values';",
    '',
    `// The ${byName.length} commands and the arguments the front end passes to each.`,
    'export interface CommandArgs {',
    ...byName.map((command) => `  ${command.name}: ${argumentsType(command)};`),
    '}',
    '',
    'export type CommandName = keyof CommandArgs;',
    '',
    '// How each command runs on the host: at once on the thread that got it, or as a task.',
    'export const commandKinds = {',
    ...byName.map((command) => `  ${command.name}: ${quote(command.kind)},`),
    "} as const satisfies Record<CommandName, 'sync' | 'async'>;",
    '',
    '// The plug-in commands a page of the application may call.',
    'export const pluginKeys = [',
    ...[...pluginKeys].sort().map((key) => `  ${quote(key)},`),
    '] as const;',
    '',
    'export type PluginKey = (typeof pluginKeys)[number];',
    '',
  ];
  return lines.join('\n');
}

// How each member type of an event payload is checked (valibot); records by their schema in
// host/event_records.ts.
const memberSchemas = {
  text: (member) => (member.values ? `v.picklist([${member.values.map(quote).join(', ')}])` : 'v.string()'),
  bool: () => 'v.boolean()',
  integer: () => 'v.pipe(v.number(), v.integer())',
  number: () => 'v.number()',
  json: () => 'v.unknown()',
  record: (member) => `eventRecords[${quote(member.typeName)}]`,
  record_list: (member) => `v.array(eventRecords[${quote(member.typeName)}])`,
};

function memberSchema(member) {
  let schema = memberSchemas[member.type](member);
  if (member.nullable) schema = `v.nullable(${schema})`;
  if (member.optional) schema = `v.optional(${schema})`;
  const key = /^[A-Za-z_$][\w$]*$/.test(member.key) ? member.key : quote(member.key);
  return `${key}: ${schema}`;
}

function objectSchema(members, type) {
  const entries = [...(type === undefined ? [] : [`type: v.literal(${quote(type)})`]), ...members.map(memberSchema)];
  return entries.length === 0 ? 'v.object({})' : `v.object({ ${entries.join(', ')} })`;
}

function payloadSchema(payload) {
  if (payload.kind === 'text') return `v.picklist([${payload.values.map(quote).join(', ')}])`;
  if (payload.kind === 'object') return objectSchema(payload.members);
  const variants = payload.variants.map((variant) => `    ${objectSchema(variant.members, variant.type)},`);
  return ['v.variant("type", [', ...variants, '  ])'].join('\n');
}

export function renderEvents({ events }) {
  const byName = [...events].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  const lines = [
    '// Generated by tools/generate_commands.mjs from the host\'s event table',
    '// (`quarn invoke --list --json`); `scripts/frontend generate` writes it again. Do not edit.',
    "import * as v from 'valibot';",
    "import { eventRecords } from '../host/event_records';",
    '',
    `// The ${byName.length} events the host sends and the schema of each one's payload.`,
    'export const eventSchemas = {',
    ...byName.map((event) => `  ${quote(event.name)}: ${payloadSchema(event.payload)},`),
    '};',
    '',
    'export type EventName = keyof typeof eventSchemas;',
    'export type EventPayload<E extends EventName> = v.InferOutput<(typeof eventSchemas)[E]>;',
    '',
  ];
  return lines.join('\n');
}

function main(argv) {
  const [source, ...options] = argv;
  if (!source) fail('usage: generate_commands.mjs <table.json | -> [--out <folder>] [--check <folder>]');
  const table = readTable(source);
  const modules = { 'commands.ts': renderModule(table), 'events.ts': renderEvents(table) };
  for (let i = 0; i < options.length; i += 2) {
    const [option, folder] = [options[i], options[i + 1]];
    if (!folder) fail(`${option} needs a folder`);
    if (option !== '--out' && option !== '--check') fail(`unknown option ${option}`);
    for (const [name, module] of Object.entries(modules)) {
      const file = join(folder, name);
      const current = existsSync(file) ? readFileSync(file, 'utf8') : null;
      if (option === '--out') {
        if (current !== module) writeFileSync(file, module);
        process.stdout.write(current === module ? `${file} is up to date\n` : `${file} written\n`);
      } else if (current !== module) {
        process.stderr.write(
          `${file} does not follow the host's command table; run scripts/frontend generate <path to quarn>\n`,
        );
        process.exit(1);
      }
    }
  }
  if (options.length === 0) process.stdout.write(Object.values(modules).join('\n'));
}

if (import.meta.url === `file://${process.argv[1]}`) main(process.argv.slice(2));
