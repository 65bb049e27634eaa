// The forms of item deep links: quorvel://open?acc=…&item=… for a space
// bound to a sync account (the link works on every device of the account),
// else quorvel://open?space=…&item=….
import { currentSpace, listSpaces } from '../../shared/spaces.js';

/** The link of an item of space `spaceId`, given the list_spaces answer. */
export function deepLinkFor(spaces, spaceId, itemId) {
  const space = Array.isArray(spaces) ? spaces.find((entry) => entry && entry.id === spaceId) : null;
  const accountId = space && space.status ? space.status.account_id : null;
  const scope = accountId
    ? 'acc=' + encodeURIComponent(accountId)
    : 'space=' + encodeURIComponent(spaceId);
  return 'quorvel://open?' + scope + '&item=' + encodeURIComponent(itemId);
}

/** Resolves to the deep link of an item of the current space. */
export async function buildDeepLink(itemId) {
  const spaceId = currentSpace();
  return deepLinkFor(await listSpaces(), spaceId, itemId);
}

// Engines of our generation keep the authority of a non-special scheme in
// the path ("//open"), newer ones parse it as the host; both read alike.
function hostOf(url) {
  if (url.host) return url.host;
  if (!url.pathname.startsWith('//')) return '';
  return url.pathname.slice(2).split('/')[0];
}

/** {acc, space, item} of a deep link (acc and space only when present), else null. */
export function parseDeepLink(text) {
  let url;
  try {
    url = new URL(String(text).trim());
  } catch (e) {
    return null;
  }
  if (url.protocol !== 'quorvel:' || hostOf(url) !== 'open') return null;
  const item = url.searchParams.get('item');
  if (!item) return null;
  const link = { item };
  const acc = url.searchParams.get('acc');
  const space = url.searchParams.get('space');
  if (acc !== null) link.acc = acc;
  if (space !== null) link.space = space;
  return link;
}
