/** Values chosen when the page is built (ui/.env, or the environment). */
export interface BuildSettings {
  websiteUrl: string;
  upiId: string;
  donationUrl: string;
}

export const buildSettings: BuildSettings = {
  websiteUrl: import.meta.env.VITE_WEBSITE_URL,
  upiId: import.meta.env.VITE_UPI_ID,
  donationUrl: import.meta.env.VITE_DONATION_URL,
};

/** The host hands new-window requests to the system browser. */
export function openExternal(url: string): void {
  window.open(url, '_blank', 'noopener,noreferrer');
}
