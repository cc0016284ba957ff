import { describe, expect, test } from 'vitest';
import { readDeviceList, readTranscription } from '../src/flows/answers';

describe('readTranscription', () => {
  test.each([
    { answer: '{"text":"hi","language":"en"}', read: { text: 'hi' } },
    { answer: '{"error":"bad","text":"hi"}', read: { error: 'bad' } },
    { answer: '{"error":"","text":"hi"}', read: { text: 'hi' } },
    { answer: '{"error":null}', read: { text: '' } },
    { answer: '{"error":42}', read: { error: '42' } },
    { answer: '{"text":7}', read: { text: '' } },
  ])('$answer', ({ answer, read }) => {
    expect(readTranscription(answer)).toEqual(read);
  });

  test.each(['null', '[1]', '"text"', '3'])('%s is refused by name', (answer) => {
    expect(() => readTranscription(answer)).toThrow(`Unexpected answer from the native side: ${answer}`);
  });
});

describe('readDeviceList', () => {
  test.each([
    { answer: '{"devices":[{"index":1,"name":"Mic","extra":true}]}', read: { devices: [{ index: 1, name: 'Mic' }] } },
    { answer: '{"devices":[{"index":1.5,"name":"Half"},{"index":2},"x",{"index":3,"name":"USB"}]}', read: { devices: [{ index: 3, name: 'USB' }] } },
    { answer: '{"devices":[],"error":"ignored"}', read: { devices: [] } },
    { answer: '{"error":"no backend"}', read: { error: 'no backend' } },
    { answer: '{"error":""}', read: { nothing: true } },
  ])('$answer', ({ answer, read }) => {
    expect(readDeviceList(answer)).toEqual(read);
  });

  test('a devices member that is not a list is refused', () => {
    expect(() => readDeviceList('{"devices":{}}')).toThrow('devices is not a list');
  });
});
