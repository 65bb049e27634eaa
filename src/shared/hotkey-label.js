// How a hotkey's accelerator text is shown to the user. On a Mac as it is
// stored ("Cmd+Alt+N"); on this desktop the way its tray menu shows it:
// the modifiers in the order Ctrl, Super, Alt, Shift, the Command key
// called Super (it is the Super key here), keys by their short names
// ("N", "1", "Up"; other keys as written). A text that does not read as an accelerator is
// shown as it is.

const MODIFIERS = [
  { label: 'Ctrl', names: ['ctrl', 'control'] },
  { label: 'Super', names: ['cmd', 'command', 'super', 'cmdorctrl', 'cmdorcontrol', 'commandorctrl', 'commandorcontrol'] },
  { label: 'Alt', names: ['alt', 'option'] },
  { label: 'Shift', names: ['shift'] },
];

function keyLabel(key) {
  let match = /^(?:key|digit)([a-z0-9])$/i.exec(key);
  if (match) return match[1].toUpperCase();
  match = /^arrow(up|down|left|right)$/i.exec(key);
  if (match) key = match[1];
  return key.length === 1 ? key.toUpperCase() : key;
}

// The page counts as running on a Mac when its user agent says so.
export function onMac() {
  return navigator.userAgent.includes('Mac');
}

export function hotkeyLabel(text, mac = onMac()) {
  if (mac || typeof text !== 'string') return text;
  const pieces = text.split('+').map((piece) => piece.trim());
  if (pieces.some((piece) => piece === '')) return text;
  const key = pieces.pop();
  const held = new Set();
  for (const piece of pieces) {
    const modifier = MODIFIERS.find((m) => m.names.includes(piece.toLowerCase()));
    if (!modifier) return text;
    held.add(modifier.label);
  }
  if (MODIFIERS.some((m) => m.names.includes(key.toLowerCase()))) return text;
  return MODIFIERS.filter((m) => held.has(m.label)).map((m) => m.label).concat(keyLabel(key)).join('+');
}
