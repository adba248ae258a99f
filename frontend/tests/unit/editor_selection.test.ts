import { describe, expect, it } from 'vitest';
import { formatTime, parseTime, selectionProblem } from '../../src/views/editor/selection';

describe('editor times', () => {
  it.each([
    ['75', 75],
    [' 75.5 ', 75.5],
    ['.5', 0.5],
    ['1:15', 75],
    ['1:15.5', 75.5],
    ['1:02:03', 3723],
    ['0:00', 0],
    ['1:75', undefined],
    ['1:2:3:4', undefined],
    ['-5', undefined],
    ['1e3', undefined],
    ['', undefined],
    ['abc', undefined],
  ])('reads %j as %s seconds', (text, seconds) => {
    expect(parseTime(text)).toBe(seconds);
  });

  it.each([
    [0, '0:00'],
    [75, '1:15'],
    [75.5, '1:15.5'],
    [75.04, '1:15'],
    [3723.2, '1:02:03.2'],
    [-3, '0:00'],
  ])('writes %s seconds as %s, which reads back', (seconds, text) => {
    expect(formatTime(seconds)).toBe(text);
    if (seconds >= 0) expect(parseTime(text)).toBeCloseTo(Math.round(seconds * 10) / 10);
  });

  it('names what is wrong with a selection', () => {
    expect(selectionProblem(undefined, 5, 10)).toBe('badStart');
    expect(selectionProblem(1, undefined, 10)).toBe('badEnd');
    expect(selectionProblem(5, 5, 10)).toBe('empty');
    expect(selectionProblem(12, 15, 10)).toBe('beyondEnd');
    expect(selectionProblem(2, 15, 10)).toBeUndefined();  // the end past the recording's end is its end
    expect(selectionProblem(2, 15, undefined)).toBeUndefined();
  });
});
