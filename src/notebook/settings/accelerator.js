// From one key press to the accelerator text the back end's set_hotkey
// takes: the held modifiers in the fixed order Ctrl, Super (Cmd on a Mac),
// Alt, Shift, then the key named after its physical code. Plain data, no
// page state.

const MODIFIER_CODES = new Set([
  'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'ShiftLeft', 'ShiftRight',
  'MetaLeft', 'MetaRight', 'OSLeft', 'OSRight', 'CapsLock',
]);

const ARROWS = { ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right' };

const KEPT_CODES = new Set([
  'Space', 'Enter', 'Tab', 'Backquote', 'Minus', 'Equal', 'BracketLeft', 'BracketRight',
  'Backslash', 'Semicolon', 'Quote', 'Comma', 'Period', 'Slash',
]);

// The key's name in an accelerator, or null when it can't be one.
export function keyName(code) {
  let match = /^Key([A-Z])$/.exec(code);
  if (match) return match[1];
  match = /^Digit([0-9])$/.exec(code);
  if (match) return match[1];
  match = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (match) return code;
  if (Object.prototype.hasOwnProperty.call(ARROWS, code)) return ARROWS[code];
  if (KEPT_CODES.has(code)) return code;
  return null;
}

// What a key press means while a hotkey is recorded, for a key event's
// {key, code, ctrlKey, metaKey, altKey, shiftKey}:
//   {cancel: true}  Escape: recording ends, nothing changes;
//   {ignore: true}  a modifier alone or Caps Lock: recording goes on;
//   {error: key}    the text key of a refusal: recording goes on;
//   {accel: text}   the new accelerator: recording ends.
export function recordedPress(event, mac) {
  if (event.code === 'Escape' || event.key === 'Escape') return { cancel: true };
  if (MODIFIER_CODES.has(event.code)) return { ignore: true };
  const modifiers = [];
  if (event.ctrlKey) modifiers.push('Ctrl');
  if (event.metaKey) modifiers.push(mac ? 'Cmd' : 'Super');
  if (event.altKey) modifiers.push('Alt');
  if (event.shiftKey) modifiers.push('Shift');
  if (modifiers.length === 0) return { error: 'settings.needModifier' };
  const key = keyName(event.code);
  if (!key) return { error: 'settings.keyUnsupported' };
  return { accel: modifiers.concat(key).join('+') };
}
