// The topics view at 50 topics with 1,000 filed ideas and at 500 topics
// with 10,000, side by side, timed in the application's own engine (a
// benchmark, never run as a test):
// - the render: mounting the view until its first topics stand;
// - the quiet refresh with nothing changed (it must leave the page alone);
// - the refresh after one topic was renamed;
// - opening a topic (twenty ideas in both sizes);
// - scrolling the list to its end, until its last topic is drawn, with
//   that time per topic and the topics the list holds then;
// - the refresh after one topic was renamed with the list read at its end;
// - each command the refresh sends, alone, and the signature of their replies.
// Run from the repository root after a build:
//   node tools/pages-test/bench/topics.mjs [rounds]
import { commandTimes, compareSizes } from './sizes.mjs';

const rounds = Number(process.argv[2] || 5);

async function seed(page, { topics, ideas }) {
  await page.evaluate(async ([nTopics, nIdeas]) => {
    const { invoke, inBatches } = window.__bench;
    const topicIds = await inBatches(Array.from({ length: nTopics }, (_, i) => () => invoke('create_topic', { title: `topic ${i}` })));
    const ideaIds = await inBatches(Array.from({ length: nIdeas }, (_, i) => () =>
      invoke('capture_note', { content: `idea ${i}: a line of text to show` })));
    await inBatches(ideaIds.map((id, i) => () => invoke('file_note_to_topic', { id, topicId: topicIds[i % nTopics] })));
  }, [topics, ideas]);
}

async function measure(page, { topics }) {
  const figures = await page.evaluate(async (n) => {
    const { frame, until, invoke } = window.__bench;
    const { mountTopics } = await import('/notebook/views/topics.js');
    const view = await window.__bench.freshView();
    const t0 = performance.now();
    window.__mounted = mountTopics(view, { navigate() {} });
    await until(() => view.querySelector('#list section.topic'));
    await frame();
    const render = performance.now() - t0;
    await new Promise((resolve) => setTimeout(resolve, 300));

    const t1 = performance.now();
    await window.__mounted.onFocus();
    const quiet = performance.now() - t1;

    const first = view.querySelector('#list section.topic');
    await invoke('update_topic', { id: first.dataset.topicId, title: `topic renamed ${performance.now()}` });
    const t2 = performance.now();
    await window.__mounted.onFocus();
    await frame();
    const changed = performance.now() - t2;

    const head = view.querySelector('#list section.topic .topic-head');
    const t3 = performance.now();
    head.click();
    await until(() => view.querySelector('#list section.topic.open .tnote'));
    await frame();
    const opened = performance.now() - t3;
    head.click();

    const list = view.querySelector('#list');
    const t4 = performance.now();
    // The list's window has drawn its last topic once its end marker hides.
    await until(() => {
      list.scrollTop = list.scrollHeight;
      return list.querySelector(':scope > .win-end[hidden]');
    });
    await frame();
    const scrolled = performance.now() - t4;
    const held = list.querySelectorAll('section.topic').length;
    const topAtEnd = list.scrollTop;

    await invoke('update_topic', { id: first.dataset.topicId, title: `topic renamed ${performance.now()}` });
    const t5 = performance.now();
    await window.__mounted.onFocus();
    await frame();
    const changedAtEnd = performance.now() - t5;
    if (Math.abs(list.scrollTop - topAtEnd) > 1) throw new Error('the refresh lost the place the list was read at');
    list.scrollTop = 0;
    return {
      'render': render, 'quiet refresh': quiet, 'refresh, one topic renamed': changed,
      'open a topic': opened, 'scroll the list to its end': scrolled,
      '  per topic': scrolled / n, '  topics held at the end (count)': held,
      'refresh, one topic renamed, read at the end': changedAtEnd,
    };
  }, topics);
  return { ...figures, ...await commandTimes(page, ['list_topics_full', 'list_tasks', 'list_board_columns']) };
}

await compareSizes({
  title: 'topics view',
  sizes: [
    { label: '50 / 1,000', topics: 50, ideas: 1000 },
    { label: '500 / 10,000', topics: 500, ideas: 10000 },
  ],
  rounds,
  seed,
  measure,
});
