// The device alias cache of the current space: this device's id and the
// aliases other devices were given, from "device_identity". Page state; a
// cache of another space answers as empty.
import { translate } from '../../shared/i18n.js';
import { invokeScoped } from '../../shared/spaces.js';

let cache = { space: null, thisDevice: null, aliases: new Map() };

/** Loads the aliases of `space` (the current one) through device_identity; a failure rejects. */
export async function loadAliases(space) {
  const answer = await invokeScoped('device_identity', {});
  const aliases = new Map();
  for (const device of (answer && answer.devices) || []) {
    if (device && device.device_id && device.alias) aliases.set(device.device_id, device.alias);
  }
  cache = { space, thisDevice: answer ? answer.this_device : null, aliases };
}

/** A text that changes when this device or an alias changes; empty for another space. */
export function signature(space) {
  if (cache.space !== space) return '';
  const pairs = [...cache.aliases.entries()].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  return JSON.stringify([cache.thisDevice, pairs]);
}

/** The alias of another device, else null (missing id, other space, this device, no alias). */
export function aliasOf(space, deviceId) {
  if (!deviceId || cache.space !== space || deviceId === cache.thisDevice) return null;
  return cache.aliases.get(deviceId) || null;
}

/** The alias of any device of the roster, this one included, else null. */
export function rosterAlias(space, deviceId) {
  if (!deviceId || cache.space !== space) return null;
  return cache.aliases.get(deviceId) || null;
}

/** Span "sig-chip" with the alias of the device an item was noted on, else null. */
export function notedOnChip(space, deviceId) {
  const alias = aliasOf(space, deviceId);
  if (!alias) return null;
  const chip = document.createElement('span');
  chip.className = 'sig-chip';
  chip.textContent = alias;
  chip.title = translate('identity.notedOn', { name: alias });
  return chip;
}

/** A comment's author: unknown without an id, null for this device or another space, else alias or id head. */
export function commentAuthorLabel(space, deviceId) {
  if (!deviceId) return translate('identity.authorUnknown');
  if (cache.space !== space || deviceId === cache.thisDevice) return null;
  return cache.aliases.get(deviceId) || deviceId.slice(0, 6);
}
