// Short ids of devices: long enough to tell the devices of one list apart.

const SHORT_ID_LEAST = 6;

// The short id of `id` within `ids`: its first 6 characters, one more at a
// time while another id of the list starts with the same characters, up to
// the whole id.
export function shortIdWithin(id, ids) {
  let length = Math.min(SHORT_ID_LEAST, id.length);
  while (length < id.length && ids.some((other) => other !== id && other.startsWith(id.slice(0, length)))) {
    length += 1;
  }
  return id.slice(0, length);
}

// Map id → short id for every id of the list.
export function shortIds(ids) {
  return new Map(ids.map((id) => [id, shortIdWithin(id, ids)]));
}

// The first 6 characters, where no list is at hand.
export function idHead(id) {
  return String(id).slice(0, SHORT_ID_LEAST);
}
