import { describe, expect, it } from 'vitest';
import { claudeCommandLine, mcpConfigText } from '../../src/logic/connections';

describe('manual MCP config text', () => {
  it('has eleven lines with an empty env and no final line break', () => {
    const text = mcpConfigText({ command: 'C:\\Program Files\\Morvex\\morvex-desktop.exe', args: ['--mcp'], env: {} });
    const lines = text.split('\n');
    expect(lines).toEqual([
      '{',
      '  "mcpServers": {',
      '    "morvex": {',
      '      "command": "C:\\\\Program Files\\\\Morvex\\\\morvex-desktop.exe",',
      '      "args": [',
      '        "--mcp"',
      '      ],',
      '      "env": {}',
      '    }',
      '  }',
      '}',
    ]);
    expect(text.endsWith('\n')).toBe(false);
  });

  it('keeps command, args, env order whatever order the answer has, and drops absent members', () => {
    const text = mcpConfigText({ env: { A: '1' }, args: [], command: '/usr/bin/m' } as never);
    expect(text.indexOf('"command"')).toBeLessThan(text.indexOf('"args"'));
    expect(text.indexOf('"args"')).toBeLessThan(text.indexOf('"env"'));
    expect(text).toContain('"env": {\n        "A": "1"\n      }');
    expect(mcpConfigText({ command: '/m' })).not.toContain('args');
  });
});

describe('Claude Code command line', () => {
  it('picks the trimmed line that starts the command', () => {
    const message = 'Run this in a terminal:\n\n   claude mcp add morvex -- "/opt/m" --mcp  \r\n\nThen restart.';
    expect(claudeCommandLine(message)).toBe('claude mcp add morvex -- "/opt/m" --mcp');
  });

  it('finds nothing when no line starts with it', () => {
    expect(claudeCommandLine('Use: run claude mcp add later')).toBeNull();
    expect(claudeCommandLine('')).toBeNull();
  });
});
