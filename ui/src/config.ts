// The maker's web site: its origin is also the API base the core talks to.
export const WEB_ORIGIN = 'https://morvex.io';
export const WEB_HOST = new URL(WEB_ORIGIN).host;
export const SUPPORT_EMAIL = 'support@morvex.io';
export const PREVIEW_EMAIL = 'preview@morvex.io';
// How a developer starts the desktop shell, named in the preview banner.
export const DEV_COMMAND = 'bash scripts/run.sh';

export const WEB_LINKS = {
  howItWorks: `${WEB_ORIGIN}/#how-it-works`,
  team: `${WEB_ORIGIN}/team`,
  integrations: `${WEB_ORIGIN}/settings/integrations`,
  help: `${WEB_ORIGIN}/help`,
  privacy: `${WEB_ORIGIN}/privacy`,
  connect: `${WEB_ORIGIN}/connect`,
  integrateGithub: `${WEB_ORIGIN}/settings/integrations?connect=github`,
  integrateGoogleDrive: `${WEB_ORIGIN}/settings/integrations?connect=google_drive`,
  download: `${WEB_ORIGIN}/download`,
  support: `mailto:${SUPPORT_EMAIL}`,
} as const;

export type WebLinkKey = keyof typeof WEB_LINKS;
