// The dictionary of interface texts shared by both pages: every text a page
// shows of its own is looked up here by key ("shell.navIdeas") and holds a
// Chinese (zh) and an English (en) version.
//
// The entries are written in one shard per area of the interface and
// gathered here in a fixed order. A key belongs to exactly one shard: were it
// in two, the later one would silently replace the earlier, so gathering
// refuses it and the module fails to load instead.
//
// Everything here is fixed once the module has loaded.
import backup from './backup.js';
import board from './board.js';
import capture from './capture.js';
import notebook from './notebook.js';
import commentsSearch from './comments-search.js';
import common from './common.js';
import filter from './filter.js';
import images from './images.js';
import inbox from './inbox.js';
import settings from './settings.js';
import shell from './shell.js';
import sync from './sync.js';
import topics from './topics.js';

export const SHARDS = Object.freeze([
  backup, board, capture, notebook, commentsSearch, common, filter,
  images, inbox, settings, shell, sync, topics,
]);

// One table of all entries of the shards, in their order. Throws when a key
// occurs in more than one shard. The table has no prototype, so a lookup of
// a name such as "constructor" finds nothing instead of an Object method.
export function mergeShards(shards) {
  const table = Object.create(null);
  for (const shard of shards) {
    for (const key of Object.keys(shard)) {
      if (key in table) throw new Error('i18n 字典跨分片重键:' + key);
      table[key] = Object.freeze(shard[key]);
    }
  }
  return Object.freeze(table);
}

export const dictionary = mergeShards(SHARDS);
