// The board view with 2,000 tasks over its four columns, timed in the
// application's own engine (a benchmark, never run as a test):
// - the render: mounting the view until every card is drawn;
// - the quiet refresh with nothing changed (it fetches everything again and
//   must leave the page alone).
// Run from the repository root after a build:
//   node tools/pages-test/bench/board.mjs [rounds]
import path from 'node:path';

import { launchApp, startDisplay, tempDir } from '../lib/app.mjs';

const rounds = Number(process.argv[2] || 7);
const TASKS = 2000;
const STATUSES = ['todo', 'doing', 'confirming', 'done'];

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const display = await startDisplay();
try {
  const home = tempDir('qv-bench-board-');
  const app = await launchApp(display.display, { dbPath: path.join(home, 'test.sqlite3'), home });
  const page = await app.page('notebook');
  await page.evaluate(async ([n, statuses]) => {
    for (let i = 0; i < n; i++) {
      const id = await window.__qv.invoke('create_task', { spaceId: 'main', title: `task ${i}: a line of text to show`, topicId: null });
      const to = statuses[i % statuses.length];
      if (to !== 'todo') await window.__qv.invoke('update_task_status', { spaceId: 'main', id, to });
    }
  }, [TASKS, STATUSES]);

  const render = [];
  const quiet = [];
  for (let round = 0; round < rounds; round++) {
    const times = await page.evaluate(async (n) => {
      (await import('/notebook/shell/views.js')).unmountView();
      const { mountBoard } = await import('/notebook/views/board.js');
      if (window.__board) window.__board.unmount();
      const view = document.getElementById('view');
      view.replaceChildren();
      const t0 = performance.now();
      window.__board = mountBoard(view, { navigate() {} });
      await new Promise((resolve) => {
        const check = () => (view.querySelectorAll('#board .tcard').length === n
          ? requestAnimationFrame(() => resolve()) : requestAnimationFrame(check));
        check();
      });
      const rendered = performance.now() - t0;
      // Let the first render's own follow-ups (images of the cards in sight) finish.
      await new Promise((resolve) => setTimeout(resolve, 1000));
      const t1 = performance.now();
      await window.__board.onFocus();
      return { rendered, quiet: performance.now() - t1 };
    }, TASKS);
    render.push(times.rendered);
    quiet.push(times.quiet);
  }
  console.log(`board render with ${TASKS} tasks: ${median(render).toFixed(0)} ms (median of ${rounds})`);
  console.log(`board quiet refresh, nothing changed: ${median(quiet).toFixed(0)} ms (median of ${rounds})`);
  await app.stop();
} finally {
  display.stop();
}
