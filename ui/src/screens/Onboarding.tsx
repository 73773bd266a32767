import { useEffect, useRef, useState } from 'preact/hooks';
import {
  failureText,
  getDesktopOnboardingDone,
  getSession,
  getVaultPath,
  isDesktop,
  listen,
  pickVaultFolder,
  startLogin,
  submitDesktopOnboarding,
  type Unlisten,
} from '../bridge';
import { logoUrl } from '../assets';
import { LinkButton, ThemeControl, useMounted } from '../components/common';
import {
  AUDIENCES,
  canContinue,
  EMPTY_ANSWERS,
  entryOutcome,
  isApplePlatform,
  nextStep,
  previousStep,
  REASONS,
  REFERRALS,
  STEPS,
  stepIndex,
  toggleTool,
  TOOLS,
  type Answers,
  type StepId,
} from '../logic/onboarding';
import type { ThemeMode } from '../logic/theme';

interface Props {
  themeMode: ThemeMode;
  onThemeChange: (mode: ThemeMode) => void;
  onComplete: () => void;
}

function OptionList({ options, chosen, onPick }: { options: string[]; chosen: (o: string) => boolean; onPick: (o: string) => void }) {
  return (
    <div class="option-list">
      {options.map((option) => (
        <button
          type="button"
          key={option}
          class="option-button"
          aria-pressed={chosen(option)}
          onClick={() => onPick(option)}
        >
          {option}
        </button>
      ))}
    </div>
  );
}

export function Onboarding({ themeMode, onThemeChange, onComplete }: Props) {
  const [step, setStep] = useState<StepId>('auth');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [email, setEmail] = useState<string | null>(null);
  const [answers, setAnswers] = useState<Answers>(EMPTY_ANSWERS);
  const mounted = useMounted();
  const completeRef = useRef(onComplete);
  completeRef.current = onComplete;

  useEffect(() => {
    const entry = async () => {
      let outcome;
      try {
        const [session, vault, done] = await Promise.all([getSession(), getVaultPath(), getDesktopOnboardingDone()]);
        outcome = entryOutcome(session, done, vault);
      } catch {
        return; // the step and email stay; the next sign-in event tries again
      }
      if (!mounted.current) return;
      if (outcome.kind === 'complete') {
        completeRef.current();
        return;
      }
      setEmail(outcome.email);
      setStep(outcome.step);
    };
    void entry();
    if (!isDesktop()) return;
    let gone = false;
    let unlisten: Unlisten | undefined;
    listen('desktop-auth-complete', () => void entry()).then(
      (un) => (gone ? un() : (unlisten = un)),
      () => undefined,
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  const update = (patch: Partial<Answers>) => setAnswers((a) => ({ ...a, ...patch }));

  const signIn = async () => {
    setBusy(true);
    setError(null);
    try {
      await startLogin();
    } catch (err) {
      if (mounted.current) setError(failureText(err, 'Sign-in failed'));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      await submitDesktopOnboarding({
        reason: answers.reason,
        audience: answers.audience,
        ai_tools: answers.aiTools,
        referral_source: answers.referral,
        skipped: false,
      });
    } catch (err) {
      console.error('Onboarding submission failed:', err);
    }
    if (!mounted.current) return;
    setStep('theme');
    setBusy(false);
  };

  const chooseFolder = async () => {
    setBusy(true);
    setError(null);
    try {
      const path = await pickVaultFolder();
      if (path) completeRef.current();
    } catch (err) {
      if (mounted.current) setError(failureText(err, 'Could not select folder'));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const position = stepIndex(step);
  const info = STEPS[position];
  const platform = typeof navigator !== 'undefined' ? navigator.platform : '';
  const apple = isApplePlatform(platform, navigator.userAgent);

  const back = (
    <button type="button" class="btn btn-ghost" onClick={() => setStep(previousStep(step))}>
      Back
    </button>
  );
  const continueButton = (onClick: () => void) => (
    <button type="button" class="btn btn-primary" disabled={!canContinue(step, answers, busy)} onClick={onClick}>
      Continue
    </button>
  );

  let body;
  switch (step) {
    case 'auth':
      body = (
        <div class="step-stack">
          <button type="button" class="btn btn-primary" disabled={busy} onClick={signIn}>
            {busy ? 'Opening browser…' : 'Log in / Sign up'}
          </button>
          {email && (
            <button type="button" class="btn btn-outline" onClick={() => setStep('reason')}>
              Continue as {email}
            </button>
          )}
        </div>
      );
      break;
    case 'reason':
      body = (
        <>
          <OptionList options={REASONS} chosen={(o) => o === answers.reason} onPick={(o) => update({ reason: o })} />
          <div class="step-buttons end">{continueButton(() => setStep(nextStep(step)))}</div>
        </>
      );
      break;
    case 'tools':
      body = (
        <>
          <OptionList
            options={TOOLS}
            chosen={(o) => answers.aiTools.includes(o)}
            onPick={(o) => setAnswers((a) => ({ ...a, aiTools: toggleTool(a.aiTools, o) }))}
          />
          <div class="step-buttons">
            {back}
            {continueButton(() => setStep(nextStep(step)))}
          </div>
        </>
      );
      break;
    case 'audience':
      body = (
        <>
          <OptionList options={AUDIENCES} chosen={(o) => o === answers.audience} onPick={(o) => update({ audience: o })} />
          <div class="step-buttons">
            {back}
            {continueButton(() => setStep(nextStep(step)))}
          </div>
        </>
      );
      break;
    case 'referral':
      body = (
        <>
          <OptionList options={REFERRALS} chosen={(o) => o === answers.referral} onPick={(o) => update({ referral: o })} />
          <div class="step-buttons">
            {back}
            {continueButton(() => void submit())}
          </div>
        </>
      );
      break;
    case 'theme':
      body = (
        <>
          <div>
            <ThemeControl mode={themeMode} onChange={onThemeChange} />
          </div>
          <div class="step-buttons">
            {back}
            {continueButton(() => setStep(nextStep(step)))}
          </div>
        </>
      );
      break;
    case 'vault':
      body = (
        <div class="step-stack">
          <button type="button" class="btn btn-primary" disabled={busy} onClick={chooseFolder}>
            {busy ? 'Opening…' : 'Choose folder'}
          </button>
          {back}
        </div>
      );
      break;
  }

  return (
    <div class="onboarding">
      <header class="onboarding-header titlebar-drag" style={{ paddingLeft: apple ? 78 : 24 }}>
        <div class="onboarding-brand titlebar-no-drag">
          <img class="brand-logo" src={logoUrl} alt="Morvex" />
          <span class="headline-sm brand-name">Morvex</span>
        </div>
      </header>
      <div class="onboarding-body">
        <div class="onboarding-column">
          <div class="welcome">
            <img class="welcome-logo" src={logoUrl} alt="Morvex" />
            <h1 class="display-lg">Welcome to Morvex</h1>
            <p class="body-md">Same account as the web app — local indexing on your Mac or Windows PC.</p>
          </div>
          <div class="progress-dots" aria-hidden="true">
            {STEPS.map((s, i) => (
              <span
                key={s.id}
                class={`progress-dot${i === position ? ' current' : ''}${i <= position ? ' reached' : ''}`}
              />
            ))}
          </div>
          <section class="surface-card step-card" data-step={step}>
            <h2 class="headline-sm">{info.title}</h2>
            {info.subtitle && <p class="body-sm">{info.subtitle}</p>}
            {body}
            {error && <p class="body-sm step-error">{error}</p>}
          </section>
          <div class="onboarding-footer">
            <LinkButton link="howItWorks">How it works</LinkButton>
            <LinkButton link="privacy">Privacy</LinkButton>
            <LinkButton link="help">Help</LinkButton>
          </div>
        </div>
      </div>
    </div>
  );
}
