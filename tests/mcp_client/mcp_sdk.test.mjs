// The official MCP TypeScript SDK client starts `morvex-desktop --mcp` on a
// fixture vault (the active user's database) and uses all four tools, the
// way AI clients do.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { EmptyResultSchema, ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';

const executable = process.env.MORVEX_EXECUTABLE;
const makeFixture = process.env.MORVEX_MCP_FIXTURE;
assert.ok(executable && makeFixture, 'MORVEX_EXECUTABLE and MORVEX_MCP_FIXTURE must be set');

let home;
let client;
let stderrText = '';

const textOf = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
};

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'morvex-mcp-sdk-'));
  const env = { ...process.env, HOME: home };
  execFileSync(makeFixture, [], { env, stdio: ['ignore', 'inherit', 'inherit'] });

  const transport = new StdioClientTransport({ command: executable, args: ['--mcp'], env, stderr: 'pipe' });
  transport.stderr?.on('data', (chunk) => { stderrText += chunk; });
  client = new Client({ name: 'morvex-sdk-test', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

test('initialize names the server and its tools capability', () => {
  assert.deepEqual(client.getServerVersion(), { name: 'morvex-desktop', version: '0.1.3' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
});

test('tools/list gives the four tools in order', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['list_files', 'search_vault', 'get_file_section', 'summarize_section']);
  const section = tools.find((t) => t.name === 'get_file_section');
  assert.deepEqual(section.inputSchema.required, ['file_id', 'chunk_index']);
});

test('list_files serves the active user\'s files as fixed-order records', async () => {
  const result = await client.callTool({ name: 'list_files', arguments: {} });
  assert.equal(result.isError, undefined);
  const records = JSON.parse(textOf(result));
  assert.deepEqual(records.map((r) => r.name), ['alpha notes.md', 'beta ledger.txt']);
  assert.deepEqual(Object.keys(records[0]),
    ['id', 'path', 'name', 'mime', 'size_bytes', 'status', 'error_message', 'chunk_count', 'updated_at']);
  assert.equal(records[1].chunk_count, 105);
  assert.equal(records[1].status, 'indexed');
  assert.equal(records[1].mime, 'text/plain');
});

test('search_vault ranks the chunk with the query\'s own text first', async () => {
  const query = 'Watering happens every second morning before the heat.';
  const hits = JSON.parse(textOf(await client.callTool({ name: 'search_vault', arguments: { query } })));
  assert.equal(hits.length, 5);
  assert.deepEqual(Object.keys(hits[0]), ['file_id', 'file_name', 'chunk_index', 'content', 'score', 'heading_path']);
  assert.equal(hits[0].file_id, 'file-alpha');
  assert.equal(hits[0].chunk_index, 1);
  assert.equal(hits[0].heading_path, '# Garden plan');
  assert.ok(hits[0].score > 0.99 && hits[0].score <= 1.0001, `score ${hits[0].score}`);
  for (let i = 1; i < hits.length; i++) assert.ok(hits[i - 1].score >= hits[i].score);
});

test('get_file_section and summarize_section find any chunk', async () => {
  const get = (name, args) => client.callTool({ name, arguments: args }).then(textOf);
  assert.equal(await get('get_file_section', { file_id: 'file-beta', chunk_index: 104 }),
    'Ledger entry 104 for the quarterly accounts.');
  assert.equal(await get('summarize_section', { file_id: 'file-alpha', chunk_index: 0 }),
    '# Garden plan  Tomatoes go along the south wall.');
  assert.equal(await get('get_file_section', { file_id: 'file-alpha', chunk_index: 7 }), 'Not found');
});

test('an unknown tool is a tool error', async () => {
  const result = await client.callTool({ name: 'delete_everything', arguments: {} });
  assert.equal(result.isError, true);
  assert.equal(textOf(result), 'unknown tool');
});

test('ping answers and an unknown method is a JSON-RPC error', async () => {
  assert.deepEqual(await client.ping(), {});
  await assert.rejects(
    client.request({ method: 'resources/list', params: {} }, EmptyResultSchema),
    (err) => err instanceof McpError && err.code === ErrorCode.MethodNotFound);
});

test('nothing but protocol lines reached the client', () => {
  // Diagnostics go to standard error only; the SDK would have failed on a
  // stray stdout line. Standard error may hold "[embedder] " lines.
  for (const line of stderrText.split('\n').filter(Boolean)) assert.match(line, /^\[embedder\] /);
});
