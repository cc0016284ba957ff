export function isNativeBridgePresent(): boolean {
  return typeof window !== 'undefined' && '__LUMARO_BRIDGE__' in window;
}
