import type { McpLaunchEntry } from '../bridge';

// The manual MCP entry as the AI clients' config files hold it.
export function mcpConfigText(entry: Partial<McpLaunchEntry>): string {
  const server: Record<string, unknown> = {};
  if (entry.command !== undefined) server.command = entry.command;
  if (entry.args !== undefined) server.args = entry.args;
  if (entry.env !== undefined) server.env = entry.env;
  return JSON.stringify({ mcpServers: { morvex: server } }, null, 2);
}

// The Claude Code answer carries explanations around the one command line.
export function claudeCommandLine(message: string): string | null {
  for (const line of message.split(/\r\n|\r|\n/)) {
    const trimmed = line.trim();
    if (trimmed.startsWith('claude mcp add')) return trimmed;
  }
  return null;
}
