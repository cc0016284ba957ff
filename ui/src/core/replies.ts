// The one reader of the native side's replies: each is checked against the
// shape its command declares (commands.gen.ts, printed from the native
// declarations) before any flow sees it. Keys the shape does not name are
// left out; an optional key may be absent or null.
import { REPLY_SHAPES, type CommandName, type CommandReplies, type Shape } from './commands.gen';

export type { CommandReplies };

/** What a reply looks like on the wire: a text (JSON text for structured
 *  replies), a boolean, or nothing (null). */
export type WireValue = string | boolean | null;

function described(value: unknown): string {
  if (value === null || value === undefined) return String(value);
  if (Array.isArray(value)) return 'a list';
  if (typeof value === 'object') return 'an object';
  if (typeof value === 'string') return `the text ${JSON.stringify(value.length > 60 ? `${value.slice(0, 60)}...` : value)}`;
  return `${typeof value} ${String(value)}`;
}

const EXPECTED: Record<Shape['type'], string> = {
  string: 'a text',
  number: 'a number',
  integer: 'a whole number',
  boolean: 'true or false',
  array: 'a list',
  object: 'an object',
};

/** A reply that is not what its command declares. Shown, like the native
 *  side's own failures, by plain string conversion: its text is the message. */
export class UnexpectedReply extends Error {
  override toString(): string {
    return this.message;
  }
}

class Mismatch extends Error {
  constructor(where: string, value: unknown, expected: string) {
    super(`${where} is ${described(value)}, expected ${expected}`);
  }
}

function checked(shape: Shape, value: unknown, where: string): unknown {
  switch (shape.type) {
    case 'string':
    case 'boolean':
      if (typeof value === shape.type) return value;
      break;
    case 'number':
      if (typeof value === 'number' && Number.isFinite(value)) return value;
      break;
    case 'integer':
      if (Number.isInteger(value)) return value;
      break;
    case 'array':
      if (Array.isArray(value)) return value.map((item, i) => checked(shape.items, item, `${where}[${i}]`));
      break;
    case 'object': {
      if (typeof value !== 'object' || value === null || Array.isArray(value)) break;
      const given = value as Record<string, unknown>;
      const read: Record<string, unknown> = {};
      for (const [key, field] of Object.entries(shape.fields)) {
        const member = given[key];
        if (member === undefined || member === null) {
          if (field.optional) continue;
          throw new Mismatch(`${where}.${key}`, member, EXPECTED[field.type]);
        }
        read[key] = checked(field, member, `${where}.${key}`);
      }
      return read;
    }
  }
  throw new Mismatch(where, value, EXPECTED[shape.type]);
}

/** The reply of `name`, checked; throws an Error saying what was wrong (a
 *  SyntaxError for JSON text that does not parse). */
export function readReply<N extends CommandName>(name: N, value: unknown): CommandReplies[N] {
  const reply = REPLY_SHAPES[name];
  try {
    switch (reply.kind) {
      case 'nothing':
        if (value !== null && value !== undefined) throw new Mismatch('the reply', value, 'nothing');
        return null as CommandReplies[N];
      case 'boolean':
        if (typeof value !== 'boolean') throw new Mismatch('the reply', value, EXPECTED.boolean);
        return value as CommandReplies[N];
      case 'text':
        if (typeof value !== 'string') throw new Mismatch('the reply', value, EXPECTED.string);
        return value as CommandReplies[N];
      case 'json':
        if (typeof value !== 'string') throw new Mismatch('the reply', value, 'JSON text');
        return checked(reply.shape, JSON.parse(value), 'the reply') as CommandReplies[N];
    }
  } catch (error) {
    if (error instanceof Mismatch) throw new UnexpectedReply(`Unexpected answer from the native side to ${name}: ${error.message}`);
    throw error;
  }
}

/** A reply as the native side would send it: structured replies as JSON text. */
export function wireValue<N extends CommandName>(name: N, reply: CommandReplies[N]): WireValue {
  return REPLY_SHAPES[name].kind === 'json' ? JSON.stringify(reply) : (reply as WireValue);
}
