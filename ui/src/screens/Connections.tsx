import { useEffect, useRef, useState } from 'preact/hooks';
import { CircleCheck, Copy, ExternalLink, Plug, Terminal } from 'lucide-preact';
import {
  failureText,
  getMcpConfig,
  getMcpInstallStatus,
  installMcpClient,
  type McpInstallStatus,
} from '../bridge';
import { WEB_HOST } from '../config';
import { LinkButton, PageHeader, useMounted } from '../components/common';
import { writeClipboard } from '../logic/copy-marker';
import { claudeCommandLine, mcpConfigText } from '../logic/connections';
import { githubUrl, googleDriveUrl } from '../assets';

type Client = 'cursor' | 'claude' | 'claude-code';

export function Connections() {
  const [message, setMessage] = useState<string | null>(null);
  const [pending, setPending] = useState<Client | null>(null);
  const [install, setInstall] = useState<McpInstallStatus | null>(null);
  const [commandCopied, setCommandCopied] = useState(false);
  const [manualConfig, setManualConfig] = useState<string | null>(null);
  const [configCopied, setConfigCopied] = useState(false);
  const mounted = useMounted();
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const later = (fn: () => void, ms: number) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      fn();
    }, ms);
    timers.current.add(timer);
  };

  const refreshStatus = async () => {
    try {
      const answer = await getMcpInstallStatus();
      if (mounted.current) setInstall(answer);
    } catch {
      if (mounted.current) setInstall(null);
    }
  };

  useEffect(() => {
    void refreshStatus();
  }, []);

  const connect = async (client: Client) => {
    setPending(client);
    setMessage(null);
    try {
      const answer = await installMcpClient(client);
      if (!mounted.current) return;
      setMessage(answer);
      if (client === 'claude-code') {
        const line = claudeCommandLine(answer);
        if (line !== null) {
          await writeClipboard(line);
          if (!mounted.current) return;
          setCommandCopied(true);
          later(() => setCommandCopied(false), 2500);
        }
      }
      await refreshStatus();
    } catch (err) {
      if (mounted.current) setMessage(failureText(err, 'Could not connect'));
    } finally {
      if (mounted.current) setPending(null);
    }
  };

  const copyConfig = async () => {
    let text: string;
    try {
      text = mcpConfigText(await getMcpConfig());
    } catch {
      return;
    }
    if (!mounted.current) return;
    setManualConfig(text);
    try {
      await writeClipboard(text);
    } catch {
      return;
    }
    if (!mounted.current) return;
    setConfigCopied(true);
    later(() => setConfigCopied(false), 2000);
  };

  const configured = (flag: boolean | undefined) =>
    flag ? (
      <span class="configured-mark">
        <CircleCheck size={14} aria-hidden="true" /> Configured
      </span>
    ) : null;

  const clients: { id: Client; label: string; pendingLabel: string; cls: string; icon: typeof Plug; mark: preact.ComponentChildren }[] = [
    {
      id: 'cursor',
      label: 'Connect to Cursor',
      pendingLabel: 'Connecting…',
      cls: 'btn btn-primary',
      icon: Plug,
      mark: configured(install?.cursor_configured),
    },
    {
      id: 'claude',
      label: 'Connect to Claude Desktop',
      pendingLabel: 'Connecting…',
      cls: 'btn btn-outline',
      icon: Plug,
      mark: configured(install?.claude_desktop_configured),
    },
    {
      id: 'claude-code',
      label: commandCopied ? 'Command copied' : 'Connect to Claude Code',
      pendingLabel: 'Preparing…',
      cls: 'btn btn-outline',
      icon: Terminal,
      mark: <Copy size={14} class="dim-60" aria-hidden="true" />,
    },
  ];

  return (
    <div class="connections">
      <PageHeader
        title="Connections"
        description="Connect Cursor or Claude to this local vault in one click. Drive/GitHub use the same Morvex account as the web app."
      />
      <section class="surface-card section-card">
        <h2 class="headline-sm">
          <Plug size={18} aria-hidden="true" />
          Local MCP (this computer)
        </h2>
        <p class="body-sm card-lead">
          Your files stay in the vault folder on this machine. These buttons write MCP config so Cursor / Claude can
          search that vault. For cloud MCP from any device, use{' '}
          <LinkButton link="connect" className="quiet-link">
            {WEB_HOST}/connect
          </LinkButton>
          .
        </p>
        <div class="client-grid">
          {clients.map(({ id, label, pendingLabel, cls, icon: Icon, mark }) => (
            <button
              type="button"
              key={id}
              class={`${cls} client-button`}
              data-client={id}
              disabled={pending !== null}
              onClick={() => void connect(id)}
            >
              <Icon size={16} aria-hidden="true" />
              <span class="client-label">{pending === id ? pendingLabel : label}</span>
              {mark}
            </button>
          ))}
        </div>
        {message && <p class="body-sm client-message">{message}</p>}
      </section>
      <section class="surface-card section-card">
        <h2 class="headline-sm">Cloud integrations</h2>
        <p class="body-sm card-lead">Connect once in the browser — same account as this app.</p>
        <div class="client-grid">
          <LinkButton link="integrateGoogleDrive" className="btn btn-outline service-button">
            <img class="service-logo" src={googleDriveUrl} alt="" />
            <span class="client-label">Connect Google Drive</span>
            <ExternalLink size={16} class="dim-60" aria-hidden="true" />
          </LinkButton>
          <LinkButton link="integrateGithub" className="btn btn-outline service-button">
            <img class="service-logo" src={githubUrl} alt="" />
            <span class="client-label">Connect GitHub</span>
            <ExternalLink size={16} class="dim-60" aria-hidden="true" />
          </LinkButton>
        </div>
      </section>
      <section class="surface-card section-card" style={{ marginBottom: 0 }}>
        <h2 class="headline-sm">Manual MCP config</h2>
        <p class="body-sm section-lead">Copy this into Cursor Settings → MCP (or Claude Desktop config).</p>
        <button type="button" class="btn btn-primary" onClick={() => void copyConfig()}>
          {configCopied ? 'Copied!' : 'Copy MCP config'}
        </button>
        {manualConfig !== null && <pre class="config-block">{manualConfig}</pre>}
      </section>
    </div>
  );
}
