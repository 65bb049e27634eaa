// The sync server offered where the user has none to give yet: in the sync
// panel's create and join pages and in the space menu's join form.
export const DEFAULT_SYNC_SERVER = 'wss://sync.quorvel.app';
