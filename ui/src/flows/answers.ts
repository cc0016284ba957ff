import type { NativeValue } from '../core/native';

// The native side answers in JSON text; it is read and checked here, once.

function parseObject(value: NativeValue): Record<string, unknown> {
  const parsed: unknown = JSON.parse(value as string);
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) {
    throw new Error(`Unexpected answer from the native side: ${String(value)}`);
  }
  return parsed as Record<string, unknown>;
}

export type TranscriptionAnswer = { error: string } | { text: string };

/** A non-empty `error` wins over any `text`. */
export function readTranscription(value: NativeValue): TranscriptionAnswer {
  const answer = parseObject(value);
  const error = answer.error;
  if (error !== undefined && error !== null && error !== '') return { error: String(error) };
  return { text: typeof answer.text === 'string' ? answer.text : '' };
}

export type DeviceAnswer =
  | { devices: Array<{ index: number; name: string }> }
  | { error: string }
  | { nothing: true };

/** Read the other way round: a present `devices` is the list whatever else is there. */
export function readDeviceList(value: NativeValue): DeviceAnswer {
  const answer = parseObject(value);
  if ('devices' in answer) {
    if (!Array.isArray(answer.devices)) throw new Error('Unexpected answer: devices is not a list');
    const devices = answer.devices
      .filter((d): d is { index: number; name: string } =>
        typeof d === 'object' && d !== null && Number.isInteger(d.index) && typeof d.name === 'string')
      .map((d) => ({ index: d.index, name: d.name }));
    return { devices };
  }
  if (answer.error !== undefined && answer.error !== null && answer.error !== '') {
    return { error: String(answer.error) };
  }
  return { nothing: true };
}
