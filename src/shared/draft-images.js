// The images of pending strips, kept in IndexedDB until the item they
// belong to is saved, so that a restart does not lose them.
//
// Database "quorvel-compose-draft" (version 1), one object store "images"
// with keys given on each write. For a persist key P:
//   P + "::order"      the strip's image ids, in strip order
//   P + "::img:" + id  that image's Blob
// A store key belongs to P when it is P itself or starts with P + "::", so
// "quorvel.t" never touches the entries of "quorvel.t2". Every persist and
// load also sweeps P's stray entries. Each call opens the database, runs
// one read-write transaction and closes it again.

const DB_NAME = 'quorvel-compose-draft';
const DB_VERSION = 1;
const STORE = 'images';

const orderKey = (persistKey) => persistKey + '::order';
const imageKey = (persistKey, id) => persistKey + '::img:' + id;
const belongsTo = (key, persistKey) =>
  typeof key === 'string' && (key === persistKey || key.startsWith(persistKey + '::'));

function openDatabase() {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(DB_NAME, DB_VERSION);
    request.onupgradeneeded = () => {
      request.result.createObjectStore(STORE);
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
    request.onblocked = () => reject('draft db open blocked');
  });
}

// Runs fill(store, done) in one read-write transaction; resolves with what
// done() was last given once the transaction completes.
async function inTransaction(abortText, fill) {
  const db = await openDatabase();
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction(STORE, 'readwrite');
      let result;
      tx.oncomplete = () => resolve(result);
      tx.onerror = () => reject(tx.error || abortText);
      tx.onabort = () => reject(tx.error || abortText);
      fill(tx.objectStore(STORE), (value) => { result = value; });
    });
  } finally {
    db.close();
  }
}

// Makes the store hold exactly `entries` ({id, blob}, in strip order) for
// the persist key. Blobs already stored are never written again.
export function persistDraftImages(persistKey, entries) {
  const wanted = new Set(entries.map((entry) => imageKey(persistKey, entry.id)));
  return inTransaction('draft persist aborted', (store) => {
    const listing = store.getAllKeys();
    listing.onsuccess = () => {
      const present = new Set();
      for (const key of listing.result) {
        if (!belongsTo(key, persistKey) || key === orderKey(persistKey)) continue;
        if (wanted.has(key)) present.add(key);
        else store.delete(key);
      }
      for (const entry of entries) {
        const key = imageKey(persistKey, entry.id);
        if (!present.has(key)) store.put(entry.blob, key);
      }
      store.put(entries.map((entry) => entry.id), orderKey(persistKey));
    };
  });
}

// The stored images of the persist key as [{id, blob}] in strip order; ids
// whose Blob is missing are left out. Entries of the key that the order
// does not list are deleted.
export function loadDraftImages(persistKey) {
  return inTransaction('draft load aborted', (store, done) => {
    const orderRead = store.get(orderKey(persistKey));
    orderRead.onsuccess = () => {
      const ids = Array.isArray(orderRead.result) ? orderRead.result : [];
      const listed = new Set(ids.map((id) => imageKey(persistKey, id)));
      const listing = store.getAllKeys();
      listing.onsuccess = () => {
        for (const key of listing.result) {
          if (belongsTo(key, persistKey) && key !== orderKey(persistKey) && !listed.has(key)) {
            store.delete(key);
          }
        }
      };
      const found = new Array(ids.length).fill(null);
      ids.forEach((id, i) => {
        const read = store.get(imageKey(persistKey, id));
        read.onsuccess = () => {
          if (read.result instanceof Blob) found[i] = { id, blob: read.result };
        };
      });
      done(found);
    };
  }).then((found) => (found || []).filter(Boolean));
}
