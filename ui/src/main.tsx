import { render } from 'preact';
import './styles.css';
import { applyTheme, readStoredMode } from './logic/theme';
import { App } from './App';

// Applied before the first drawing, so a dark-mode user sees no light flash.
try {
  applyTheme(readStoredMode(window.localStorage), document.documentElement, (q) => window.matchMedia(q));
} catch {
  applyTheme('system', document.documentElement, (q) => window.matchMedia(q));
}

render(<App />, document.getElementById('root')!);
