import { openExternalUrl, type UpdateInfo } from '../bridge';
import { WEB_HOST, WEB_LINKS } from '../config';

interface Props {
  checking: boolean;
  result: UpdateInfo | null;
  onClose: () => void;
}

export function downloadTarget(url: string): string {
  return url.startsWith('http') ? url : WEB_LINKS.download;
}

export function UpdateDialog({ checking, result, onClose }: Props) {
  if (!checking && !result) return null;
  const heading = checking ? 'Checking for updates…' : result?.update_available ? 'Update available' : "You're up to date";
  return (
    <div class="modal-overlay" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="surface-card modal-card" role="dialog" aria-modal="true" aria-label={heading}>
        <h2 class="headline-sm">{heading}</h2>
        {checking ? (
          <p class="body-sm">Contacting {WEB_HOST}…</p>
        ) : (
          result && (
            <>
              <p class="body-md">
                Current version <strong>{result.current_version}</strong> · Latest <strong>{result.latest_version}</strong>
                {!result.update_available && ' — you\'re up to date'}
              </p>
              {result.notes && <p class="body-sm">{result.notes}</p>}
              <div class="modal-actions">
                <button type="button" class="btn btn-outline" onClick={onClose}>
                  Close
                </button>
                {result.update_available && (
                  <button
                    type="button"
                    class="btn btn-primary"
                    onClick={() => openExternalUrl(downloadTarget(result.download_url)).catch(() => undefined)}
                  >
                    Download update
                  </button>
                )}
              </div>
            </>
          )
        )}
      </div>
    </div>
  );
}
