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

// Files dropped on the window would replace the page with the file; adding
// goes through the core's file dialog instead.
for (const type of ['dragover', 'drop'] as const) {
  window.addEventListener(type, (e) => {
    if (e.dataTransfer?.types.includes('Files')) e.preventDefault();
  });
}

const root = document.getElementById('root')!;
render(<App />, root);

// A page that is unloaded for good takes its root down, so the root's event
// subscriptions end on the core's side as well.
window.addEventListener('pagehide', (e) => {
  if (!e.persisted) render(null, root);
});
