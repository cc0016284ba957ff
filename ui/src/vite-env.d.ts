/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_WEBSITE_URL: string;
  readonly VITE_UPI_ID: string;
  readonly VITE_DONATION_URL: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
