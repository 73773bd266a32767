// One marker per list: at most one copy button shows its copied label, and a
// timer only clears the key that its own copy set.
export class CopyMarker {
  private key: string | null = null;
  private timers = new Set<ReturnType<typeof setTimeout>>();

  constructor(
    private readonly onChange: (key: string | null) => void,
    private readonly durationMs = 2000,
  ) {}

  get current(): string | null {
    return this.key;
  }

  async copy(text: string, key: string, write: (text: string) => Promise<void>): Promise<boolean> {
    try {
      await write(text);
    } catch {
      return false;
    }
    this.set(key);
    return true;
  }

  set(key: string): void {
    this.key = key;
    this.onChange(key);
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      if (this.key === key) {
        this.key = null;
        this.onChange(null);
      }
    }, this.durationMs);
    this.timers.add(timer);
  }

  dispose(): void {
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
  }
}

export function writeClipboard(text: string): Promise<void> {
  if (!navigator.clipboard) return Promise.reject(new Error('Clipboard not available'));
  return navigator.clipboard.writeText(text);
}
