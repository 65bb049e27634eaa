import path from 'node:path';
import { launchApp, startDisplay, tempDir, waitFor } from './lib/app.mjs';
const display = await startDisplay();
const home = tempDir('qv-look-');
const app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
const shot = (page, name) => page.screenshot({ path: `/work/look/shots/${name}.png` });
try {
  const page = await app.page('notebook');
  const ids = await page.evaluate(async () => {
    const invoke = (name, args = {}) => window.__qv.invoke(name, { spaceId: 'main', ...args });
    const inBatches = async (calls) => { const out = []; for (let i = 0; i < calls.length; i += 16) out.push(...await Promise.all(calls.slice(i, i + 16).map((c) => c()))); return out; };
    const t = await inBatches(Array.from({ length: 500 }, (_, i) => () => invoke('create_topic', { title: `topic ${i}` })));
    const ideas = await inBatches(Array.from({ length: 10000 }, (_, i) => () => invoke('capture_note', { content: `idea ${i}: a line of text to show` })));
    await inBatches(ideas.map((id, i) => () => invoke('file_note_to_topic', { id, topicId: t[i % 500] })));
    for (let i = 0; i < 40; i++) await invoke('create_task', { title: `task ${i} for topic 0`, topicId: t[0] });
    return { topics: t, ideas };
  });
  await page.evaluate(() => document.querySelector('.sidebar nav button[data-view="topics"]').click());
  await waitFor('topics', () => page.evaluate(() => !!document.querySelector('#list section.topic')));
  await page.waitForTimeout(500);
  await shot(page, '1-topics');
  // Open the first topic.
  await page.evaluate(() => document.querySelector('#list section.topic .topic-head').click());
  await page.waitForTimeout(400);
  await shot(page, '2-opened');
  // A change from elsewhere: topic 1 renamed, an idea of topic 0 edited, then the window comes back.
  await page.evaluate(async ([t, idea]) => {
    const invoke = (name, args = {}) => window.__qv.invoke(name, { spaceId: 'main', ...args });
    await invoke('update_topic', { id: t[1], title: 'topic one, renamed elsewhere' });
    await invoke('edit_note', { id: idea, content: 'idea 0 edited elsewhere' });
    await (await import('/notebook/shell/views.js')).refreshView();
  }, [ids.topics, ids.ideas[0]]);
  await page.waitForTimeout(800);
  await shot(page, '3-after-remote');
  await page.evaluate(() => { const l = document.querySelector('#list'); l.scrollTop = l.scrollHeight; });
  await page.waitForTimeout(400);
  await shot(page, '4-bottom-of-topic');
  const text = await page.evaluate(() => Array.from(document.querySelectorAll('#list section.topic .topic-title'), (t) => t.textContent).slice(0, 4).join(' | ') + ' || ' + document.querySelector('#list').innerText.includes('idea 0 edited elsewhere'));
  console.log(text);
} finally { await app.stop(); display.stop(); }
