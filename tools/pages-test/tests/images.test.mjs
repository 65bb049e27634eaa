// Drafts, pasted images, uploads, thumbnails, the pending strip, the
// linkifier, the lightbox and toasts, driven in the notebook page of the
// running application with its real back end and its real IndexedDB.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import zlib from 'node:zlib';

import { invoke, launchApp, screenshotDir, sleep, startDisplay, tempDir, waitFor } from '../lib/app.mjs';

let display;
let app;
let page;

before(async () => {
  display = await startDisplay();
  const home = tempDir('qv-images-');
  app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
  page = await app.page('notebook');
  await installHelpers();
});
after(async () => {
  await app.stop();
  display.stop();
});

// Picture makers and probes, installed in the page as window.__img.
async function installHelpers() {
  await page.evaluate(() => import('/ipc/bridge.js').then((api) => { window.__qv = api; }));
  await page.evaluate(() => {
    const canvasOf = (width, height) => {
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      return canvas;
    };
    const toBlob = (canvas, type, quality) => new Promise((resolve) => canvas.toBlob(resolve, type, quality));
    const noise = (context, width, height) => {
      const image = context.createImageData(width, height);
      for (let i = 0; i < image.data.length; i += 4) {
        image.data[i] = Math.random() * 256;
        image.data[i + 1] = Math.random() * 256;
        image.data[i + 2] = Math.random() * 256;
        image.data[i + 3] = 255;
      }
      context.putImageData(image, 0, 0);
    };
    window.__img = {
      // kind: "flat" one colour; "smooth" soft colour fields (small as JPEG,
      // big as PNG); "noise" random pixels (big in any format); "bands"
      // blue with a red middle third (for the centre square of thumbnails).
      async make(width, height, kind, type = 'image/png', quality = 1) {
        const canvas = canvasOf(width, height);
        const context = canvas.getContext('2d');
        if (kind === 'flat') {
          context.fillStyle = '#4a7';
          context.fillRect(0, 0, width, height);
        } else if (kind === 'smooth') {
          const small = canvasOf(40, 30);
          noise(small.getContext('2d'), 40, 30);
          context.imageSmoothingQuality = 'high';
          context.drawImage(small, 0, 0, width, height);
        } else if (kind === 'noise') {
          noise(context, width, height);
        } else if (kind === 'bands') {
          context.fillStyle = '#00f';
          context.fillRect(0, 0, width, height);
          context.fillStyle = '#f00';
          context.fillRect(width / 3, 0, width / 3, height);
        }
        return toBlob(canvas, type, quality);
      },
      async describe(blob) {
        const url = URL.createObjectURL(blob);
        const image = new Image();
        image.src = url;
        await image.decode();
        URL.revokeObjectURL(url);
        return { type: blob.type, size: blob.size, width: image.naturalWidth, height: image.naturalHeight };
      },
      // [r, g, b] of the pixels at the given points of an image URL.
      async pixels(url, points) {
        const image = new Image();
        image.src = url;
        await image.decode();
        const canvas = canvasOf(image.naturalWidth, image.naturalHeight);
        const context = canvas.getContext('2d');
        context.drawImage(image, 0, 0);
        return {
          width: image.naturalWidth,
          height: image.naturalHeight,
          at: points.map(([x, y]) => Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3))),
        };
      },
      async newItem(content) {
        return window.__qv.invoke('capture_note', { spaceId: 'main', content });
      },
      async addImage(itemId, blob) {
        const images = await import('/shared/images.js');
        return window.__qv.invoke('add_item_image', {
          spaceId: 'main', itemId, mime: blob.type, dataB64: await images.blobToBase64(blob),
        });
      },
      // A paste event as the engine makes one, with these files and text.
      pasteEvent({ files = [], text = null } = {}) {
        const data = new DataTransfer();
        for (const file of files) data.items.add(file);
        if (text !== null) data.setData('text/plain', text);
        return new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true });
      },
    };
  });
}

describe('drafts', () => {
  test('the text store keeps a record per key and drops empty or unreadable ones', async () => {
    const steps = await page.evaluate(async () => {
      const drafts = await import('/shared/drafts.js');
      const key = 'quorvel.test-draft';
      const out = {};
      drafts.saveDraft(key, { text: '半句话', space: 'S1' });
      out.saved = [localStorage.getItem(key), drafts.loadDraft(key)];
      drafts.saveDraft(key, { text: '无空间' });
      out.noSpace = drafts.loadDraft(key);
      drafts.saveDraft(key, { text: '', space: 'S1' });
      out.emptied = [localStorage.getItem(key), drafts.loadDraft(key)];
      localStorage.setItem(key, '{"text": 5}');
      out.oddText = drafts.loadDraft(key);
      localStorage.setItem(key, '{"text": "x"');
      out.unparsable = drafts.loadDraft(key);
      drafts.removeDraft(key);
      out.removed = localStorage.getItem(key);
      return out;
    });
    assert.deepEqual(steps, {
      saved: ['{"text":"半句话","space":"S1"}', { text: '半句话', space: 'S1' }],
      noSpace: { text: '无空间', space: null },
      emptied: [null, null],
      oddText: { text: '', space: null },
      unparsable: null,
      removed: null,
    });
  });

  // The store's entries whose keys begin with `prefix`, blobs as their text.
  const storeDump = (prefix) => page.evaluate(async (start) => {
    const db = await new Promise((resolve, reject) => {
      const request = indexedDB.open('quorvel-compose-draft', 1);
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    const entries = await new Promise((resolve) => {
      const store = db.transaction('images').objectStore('images');
      const keys = store.getAllKeys();
      const values = store.getAll();
      values.onsuccess = () => resolve(keys.result.map((key, i) => [key, values.result[i]]));
    });
    db.close();
    const out = {};
    for (const [key, value] of entries) {
      if (key.startsWith(start)) out[key] = value instanceof Blob ? await value.text() : value;
    }
    return out;
  }, prefix);

  test('persisting a, b and then only b deletes a and keeps b as first written', async () => {
    await page.evaluate(async () => {
      const store = await import('/shared/draft-images.js');
      const blob = (text) => new Blob([text], { type: 'image/png' });
      await store.persistDraftImages('t.strip', [{ id: 'a', blob: blob('A1') }, { id: 'b', blob: blob('B1') }]);
      // b comes again with other bytes: an image already stored is not rewritten.
      await store.persistDraftImages('t.strip', [{ id: 'b', blob: blob('B2') }]);
    });
    const dump = await storeDump('t.strip');
    assert.deepEqual(dump, { 't.strip::img:b': 'B1', 't.strip::order': ['b'] });
    const loaded = await page.evaluate(async () => {
      const store = await import('/shared/draft-images.js');
      const found = await store.loadDraftImages('t.strip');
      return Promise.all(found.map(async ({ id, blob }) => [id, await blob.text(), blob.type]));
    });
    assert.deepEqual(loaded, [['b', 'B1', 'image/png']]);
    await page.evaluate(async () => (await import('/shared/draft-images.js')).persistDraftImages('t.strip', []));
    assert.deepEqual(await storeDump('t.strip'), { 't.strip::order': [] });
  });

  test('a load skips listed ids without a blob and sweeps only what is not listed', async () => {
    const loaded = await page.evaluate(async () => {
      const db = await new Promise((resolve) => {
        const request = indexedDB.open('quorvel-compose-draft', 1);
        request.onsuccess = () => resolve(request.result);
      });
      await new Promise((resolve) => {
        const tx = db.transaction('images', 'readwrite');
        const store = tx.objectStore('images');
        store.put(['x', 'gone', 'z'], 't.order::order');
        store.put(new Blob(['X']), 't.order::img:x');
        store.put(new Blob(['Z']), 't.order::img:z');
        store.put(new Blob(['stray']), 't.order::img:stray');
        store.put('leftover', 't.order');
        tx.oncomplete = resolve;
      });
      db.close();
      const store = await import('/shared/draft-images.js');
      const found = await store.loadDraftImages('t.order');
      return Promise.all(found.map(async ({ id, blob }) => [id, await blob.text()]));
    });
    assert.deepEqual(loaded, [['x', 'X'], ['z', 'Z']]);
    assert.deepEqual(await storeDump('t.order'), { 't.order::img:x': 'X', 't.order::img:z': 'Z', 't.order::order': ['x', 'gone', 'z'] });
    await page.evaluate(async () => (await import('/shared/draft-images.js')).persistDraftImages('t.order', []));
  });

  test('a persist key that another extends without "::" is a different owner', async () => {
    await page.evaluate(async () => {
      const store = await import('/shared/draft-images.js');
      const blob = (text) => new Blob([text]);
      await store.persistDraftImages('t.k', [{ id: '1', blob: blob('k1') }]);
      await store.persistDraftImages('t.k2', [{ id: '1', blob: blob('k2-1') }]);
      await store.persistDraftImages('t.k.more', [{ id: '1', blob: blob('more') }]);
      await store.persistDraftImages('t.k', []);
      await store.loadDraftImages('t.k');
    });
    assert.deepEqual(await storeDump('t.k'), {
      't.k2::img:1': 'k2-1',
      't.k2::order': ['1'],
      't.k.more::img:1': 'more',
      't.k.more::order': ['1'],
      't.k::order': [],
    });
    await page.evaluate(async () => {
      const store = await import('/shared/draft-images.js');
      await store.persistDraftImages('t.k2', []);
      await store.persistDraftImages('t.k.more', []);
    });
  });
});

// A 1-bit black PNG, far smaller than any JPEG of its size: made by hand,
// since a canvas only encodes 8-bit colour.
function bilevelPng(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc32 = (bytes) => {
    let c = 0xffffffff;
    for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 1; // bit depth; colour type 0 (grey), no interlace
  const rows = Buffer.alloc((Math.ceil(width / 8) + 1) * height);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]).toString('base64');
}

describe('uploads', () => {
  test('pictures are scaled and re-encoded only when that is worth it', async () => {
    const cases = [
      { name: 'PNG 4000×3000', make: [4000, 3000, 'smooth'], sent: { type: 'image/jpeg', width: 2560, height: 1920 } },
      { name: '1-bit PNG 4000×3000 (its JPEG would be bigger)', png: bilevelPng(4000, 3000), sent: 'unchanged' },
      { name: 'JPEG 1000×800 over 1.5 MB', make: [1000, 800, 'noise', 'image/jpeg', 1], sent: { type: 'image/jpeg', width: 1000, height: 800 } },
      { name: 'JPEG 1000×800 under 1.5 MB', make: [1000, 800, 'smooth', 'image/jpeg', 0.95], sent: 'unchanged' },
      { name: 'PNG 1000×800, however big', make: [1000, 800, 'noise'], sent: 'unchanged' },
      { name: 'PNG of 2560 exactly', make: [2560, 100, 'smooth'], sent: 'unchanged' },
    ];
    for (const { name, make, png, sent } of cases) {
      const outcome = await page.evaluate(async ([args, base64]) => {
        const images = await import('/shared/images.js');
        const blob = base64
          ? new Blob([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], { type: 'image/png' })
          : await window.__img.make(...args);
        const result = await images.downscaleForUpload(blob);
        return {
          pasted: await window.__img.describe(blob),
          sent: await window.__img.describe(result),
          same: result === blob,
        };
      }, [make, png]);
      if (sent === 'unchanged') {
        assert.equal(outcome.same, true, `${name}: ${JSON.stringify(outcome)}`);
      } else {
        assert.equal(outcome.same, false, name);
        const { type, width, height } = outcome.sent;
        assert.deepEqual({ type, width, height }, sent, name);
        assert.ok(outcome.sent.size < outcome.pasted.size, `${name}: ${outcome.sent.size} < ${outcome.pasted.size}`);
      }
      if (name.includes('over 1.5 MB')) assert.ok(outcome.pasted.size > 1_500_000, `${name} is ${outcome.pasted.size}`);
    }
  });

  test('Base64 of a blob longer than one chunk, and an image that does not decode goes as it is', async () => {
    const outcome = await page.evaluate(async () => {
      const images = await import('/shared/images.js');
      const bytes = new Uint8Array(100_000).map((_, i) => (i * 7) % 256);
      const encoded = await images.blobToBase64(new Blob([bytes]));
      const decoded = Uint8Array.from(atob(encoded), (c) => c.charCodeAt(0));
      const junk = new Blob(['not a picture'], { type: 'image/png' });
      return {
        roundTrip: decoded.length === bytes.length && decoded.every((b, i) => b === bytes[i]),
        junkSame: (await images.downscaleForUpload(junk)) === junk,
      };
    });
    assert.deepEqual(outcome, { roundTrip: true, junkSame: true });
  });
});

describe('thumbnails', () => {
  test('the centre square at most 144 px, made once and stored back', async () => {
    const cases = [
      { make: [100, 60, 'flat'], side: 60, points: [[3, 3], [56, 56]] },
      // every sampled point lies in the red middle third of the picture
      { make: [3000, 1000, 'bands'], side: 144, points: [[3, 3], [72, 72], [140, 3], [3, 140], [140, 140]] },
    ];
    const itemId = await page.evaluate(() => window.__img.newItem('缩略图'));
    for (const { make, side, points } of cases) {
      const made = await page.evaluate(async ([id, args, at]) => {
        const images = await import('/shared/images.js');
        const meta = await window.__img.addImage(id, await window.__img.make(...args));
        const before = await window.__qv.invoke('get_item_thumb', { spaceId: 'main', imageId: meta.id });
        const url = await images.thumbUrl(meta.id);
        const probe = await window.__img.pixels(url, at);
        return { imageId: meta.id, storedBefore: before.thumb, url, ...probe };
      }, [itemId, make, points]);
      assert.equal(made.storedBefore, false);
      assert.match(made.url, /^data:image\/jpeg;base64,/);
      assert.deepEqual([made.width, made.height], [side, side]);
      if (make[2] === 'bands') {
        for (const [r, g, b] of made.at) assert.ok(r > 200 && g < 60 && b < 60, `pixel ${[r, g, b]}`);
      }
      const stored = await waitFor('the stored thumbnail', async () => {
        const answer = await invoke(page, 'get_item_thumb', { spaceId: 'main', imageId: made.imageId });
        return answer.value.thumb ? answer.value : null;
      }, 5000);
      assert.equal(stored.url, made.url);
    }
  });

  test('an item image strip numbers its images; an editable one deletes them', async () => {
    const outcome = await page.evaluate(async () => {
      const images = await import('/shared/images.js');
      const id = await window.__img.newItem('两张图');
      await window.__img.addImage(id, await window.__img.make(80, 50, 'flat'));
      const second = await window.__img.addImage(id, await window.__img.make(50, 80, 'flat'));
      let changes = 0;
      const strip = images.itemImageStrip(id, { editable: true, onChange: () => { changes += 1; } });
      document.body.append(strip.root);
      const until = async (check) => {
        for (let i = 0; i < 100 && !check(); i++) await new Promise((r) => setTimeout(r, 50));
      };
      await until(() => strip.root.querySelectorAll('.img-thumb-img[src]').length === 2);
      const describe = () => Array.from(strip.root.querySelectorAll('.img-thumb')).map((thumb) => ({
        badge: thumb.querySelector('.img-badge').textContent,
        alt: thumb.querySelector('.img-thumb-img').alt,
        del: thumb.querySelector('.img-del').title,
      }));
      const before = { list: describe(), empty: strip.root.classList.contains('empty') };
      strip.root.querySelectorAll('.img-del')[1].click();
      await until(() => changes === 1);
      const after = { list: describe(), empty: strip.root.classList.contains('empty'), changes };
      const listed = await images.listItemImages(id);
      strip.root.remove();
      const { translate } = await import('/shared/i18n.js');
      return {
        before, after, listed: listed.map((image) => image.seq), deletedId: second.id,
        badges: [translate('itemImages.badge', { n: 1 }), translate('itemImages.badge', { n: 2 })],
        delTitle: translate('itemImages.deleteImage'),
      };
    });
    const [b1, b2] = outcome.badges;
    const row = (badge) => ({ badge, alt: badge, del: outcome.delTitle });
    assert.deepEqual(outcome.before, { list: [row(b1), row(b2)], empty: false });
    assert.deepEqual(outcome.after, { list: [row(b1)], empty: false, changes: 1 });
    assert.deepEqual(outcome.listed, [1]);
  });
});

describe('pasting images', () => {
  test('a file wins, text pastes as text, otherwise the shell clipboard gives a PNG', async () => {
    const outcome = await page.evaluate(async () => {
      const images = await import('/shared/images.js');
      const { clipboard } = await import('/ipc/bridge.js');
      const realRead = clipboard.readImage;
      const file = new File([await window.__img.make(4, 3, 'flat')], 'p.png', { type: 'image/png' });
      const rgba = (n) => new Uint8Array(n).fill(200);
      const cases = [
        ['file and text', { files: [file], text: 'caption' }, { width: 2, height: 2, rgba: rgba(16) }],
        ['text only', { text: 'just words' }, { width: 2, height: 2, rgba: rgba(16) }],
        ['shell pixels', {}, { width: 2, height: 2, rgba: rgba(16) }],
        ['shell pixels of the wrong length', {}, { width: 2, height: 2, rgba: rgba(15) }],
        ['shell without an image', {}, null],
        ['shell with a zero width', {}, { width: 0, height: 2, rgba: rgba(16) }],
        ['shell refusing', {}, 'refuse'],
      ];
      const results = {};
      try {
        for (const [name, paste, shell] of cases) {
          let asked = 0;
          clipboard.readImage = async () => {
            asked += 1;
            if (shell === 'refuse') throw '剪贴板不可用';
            return shell;
          };
          const got = [];
          const event = window.__img.pasteEvent(paste);
          await images.imagePasteHandler(event,
            async (blob) => got.push(blob === file ? 'the file' : await window.__img.describe(blob)),
            (error) => got.push('error: ' + error));
          results[name] = { got, asked, prevented: event.defaultPrevented };
        }
      } finally {
        clipboard.readImage = realRead;
      }
      return results;
    });
    const png = { type: 'image/png', width: 2, height: 2 };
    const got = (name) => outcome[name].got.map((g) => (typeof g === 'object' ? { type: g.type, width: g.width, height: g.height } : g));
    assert.deepEqual({ ...outcome['file and text'], got: got('file and text') },
      { got: ['the file'], asked: 0, prevented: true });
    assert.deepEqual(outcome['text only'], { got: [], asked: 0, prevented: false });
    assert.deepEqual(got('shell pixels'), [png]);
    assert.deepEqual(outcome['shell pixels of the wrong length'].got, ['error: 剪贴板图尺寸对不上:2×2 却有 15 字节']);
    for (const name of ['shell without an image', 'shell with a zero width', 'shell refusing']) {
      assert.deepEqual(outcome[name], { got: [], asked: 1, prevented: false }, name);
    }
  });

  test('an image another program put on the system clipboard pastes with its pixels', async () => {
    const probe = await page.evaluate(async () => {
      const images = await import('/shared/images.js');
      const { clipboard } = await import('/ipc/bridge.js');
      const pixels = new Uint8Array([255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
        10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255]);
      await clipboard.writeImage({ width: 3, height: 2, rgba: pixels });
      let pasted = null;
      await images.imagePasteHandler(window.__img.pasteEvent(), (blob) => { pasted = blob; }, (e) => { pasted = String(e); });
      if (!(pasted instanceof Blob)) return pasted;
      const url = URL.createObjectURL(pasted);
      return { type: pasted.type, ...await window.__img.pixels(url, [[0, 0], [1, 0], [2, 0], [0, 1], [2, 1]]) };
    });
    assert.deepEqual(probe, {
      type: 'image/png', width: 3, height: 2,
      at: [[255, 0, 0], [0, 255, 0], [0, 0, 255], [10, 20, 30], [70, 80, 90]],
    });
  });
});

describe('pasting into an item', () => {
  test('a pasted image goes straight to the item; a failure reaches the owner', async () => {
    const outcome = await page.evaluate(async () => {
      const images = await import('/shared/images.js');
      const { clipboard } = await import('/ipc/bridge.js');
      const itemId = await window.__img.newItem('直接贴');
      const events = [];
      const area = document.createElement('textarea');
      images.wireDirectPaste(area, itemId, {
        onDone: () => events.push('done'),
        onError: (error) => events.push('error: ' + error),
      });
      const settle = async (count) => {
        for (let i = 0; i < 200 && events.length < count; i++) await new Promise((r) => setTimeout(r, 20));
      };
      const file = new File([await window.__img.make(40, 30, 'flat')], 'a.png', { type: 'image/png' });
      area.dispatchEvent(window.__img.pasteEvent({ files: [file] }));
      await settle(1);
      const realRead = clipboard.readImage;
      clipboard.readImage = async () => ({ width: 1, height: 1, rgba: new Uint8Array(3) });
      try {
        area.dispatchEvent(window.__img.pasteEvent());
        await settle(2);
      } finally {
        clipboard.readImage = realRead;
      }
      const listed = await images.listItemImages(itemId);
      return { events, listed: listed.map((image) => [image.seq, image.mime]) };
    });
    assert.deepEqual(outcome, {
      events: ['done', 'error: 剪贴板图尺寸对不上:1×1 却有 3 字节'],
      listed: [[1, 'image/png']],
    });
  });
});

describe('the pending image strip', () => {
  test('pasted images get page-unique ids and come back after a reload', async () => {
    const first = await page.evaluate(async () => {
      const { pendingImages } = await import('/shared/pending-images.js');
      let changes = 0;
      const strip = pendingImages({ persistKey: 't.pending', onChange: () => { changes += 1; } });
      const area = document.createElement('textarea');
      document.body.append(area, strip.root);
      strip.wire(area);
      const emptyAtStart = strip.root.classList.contains('empty');
      for (const kind of ['flat', 'smooth']) {
        const file = new File([await window.__img.make(30, 20, kind)], kind + '.png', { type: 'image/png' });
        area.dispatchEvent(window.__img.pasteEvent({ files: [file] }));
      }
      for (let i = 0; i < 100 && strip.count() < 2; i++) await new Promise((r) => setTimeout(r, 20));
      area.remove();
      strip.root.remove();
      return { emptyAtStart, changes, classes: strip.root.className, now: Date.now() };
    });
    assert.equal(first.emptyAtStart, true);
    assert.equal(first.classes, 'img-strip img-pending');
    assert.equal(first.changes, 2);

    // The writes are chained; the last one holds both entries.
    const ids = await waitFor('the persisted strip', () => page.evaluate(async () => {
      const store = await import('/shared/draft-images.js');
      const stored = await store.loadDraftImages('t.pending');
      return stored.length === 2 ? stored.map((entry) => entry.id) : null;
    }), 5000);
    const parsed = ids.map((id) => id.match(/^([0-9a-z]+)-([0-9a-z]+)$/));
    assert.ok(parsed.every(Boolean), ids.join());
    for (const [, time] of parsed) assert.ok(Math.abs(parseInt(time, 36) - first.now) < 60_000);
    assert.equal(parseInt(parsed[1][2], 36), parseInt(parsed[0][2], 36) + 1);

    await page.reload();
    await page.waitForFunction(() => document.readyState === 'complete');
    await installHelpers();
    const restored = await page.evaluate(async () => {
      const { pendingImages } = await import('/shared/pending-images.js');
      const strip = pendingImages({ persistKey: 't.pending' });
      await strip.restore();
      const shown = strip.root.querySelectorAll('.img-thumb .img-thumb-img').length;
      const batch = strip.takeBatch();
      strip.disposeBatch(batch);
      return { ids: batch.map((entry) => entry.id), shown };
    });
    assert.deepEqual(restored, { ids, shown: 2 });
  });

  test('a batch goes back in front of images pasted meanwhile, in its order', async () => {
    const outcome = await page.evaluate(async () => {
      const { pendingImages } = await import('/shared/pending-images.js');
      const strip = pendingImages({});
      const area = document.createElement('textarea');
      strip.wire(area);
      const paste = async () => {
        const before = strip.count();
        const file = new File([await window.__img.make(10, 10, 'flat')], 'x.png', { type: 'image/png' });
        area.dispatchEvent(window.__img.pasteEvent({ files: [file] }));
        for (let i = 0; i < 100 && strip.count() === before; i++) await new Promise((r) => setTimeout(r, 20));
      };
      await paste();
      await paste();
      const batch = strip.takeBatch();
      const afterTake = { count: strip.count(), empty: strip.root.classList.contains('empty') };
      await paste();
      const later = strip.takeBatch();
      strip.putBack(later);
      strip.putBack(batch);
      const ids = strip.takeBatch().map((entry) => entry.id);
      const thumbsMatch = strip.root.children.length === 0;
      return { afterTake, ids, expected: [...batch, ...later].map((entry) => entry.id), thumbsMatch };
    });
    assert.deepEqual(outcome.afterTake, { count: 0, empty: true });
    assert.deepEqual(outcome.ids, outcome.expected);
    assert.equal(outcome.thumbsMatch, true);
  });

  test('a removed thumbnail leaves the strip and its store', async () => {
    const outcome = await page.evaluate(async () => {
      const { pendingImages } = await import('/shared/pending-images.js');
      const store = await import('/shared/draft-images.js');
      const strip = pendingImages({ persistKey: 't.remove' });
      const area = document.createElement('textarea');
      strip.wire(area);
      for (const kind of ['flat', 'smooth']) {
        const file = new File([await window.__img.make(12, 12, kind)], 'x.png', { type: 'image/png' });
        area.dispatchEvent(window.__img.pasteEvent({ files: [file] }));
        for (let i = 0; i < 100 && strip.root.children.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
      }
      for (let i = 0; i < 100 && strip.count() < 2; i++) await new Promise((r) => setTimeout(r, 20));
      const firstUrl = strip.root.querySelector('.img-thumb-img').src;
      strip.root.querySelector('.img-del').click();
      const left = strip.count();
      let stored = [];
      for (let i = 0; i < 100; i++) {
        stored = await store.loadDraftImages('t.remove');
        if (stored.length === 1) break;
        await new Promise((r) => setTimeout(r, 20));
      }
      const revoked = await fetch(firstUrl).then(() => false, () => true);
      strip.clear();
      return { left, stored: stored.length, revoked };
    });
    assert.deepEqual(outcome, { left: 1, stored: 1, revoked: true });
  });

  test('a batch attaches to its item one image after another; failures are counted', async () => {
    const outcome = await page.evaluate(async () => {
      const { pendingImages } = await import('/shared/pending-images.js');
      const strip = pendingImages({});
      const area = document.createElement('textarea');
      strip.wire(area);
      const files = [
        new File([await window.__img.make(20, 10, 'flat')], 'a.png', { type: 'image/png' }),
        new File([await window.__img.make(10, 20, 'smooth', 'image/jpeg', 0.9)], 'b.jpg', { type: 'image/jpeg' }),
      ];
      for (const file of files) {
        const before = strip.count();
        area.dispatchEvent(window.__img.pasteEvent({ files: [file] }));
        for (let i = 0; i < 100 && strip.count() === before; i++) await new Promise((r) => setTimeout(r, 20));
      }
      const itemId = await window.__img.newItem('配图');
      const batch = strip.takeBatch();
      const failed = await strip.attachBatch(itemId, batch);
      const revoked = await fetch(batch[0].url).then(() => false, () => true);
      const listed = await window.__qv.invoke('list_item_images', { spaceId: 'main', itemId });

      for (const file of files) {
        const before = strip.count();
        area.dispatchEvent(window.__img.pasteEvent({ files: [file] }));
        for (let i = 0; i < 100 && strip.count() === before; i++) await new Promise((r) => setTimeout(r, 20));
      }
      const failedForMissingItem = await strip.attachBatch('01JNOSUCHITEM0000000000000', strip.takeBatch());
      const failedAll = await (async () => {
        const file = files[0];
        area.dispatchEvent(window.__img.pasteEvent({ files: [file] }));
        for (let i = 0; i < 100 && strip.count() === 0; i++) await new Promise((r) => setTimeout(r, 20));
        return strip.attachAll(itemId);
      })();
      const listedAfter = await window.__qv.invoke('list_item_images', { spaceId: 'main', itemId });
      return {
        failed, revoked, failedForMissingItem, failedAll, left: strip.count(),
        listed: listed.map((image) => [image.seq, image.mime]),
        listedAfter: listedAfter.length,
      };
    });
    assert.deepEqual(outcome, {
      failed: 0, revoked: true, failedForMissingItem: 2, failedAll: 0, left: 0,
      listed: [[1, 'image/png'], [2, 'image/jpeg']],
      listedAfter: 3,
    });
  });

  test('a failed paste says so in a bottom toast', async () => {
    const toast = await page.evaluate(async () => {
      const { pendingImages } = await import('/shared/pending-images.js');
      const { clipboard } = await import('/ipc/bridge.js');
      const { translate } = await import('/shared/i18n.js');
      const strip = pendingImages({});
      const area = document.createElement('textarea');
      strip.wire(area);
      const realRead = clipboard.readImage;
      clipboard.readImage = async () => ({ width: 3, height: 3, rgba: new Uint8Array(5) });
      try {
        area.dispatchEvent(window.__img.pasteEvent());
        for (let i = 0; i < 100 && !document.querySelector('.copy-toast'); i++) await new Promise((r) => setTimeout(r, 10));
      } finally {
        clipboard.readImage = realRead;
      }
      const shown = document.querySelector('.copy-toast');
      return { text: shown && shown.textContent, expected: translate('itemImages.pasteFail'), count: strip.count() };
    });
    assert.equal(toast.text, toast.expected);
    assert.equal(toast.count, 0);
  });
});

describe('item text', () => {
  test('addresses and image numbers become links and buttons', async () => {
    const cases = [
      ['见 https://example.com/a?b=1)。然后', [['#text', '见 '], ['a.link-ref', 'https://example.com/a?b=1'], ['#text', ')。然后']]],
      ['「https://a.cn/p」和 http://b.cn/x，好：https://c.cn/d：', [
        ['#text', '「'], ['a.link-ref', 'https://a.cn/p'], ['#text', '」和 '], ['a.link-ref', 'http://b.cn/x'],
        ['#text', '，好：'], ['a.link-ref', 'https://c.cn/d'], ['#text', '：']]],
      ['end https://x.org/y...!?》', [['#text', 'end '], ['a.link-ref', 'https://x.org/y'], ['#text', '...!?》']]],
      ['《https://x.org/书名》', [['#text', '《'], ['a.link-ref', 'https://x.org/书名'], ['#text', '》']]],
      ['看图2和图3', [['#text', '看'], ['button.img-ref', 'badge 2'], ['#text', '和图3']]],
      ['图02、图2', [['button.img-ref', 'badge 2'], ['#text', '、'], ['button.img-ref', 'badge 2']]],
      ['http:// 与 ftp://a.cn 不算', [['#text', 'http:// 与 ftp://a.cn 不算']]],
      ['https://a.cn', [['a.link-ref', 'https://a.cn']]],
      ['', []],
    ];
    const rendered = await page.evaluate(async (texts) => {
      const { linkify } = await import('/shared/linkify.js');
      const { translate } = await import('/shared/i18n.js');
      const images = [{ id: 'i1', seq: 1, mime: 'image/png' }, { id: 'i2', seq: 2, mime: 'image/png' }];
      const badge2 = translate('itemImages.badge', { n: 2 });
      return texts.map((text) => Array.from(linkify(text, images).childNodes).map((node) => {
        if (node.nodeType === Node.TEXT_NODE) return ['#text', node.data];
        const label = node.textContent === badge2 ? 'badge 2' : node.textContent;
        if (node.localName === 'a') {
          const expectedTitle = translate('itemImages.linkTitle', { url: node.textContent });
          if (node.getAttribute('href') !== node.textContent || node.title !== expectedTitle) return ['bad link', node.outerHTML];
        }
        return [node.localName + '.' + node.className, label];
      }));
    }, cases.map(([text]) => text));
    cases.forEach(([text, expected], i) => assert.deepEqual(rendered[i], expected, text));

    const without = await page.evaluate(async () => {
      const { linkify } = await import('/shared/linkify.js');
      return Array.from(linkify('图1').childNodes).map((node) => node.nodeName);
    });
    assert.deepEqual(without, ['#text']);
  });
});

describe('copying', () => {
  test('a copy button reports, keeps the click to itself and shows its label again', async () => {
    const seen = await page.evaluate(async () => {
      const { copyButton } = await import('/shared/copy.js');
      const { translate } = await import('/shared/i18n.js');
      const holder = document.createElement('div');
      let reached = 0;
      holder.addEventListener('click', () => { reached += 1; });
      const button = copyButton('要复制的字', 'hbtn');
      holder.append(button);
      document.body.append(holder);
      const label = button.textContent;
      button.click();
      for (let i = 0; i < 100 && button.textContent === label; i++) await new Promise((r) => setTimeout(r, 10));
      const feedback = button.textContent;
      for (let i = 0; i < 300 && button.textContent !== label; i++) await new Promise((r) => setTimeout(r, 10));
      holder.remove();
      return {
        label, feedback, after: button.textContent, reached, className: button.className, type: button.type,
        texts: {
          copy: translate('clipboard.copy'), copied: translate('clipboard.copied'), fail: translate('clipboard.copyFail'),
        },
      };
    });
    assert.equal(seen.label, seen.texts.copy);
    assert.ok([seen.texts.copied, seen.texts.fail].includes(seen.feedback), seen.feedback);
    assert.equal(seen.after, seen.texts.copy);
    assert.deepEqual([seen.reached, seen.className, seen.type], [0, 'hbtn', 'button']);
  });

  test('a right click on a link copies its address and says so at the pointer', async () => {
    const seen = await page.evaluate(async () => {
      const { linkify } = await import('/shared/linkify.js');
      const { translate } = await import('/shared/i18n.js');
      const card = document.createElement('div');
      let reached = 0;
      card.addEventListener('contextmenu', () => { reached += 1; });
      card.append(linkify('看 https://example.com/x'));
      document.body.append(card);
      const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 200, clientY: 150 });
      card.querySelector('.link-ref').dispatchEvent(event);
      let toast = null;
      for (let i = 0; i < 100 && !toast; i++) {
        toast = Array.from(document.querySelectorAll('.copy-toast')).find((t) => t.style.left === '200px');
        if (!toast) await new Promise((r) => setTimeout(r, 10));
      }
      card.remove();
      return {
        reached, prevented: event.defaultPrevented, text: toast && toast.textContent, top: toast && toast.style.top,
        texts: [translate('itemImages.copiedLink'), translate('itemImages.copyFail')],
      };
    });
    assert.deepEqual([seen.reached, seen.prevented, seen.top], [0, true, '150px']);
    assert.ok(seen.texts.includes(seen.text), seen.text);
  });
});

describe('toasts', () => {
  test('the bottom toast lasts with the length of its text', async () => {
    const cases = [[5, 2200], [11, 2210], [30, 4300], [45, 5950], [60, 6000], [0, 2200]];
    const got = await page.evaluate(async (lengths) => {
      const { bottomToastMs } = await import('/shared/toasts.js');
      return lengths.map((n) => bottomToastMs('字'.repeat(n)));
    }, cases.map(([n]) => n));
    assert.deepEqual(got, cases.map(([, ms]) => ms));
  });

  test('a point toast shows its text where it was asked and goes by itself', async () => {
    const seen = await page.evaluate(async () => {
      const { bottomToast, pointToast } = await import('/shared/toasts.js');
      const point = pointToast(120, 80, '<b>不是标记</b>', { ms: 50, extraClass: 'on-lightbox' });
      const bottom = bottomToast('底部', 60);
      const shown = [point, bottom].map((toast) => ({
        classes: toast.className, text: toast.textContent, children: toast.children.length,
        left: toast.style.left, top: toast.style.top, animation: toast.style.animationDuration,
      }));
      await new Promise((resolve) => setTimeout(resolve, 150));
      return { shown, gone: [point.isConnected, bottom.isConnected], size: [innerWidth, innerHeight] };
    });
    const [width, height] = seen.size;
    assert.deepEqual(seen.shown, [
      { classes: 'copy-toast on-lightbox', text: '<b>不是标记</b>', children: 0, left: '120px', top: '80px', animation: '50ms' },
      { classes: 'copy-toast', text: '底部', children: 0, left: `${width / 2}px`, top: `${height - 28}px`, animation: '60ms' },
    ]);
    assert.deepEqual(seen.gone, [false, false]);
  });
});

describe('the lightbox', () => {
  let images;
  before(async () => {
    images = await page.evaluate(async () => {
      const id = await window.__img.newItem('相册');
      const list = [];
      for (const [w, h] of [[400, 2000], [300, 200], [200, 300]]) {
        list.push(await window.__img.addImage(id, await window.__img.make(w, h, 'smooth')));
      }
      return list;
    });
  });

  // A test that failed half-way must not leave its overlay to the next one.
  afterEach(() => page.evaluate(() => {
    for (const box of document.querySelectorAll('.img-lightbox')) {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
      box.remove();
    }
  }));

  const state = () => page.evaluate(() => {
    const box = document.querySelector('.img-lightbox');
    if (!box) return null;
    const img = box.querySelector('.img-lightbox-img');
    const count = box.querySelector('.img-lightbox-count');
    return {
      shown: Boolean(img && !img.hidden && img.naturalWidth > 0),
      width: img ? Math.round(parseFloat(img.style.width)) : 0,
      count: count ? count.textContent : null,
      closing: box.classList.contains('closing'),
      focused: document.activeElement === box,
      error: box.querySelector('.img-lightbox-err') ? box.querySelector('.img-lightbox-err').textContent : null,
    };
  });
  const shownState = (what) => waitFor(what, async () => {
    const s = await state();
    return s && s.shown ? s : null;
  }, 5000);
  const open = (list, index) => page.evaluate(async ([all, at]) => {
    const { openGallery } = await import('/shared/lightbox.js');
    openGallery(all, at);
  }, [list, index]);
  const counterText = (n, i, total) => page.evaluate(async (values) => {
    const { translate } = await import('/shared/i18n.js');
    return translate('itemImages.counter', values);
  }, { n, i, total });
  const windowSize = () => page.evaluate(() => [innerWidth, innerHeight]);

  test('the gallery browses with wrap-around, grows the window and gives it back', async () => {
    await page.evaluate(() => window.__qv.currentWindow().setFocus());
    const sizeBefore = await windowSize();
    const positionBefore = await page.evaluate(() => window.__qv.currentWindow().outerPosition());
    await page.evaluate(() => {
      const button = document.createElement('button');
      button.id = 'opener';
      document.body.append(button);
      button.focus();
    });
    await open(images, 0);
    let s = await shownState('the first image');
    assert.equal(s.count, await counterText(1, 1, 3));
    assert.equal(s.focused, true);
    // 400 × 2000 plus the margin, capped at 92 % of the 1400 × 900 screen,
    // at least the notebook's 900 × 600.
    await waitFor('the grown window', async () => {
      const [w, h] = await windowSize();
      return w === 900 && h === 828;
    }, 5000);
    fs.mkdirSync(screenshotDir, { recursive: true });
    await page.screenshot({ path: path.join(screenshotDir, 'lightbox-gallery.png') });

    const steps = [['ArrowRight', 2, 2], ['ArrowLeft', 1, 1], ['ArrowLeft', 3, 3], ['ArrowRight', 1, 1]];
    for (const [key, seq, position] of steps) {
      await page.keyboard.press(key);
      const expected = await counterText(seq, position, 3);
      s = await waitFor(`${key} to image ${seq}`, async () => {
        const now = await state();
        return now && now.shown && now.count === expected ? now : null;
      }, 5000);
    }
    const prev = await page.evaluate(() => {
      const r = document.querySelector('.img-lightbox-nav.prev').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    await page.mouse.click(prev.x, prev.y);
    const wrapped = await counterText(3, 3, 3);
    await waitFor('the prev button', async () => (await state()).count === wrapped, 5000);

    await page.keyboard.press('Escape');
    assert.equal(await state(), null);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'opener');
    await waitFor('the window back at its size', async () => {
      const [w, h] = await windowSize();
      return w === sizeBefore[0] && h === sizeBefore[1];
    }, 5000);
    const positionAfter = await page.evaluate(() => window.__qv.currentWindow().outerPosition());
    assert.deepEqual(positionAfter, positionBefore);
  });

  test('a click beside the image closes; a single click on it closes after 300 ms', async () => {
    await open([images[1]], 0);
    await shownState('the image');
    await page.mouse.click(8, 8);
    assert.equal(await state(), null);

    await open([images[1]], 0);
    await shownState('the image again');
    await page.evaluate(() => {
      const box = document.querySelector('.img-lightbox');
      window.__closing = {};
      box.querySelector('.img-lightbox-img').addEventListener('click', () => { window.__closing.clicked = performance.now(); }, true);
      new MutationObserver((changes, observer) => {
        if (!box.isConnected) {
          window.__closing.removed = performance.now();
          observer.disconnect();
        }
      }).observe(document.body, { childList: true });
    });
    const box = await page.evaluate(() => {
      const r = document.querySelector('.img-lightbox-img').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    await page.mouse.click(box.x, box.y);
    const timing = await waitFor('the delayed close', () => page.evaluate(() => (window.__closing.removed ? window.__closing : null)), 5000);
    assert.ok(timing.removed - timing.clicked >= 295, `closed after ${timing.removed - timing.clicked} ms`);
  });

  test('a double click switches between fit and fill and keeps the lightbox open', async () => {
    await open([images[0]], 0);
    const fitted = await shownState('the tall image');
    const [w, h] = await windowSize();
    // fit: the whole 2000 px height in the window less 32 px on each side
    assert.equal(fitted.width, Math.round(400 * Math.min((w - 64) / 400, (h - 64) / 2000, 1)));
    const centre = await page.evaluate(() => {
      const r = document.querySelector('.img-lightbox-img').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + 40 };
    });
    await page.mouse.dblclick(centre.x, centre.y);
    await sleep(400);
    let s = await state();
    assert.equal(s.width, 400);
    assert.equal(s.closing, false);

    // Filled, it overflows: a drag on the ground pans and does not close.
    const scrolled = await page.evaluate(() => document.querySelector('.img-lightbox').scrollTop);
    await page.mouse.move(20, 400);
    await page.mouse.down();
    await page.mouse.move(20, 300, { steps: 5 });
    await page.mouse.up();
    s = await state();
    assert.ok(s, 'still open after the drag');
    assert.equal(await page.evaluate(() => document.querySelector('.img-lightbox').scrollTop), scrolled + 100);
    await page.screenshot({ path: path.join(screenshotDir, 'lightbox-fill.png') });

    await page.mouse.dblclick(centre.x, 200);
    await waitFor('fit again', async () => (await state()).width === fitted.width, 5000);

    // Ctrl+wheel zooms in by one step, never below the fit scale; it is
    // the image's zoom, not the page's.
    const pageZoom = () => page.evaluate(() => localStorage.getItem('quorvel.zoom'));
    const pageZoomBefore = await pageZoom();
    await page.keyboard.down('Control');
    await page.mouse.wheel(0, 100);
    assert.equal(await pageZoom(), pageZoomBefore);
    await page.mouse.wheel(0, -100);
    await page.keyboard.up('Control');
    assert.equal(await pageZoom(), pageZoomBefore);
    s = await waitFor('the zoomed image', async () => {
      const now = await state();
      return now.width !== fitted.width ? now : null;
    }, 5000);
    assert.equal(s.width, Math.round(fitted.width * 1.15));
    await page.keyboard.press('Escape');
  });

  test('the preview grows its window through its owner and restores it on close', async () => {
    const calls = await page.evaluate(async () => {
      const { openPreview } = await import('/shared/lightbox.js');
      const blob = await window.__img.make(300, 200, 'smooth');
      const calls = [];
      openPreview(URL.createObjectURL(blob), {
        grow: {
          apply: async (w, h) => { calls.push(`apply ${w}×${h}`); },
          restore: () => calls.push('restore'),
        },
        onClose: () => calls.push('onClose'),
      });
      for (let i = 0; i < 100; i++) {
        const img = document.querySelector('.img-lightbox-img');
        if (img && !img.hidden) break;
        await new Promise((r) => setTimeout(r, 20));
      }
      calls.push('alt ' + document.querySelector('.img-lightbox-img').alt);
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
      return calls;
    });
    const alt = await page.evaluate(async () => (await import('/shared/i18n.js')).translate('itemImages.preview'));
    assert.deepEqual(calls, ['apply 300×200', `alt ${alt}`, 'restore', 'onClose']);
  });

  test('an image that cannot be loaded shows the error line', async () => {
    await page.evaluate(async () => {
      const { openGallery } = await import('/shared/lightbox.js');
      openGallery([{ id: '01JNOSUCHIMAGE000000000000', seq: 9, mime: 'image/png' }], 0);
    });
    const expected = await page.evaluate(async () => (await import('/shared/i18n.js')).translate('itemImages.loadFail'));
    const s = await waitFor('the error line', async () => {
      const now = await state();
      return now && now.error ? now : null;
    }, 5000);
    assert.equal(s.error, expected);
    await page.keyboard.press('Escape');
    assert.equal(await state(), null);
  });

  test('an image reference in item text opens the gallery without reaching the card', async () => {
    const reached = await page.evaluate(async (list) => {
      const { linkify } = await import('/shared/linkify.js');
      const card = document.createElement('div');
      let clicks = 0;
      card.addEventListener('click', () => { clicks += 1; });
      card.append(linkify('见图3', list));
      document.body.append(card);
      card.querySelector('.img-ref').click();
      card.remove();
      return clicks;
    }, images);
    assert.equal(reached, 0);
    const s = await shownState('the referenced image');
    assert.equal(s.count, await counterText(3, 3, 3));
    await page.keyboard.press('Escape');
  });

  test('Ctrl+C copies the shown image to the clipboard', async () => {
    await open([images[1]], 0);
    await shownState('the image');
    await page.evaluate(() => {
      window.__toastTexts = [];
      new MutationObserver((changes) => {
        for (const change of changes) {
          for (const node of change.addedNodes) if (node.classList && node.classList.contains('copy-toast')) window.__toastTexts.push([node.textContent, node.className]);
        }
      }).observe(document.body, { childList: true });
    });
    await page.keyboard.press('Control+c');
    const toast = await waitFor('the copy toast', () => page.evaluate(() => window.__toastTexts[0] || null), 5000);
    const expected = await page.evaluate(async () => (await import('/shared/i18n.js')).translate('itemImages.copiedImage'));
    assert.deepEqual(toast, [expected, 'copy-toast on-lightbox']);
    const copied = await page.evaluate(async () => {
      const image = await window.__qv.clipboard.readImage();
      return image && [image.width, image.height];
    });
    assert.deepEqual(copied, [300, 200]);
    await page.keyboard.press('Escape');
  });

  test('screenshots in light and dark', async () => {
    for (const mode of ['light', 'dark']) {
      await page.evaluate(async (m) => (await import('/shared/theme.js')).setThemeMode(m), mode);
      await open(images, 1);
      await shownState('the image');
      await page.screenshot({ path: path.join(screenshotDir, `lightbox-${mode}.png`) });
      await page.keyboard.press('Escape');
    }
    await page.evaluate(async () => (await import('/shared/theme.js')).setThemeMode('auto'));
  });
});
