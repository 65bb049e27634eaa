// The inbox view with 5,000 ideas, timed in the application's own engine (a
// benchmark, never run as a test):
// - the render: mounting the view until its timeline is drawn;
// - the quiet refresh with nothing changed (it fetches everything again and
//   must leave the DOM alone).
// Run from the repository root after a build:
//   node tools/pages-test/bench/inbox.mjs [rounds]
import path from 'node:path';

import { launchApp, startDisplay, tempDir } from '../lib/app.mjs';

const rounds = Number(process.argv[2] || 7);
const IDEAS = 5000;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const display = await startDisplay();
try {
  const home = tempDir('qv-bench-inbox-');
  const app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
  const page = await app.page('notebook');
  await page.evaluate(async (n) => {
    for (let i = 0; i < n; i++) {
      await window.__qv.invoke('capture_note', { spaceId: 'main', content: `idea ${i}: a line of text to show` });
    }
  }, IDEAS);

  const render = [];
  const quiet = [];
  for (let round = 0; round < rounds; round++) {
    const times = await page.evaluate(async (n) => {
      const { mountInbox } = await import('/notebook/views/inbox.js');
      // A container of its own: the notebook shell keeps its own inbox in #view.
      if (window.__inbox) {
        window.__inbox.unmount();
        window.__inboxBox.remove();
      }
      const view = document.createElement('div');
      view.className = 'bench-box';
      document.getElementById('view').after(view);
      window.__inboxBox = view;
      const t0 = performance.now();
      window.__inbox = mountInbox(view, { navigate() {} });
      await new Promise((resolve) => {
        const check = () => (view.querySelectorAll('#list article.note').length === n
          ? requestAnimationFrame(() => resolve()) : requestAnimationFrame(check));
        check();
      });
      const rendered = performance.now() - t0;
      // Let the first render's own follow-ups (image strips in sight) finish.
      await new Promise((resolve) => setTimeout(resolve, 1000));
      const t1 = performance.now();
      await window.__inbox.onFocus();
      return { rendered, quiet: performance.now() - t1 };
    }, IDEAS);
    render.push(times.rendered);
    quiet.push(times.quiet);
  }
  console.log(`inbox render with ${IDEAS} ideas: ${median(render).toFixed(0)} ms (median of ${rounds})`);
  console.log(`inbox quiet refresh, nothing changed: ${median(quiet).toFixed(0)} ms (median of ${rounds})`);
  await app.stop();
} finally {
  display.stop();
}
