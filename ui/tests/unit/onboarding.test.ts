import { describe, expect, it } from 'vitest';
import {
  canContinue,
  EMPTY_ANSWERS,
  entryOutcome,
  isApplePlatform,
  nextStep,
  previousStep,
  STEPS,
  toggleTool,
} from '../../src/logic/onboarding';

const session = (logged_in: boolean, email: string | null = 'ada@example.com') => ({ logged_in, email });

describe('entry rule', () => {
  it.each([
    ['signed out', session(false), true, '/v', { kind: 'step', step: 'auth', email: null }],
    ['signed in, flag false', session(true), false, '/v', { kind: 'step', step: 'reason', email: 'ada@example.com' }],
    ['signed in, done, no folder', session(true), true, null, { kind: 'step', step: 'vault', email: 'ada@example.com' }],
    ['signed in, done, empty folder', session(true), true, '', { kind: 'step', step: 'vault', email: 'ada@example.com' }],
    ['signed in, done, folder known', session(true), true, '/v', { kind: 'complete' }],
  ])('%s', (_name, s, done, vault, outcome) => {
    expect(entryOutcome(s, done as boolean, vault as string | null)).toEqual(outcome);
  });
});

describe('questions', () => {
  it('toggles tools in choice order', () => {
    let tools: string[] = [];
    tools = toggleTool(tools, 'Gemini');
    tools = toggleTool(tools, 'Cursor');
    expect(tools).toEqual(['Gemini', 'Cursor']);
    tools = toggleTool(tools, 'Gemini');
    expect(tools).toEqual(['Cursor']);
    tools = toggleTool(tools, 'Gemini');
    expect(tools).toEqual(['Cursor', 'Gemini']);
  });

  it('enables Continue only with an answer, and on referral only while idle', () => {
    expect(canContinue('reason', EMPTY_ANSWERS, false)).toBe(false);
    expect(canContinue('reason', { ...EMPTY_ANSWERS, reason: 'Other' }, false)).toBe(true);
    expect(canContinue('tools', EMPTY_ANSWERS, false)).toBe(false);
    expect(canContinue('tools', { ...EMPTY_ANSWERS, aiTools: ['Cursor'] }, false)).toBe(true);
    expect(canContinue('audience', { ...EMPTY_ANSWERS, audience: 'Team' }, false)).toBe(true);
    const referral = { ...EMPTY_ANSWERS, referral: 'YouTube' };
    expect(canContinue('referral', EMPTY_ANSWERS, false)).toBe(false);
    expect(canContinue('referral', referral, false)).toBe(true);
    expect(canContinue('referral', referral, true)).toBe(false);
    expect(canContinue('theme', EMPTY_ANSWERS, false)).toBe(true);
  });

  it('walks the seven steps in order', () => {
    expect(STEPS.map((s) => s.id)).toEqual(['auth', 'reason', 'tools', 'audience', 'referral', 'theme', 'vault']);
    expect(nextStep('reason')).toBe('tools');
    expect(nextStep('theme')).toBe('vault');
    expect(previousStep('vault')).toBe('theme');
    expect(previousStep('tools')).toBe('reason');
    expect(STEPS.find((s) => s.id === 'referral')?.subtitle).toBeUndefined();
  });

  it('tells Apple platforms, falling back to the user agent', () => {
    expect(isApplePlatform('MacIntel', 'x')).toBe(true);
    expect(isApplePlatform('', 'Mozilla/5.0 (iPad; CPU OS 17_0)')).toBe(true);
    expect(isApplePlatform('Linux x86_64', 'Mozilla/5.0 (Macintosh)')).toBe(false);
    expect(isApplePlatform(undefined, 'Mozilla/5.0 (X11; Linux x86_64)')).toBe(false);
  });
});
