import type { SessionStatus } from '../bridge';

export type StepId = 'auth' | 'reason' | 'tools' | 'audience' | 'referral' | 'theme' | 'vault';

export const STEPS: { id: StepId; title: string; subtitle?: string }[] = [
  {
    id: 'auth',
    title: 'Sign in or create an account',
    subtitle: 'Continues in your browser. When you finish, you return to this app automatically.',
  },
  { id: 'reason', title: 'Why Morvex?', subtitle: 'Help us tailor your experience.' },
  { id: 'tools', title: 'Your AI stack', subtitle: 'Which tools do you use? (select all that apply)' },
  { id: 'audience', title: 'Who are you?', subtitle: 'Individual, team, or business.' },
  { id: 'referral', title: 'How did you find us?' },
  { id: 'theme', title: 'Appearance', subtitle: 'Choose light or dark mode. You can change this later in Settings.' },
  { id: 'vault', title: 'Choose vault folder', subtitle: 'Pick the folder Morvex should index on this computer.' },
];

export const REASONS = [
  'Build faster with AI coding tools',
  'Store specs, docs, and screenshots',
  'Share knowledge across a team',
  'Reduce token costs on large files',
  'Other',
];
export const TOOLS = ['Cursor', 'Claude Code', 'Claude Desktop', 'VS Code / Copilot', 'ChatGPT', 'Gemini', 'Other'];
export const AUDIENCES = ['Individual', 'Team', 'Business'];
export const REFERRALS = [
  'X / Twitter',
  'YouTube',
  'Friend or colleague',
  'Google search',
  'Product Hunt',
  'Newsletter or blog',
  'Other',
];

export function stepIndex(step: StepId): number {
  return STEPS.findIndex((s) => s.id === step);
}

export type EntryOutcome = { kind: 'complete' } | { kind: 'step'; step: StepId; email: string | null };

// Where a (re)entry lands, given the three answers of the session check.
export function entryOutcome(session: SessionStatus, onboardingDone: boolean, vaultPath: string | null): EntryOutcome {
  if (!session.logged_in) return { kind: 'step', step: 'auth', email: null };
  const email = session.email ?? null;
  if (!onboardingDone) return { kind: 'step', step: 'reason', email };
  if (vaultPath) return { kind: 'complete' };
  return { kind: 'step', step: 'vault', email };
}

export function toggleTool(tools: string[], tool: string): string[] {
  return tools.includes(tool) ? tools.filter((t) => t !== tool) : [...tools, tool];
}

export interface Answers {
  reason: string;
  aiTools: string[];
  audience: string;
  referral: string;
}

export const EMPTY_ANSWERS: Answers = { reason: '', aiTools: [], audience: '', referral: '' };

export function canContinue(step: StepId, answers: Answers, busy: boolean): boolean {
  switch (step) {
    case 'reason':
      return answers.reason !== '';
    case 'tools':
      return answers.aiTools.length > 0;
    case 'audience':
      return answers.audience !== '';
    case 'referral':
      return answers.referral !== '' && !busy;
    case 'theme':
      return true;
    default:
      return false;
  }
}

const ORDER: StepId[] = STEPS.map((s) => s.id);

export function nextStep(step: StepId): StepId {
  return ORDER[Math.min(ORDER.length - 1, ORDER.indexOf(step) + 1)];
}

export function previousStep(step: StepId): StepId {
  return ORDER[Math.max(0, ORDER.indexOf(step) - 1)];
}

export function isApplePlatform(platform: string | undefined, userAgent: string): boolean {
  return /mac|iphone|ipod|ipad/i.test(platform || userAgent);
}
