// The board view at 500 and at 5,000 tasks over its four columns, side by
// side, timed in the application's own engine (a benchmark, never run as a
// test):
// - the render: mounting the view until its columns stand with their counts
//   and the first screen of cards;
// - the quiet refresh with nothing changed (it must leave the page alone);
// - the refresh after one task's title changed;
// - scrolling the longest column to its end, until its last card is drawn,
//   with that time per card of the column and the cards the column holds
//   then;
// - the refresh after one title changed with that column read at its end;
// - opening the sealed book (half as many tasks again) and the trash (a
//   fifth as many);
// - each command the refresh sends, alone, and the signature of their replies.
// Run from the repository root after a build:
//   node tools/pages-test/bench/board.mjs [rounds]
import { commandTimes, compareSizes } from './sizes.mjs';

const rounds = Number(process.argv[2] || 5);
const STATUSES = ['todo', 'doing', 'confirming', 'done'];

async function seed(page, { tasks }) {
  await page.evaluate(async ([n, statuses]) => {
    const { invoke, inBatches } = window.__bench;
    const make = (count, word) => inBatches(Array.from({ length: count }, (_, i) => () =>
      invoke('create_task', { title: `${word} ${i}: a line of text to show`, topicId: null })));
    const sealed = await make(n / 2, 'sealed');
    await inBatches(sealed.map((id) => () => invoke('update_task_status', { id, to: 'done' })));
    await inBatches(sealed.map((id) => () => invoke('seal_task', { id })));
    const trashed = await make(n / 5, 'trashed');
    await inBatches(trashed.map((id) => () => invoke('archive_task', { id })));
    const live = await make(n, 'task');
    const moves = live.map((id, i) => [id, statuses[i % statuses.length]]).filter(([, to]) => to !== 'todo');
    await inBatches(moves.map(([id, to]) => () => invoke('update_task_status', { id, to })));
  }, [tasks, STATUSES]);
}

async function measure(page, { tasks }) {
  const figures = await page.evaluate(async (n) => {
    const { frame, until, invoke } = window.__bench;
    const { mountBoard } = await import('/notebook/views/board.js');
    const view = await window.__bench.freshView();
    const counted = () => Array.from(view.querySelectorAll('#board .col-count'), (c) => Number(c.textContent))
      .reduce((a, b) => a + b, 0);
    const t0 = performance.now();
    window.__mounted = mountBoard(view, { navigate() {} });
    await until(() => counted() === n && view.querySelector('#board .tcard'));
    await frame();
    const render = performance.now() - t0;
    // Let the first render's own follow-ups (images of the cards in sight) finish.
    await new Promise((resolve) => setTimeout(resolve, 500));

    const t1 = performance.now();
    await window.__mounted.onFocus();
    const quiet = performance.now() - t1;

    const first = view.querySelector('#board .col-body .tcard');
    await invoke('rename_task', { id: first.dataset.taskId, title: `renamed ${performance.now()}` });
    const t2 = performance.now();
    await window.__mounted.onFocus();
    await frame();
    const changed = performance.now() - t2;

    const body = view.querySelector('#board .col-body');
    const column = (await invoke('list_tasks')).filter((task) => task.status === body.dataset.col);
    const lastId = column[column.length - 1].id;
    const t3 = performance.now();
    await until(() => {
      body.scrollTop = body.scrollHeight;
      return body.querySelector(`.tcard[data-task-id="${lastId}"]`);
    });
    await frame();
    const scrolled = performance.now() - t3;
    const held = body.querySelectorAll(':scope > .tcard').length;

    await invoke('rename_task', { id: column[0].id, title: `renamed ${performance.now()}` });
    const t4 = performance.now();
    await window.__mounted.onFocus();
    await frame();
    const changedAtEnd = performance.now() - t4;
    const stillAtEnd = Boolean(view.querySelector(`#board .col-body .tcard[data-task-id="${lastId}"]`));
    if (!stillAtEnd) throw new Error('the refresh lost the place the column was read at');
    view.querySelector('#board .col-body').scrollTop = 0;

    const mode = async (button, shown) => {
      const t = performance.now();
      view.querySelector(button).click();
      await until(() => view.querySelector(shown));
      await frame();
      const took = performance.now() - t;
      view.querySelector(button).click();
      await until(() => view.querySelector('#board .col-body'));
      return took;
    };
    const sealedBook = await mode('#seal-toggle', '#board.sealed-view .tcard');
    const trash = await mode('#trash-toggle', '#board.trash .tcard');

    // The commands are timed with the board unmounted and its follow-ups
    // (images of the cards in sight) done.
    window.__mounted.unmount();
    window.__mounted = null;
    await new Promise((resolve) => setTimeout(resolve, 500));
    return {
      'render': render, 'quiet refresh': quiet, 'refresh, one title changed': changed, 'scroll a column to its end': scrolled,
      '  per card of the column': scrolled / column.length, '  cards held at the end (count)': held,
      'refresh, one title changed, read at the end': changedAtEnd,
      'open the sealed book': sealedBook, 'open the trash': trash,
    };
  }, tasks);
  return { ...figures, ...await commandTimes(page, ['list_tasks', 'list_archived_tasks', 'list_sealed_tasks', 'list_topics',
    'list_board_columns', 'item_comment_counts']) };
}

await compareSizes({
  title: 'board view',
  sizes: [{ label: '500 tasks', tasks: 500 }, { label: '5,000 tasks', tasks: 5000 }],
  rounds,
  seed,
  measure,
});
