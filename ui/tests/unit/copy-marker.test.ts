import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CopyMarker } from '../../src/logic/copy-marker';

describe('copy marker', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const ok = () => Promise.resolve();

  it('shows a copy for 2000 ms', async () => {
    const seen: (string | null)[] = [];
    const m = new CopyMarker((k) => seen.push(k));
    await m.copy('text', 'a', ok);
    expect(m.current).toBe('a');
    vi.advanceTimersByTime(1999);
    expect(m.current).toBe('a');
    vi.advanceTimersByTime(1);
    expect(m.current).toBeNull();
    expect(seen).toEqual(['a', null]);
  });

  it('does not let an earlier timer cut a later copy short', async () => {
    const m = new CopyMarker(() => undefined);
    await m.copy('prompt A', 'A', ok);
    vi.advanceTimersByTime(1500);
    await m.copy('name B', 'name-B', ok);
    vi.advanceTimersByTime(500); // A's timer fires here
    expect(m.current).toBe('name-B');
    vi.advanceTimersByTime(1499);
    expect(m.current).toBe('name-B');
    vi.advanceTimersByTime(1);
    expect(m.current).toBeNull();
  });

  it('leaves the marker alone when the clipboard write fails', async () => {
    const m = new CopyMarker(() => undefined);
    await m.copy('x', 'a', ok);
    const done = await m.copy('y', 'b', () => Promise.reject(new Error('denied')));
    expect(done).toBe(false);
    expect(m.current).toBe('a');
  });

  it('uses its own duration and stops its timers when disposed', async () => {
    const changes = vi.fn();
    const m = new CopyMarker(changes, 2500);
    await m.copy('x', 'a', ok);
    vi.advanceTimersByTime(2000);
    expect(m.current).toBe('a');
    m.dispose();
    vi.advanceTimersByTime(1000);
    expect(changes).toHaveBeenCalledTimes(1);
  });
});
