// One topic of the topics list: its section with the head (check mark,
// drag handle, caret, colour dot, label, kind, counts, children toggle,
// keep badge, action row) and, while expanded, its drill-down. Page thread
// only.
//
// `view` gives: merging(), isExpanded(id), toggleExpanded(id),
// isCollapsed(id), toggleCollapsed(id), tasksOf(id), columnNames(),
// scroller() (the scrolling list),
// toggleSelected(id), drillFailed(error), plus what the action row needs
// (see topics-actions.js).
import { translate } from '/theme-mode/theme-mode.js';
import { actionRow } from './topics-actions.js';
import { drillBody } from './topics-drill.js';
import { el } from '/shared/dom.js';

function kidsToggle(view, parentId, count, section) {
  const toggle = el('button', 'topic-kids-toggle');
  toggle.type = 'button';
  const chev = el('span', 'kt-chev');
  toggle.append(chev, ' ' + translate('topics.kidCount', { n: count }));
  const draw = () => {
    const collapsed = view.isCollapsed(parentId);
    chev.textContent = collapsed ? '▸' : '▾';
    toggle.title = translate(collapsed ? 'topics.expandKids' : 'topics.collapseKids');
  };
  toggle.addEventListener('click', (event) => {
    event.stopPropagation();
    view.toggleCollapsed(parentId);
    const kids = section.nextElementSibling;
    if (kids && kids.classList.contains('topic-kids')) kids.classList.toggle('collapsed', view.isCollapsed(parentId));
    draw();
  });
  draw();
  return toggle;
}

/** Adds or removes the drill-down of `topic` after its head, as its expanded state says; throws as drillBody does. */
export function drawExpansion(view, topic, section) {
  const open = view.isExpanded(topic.id) && !view.merging();
  const old = section.querySelector(':scope > .topic-body');
  section.classList.toggle('open', open);
  section.querySelector('.topic-caret').textContent = open ? '▾' : '▸';
  if (!open) {
    if (old) old.remove();
    return;
  }
  if (old) return;
  section.append(drillBody(topic, view.tasksOf(topic.id), view.columnNames(), view.scroller()));
}

/** The section of a tree node {topic, label, children}; `child` for a child topic. Throws as drillBody does. */
export function topicSection(view, node, child) {
  const { topic } = node;
  const section = el('section', child ? 'topic child' : 'topic');
  section.dataset.topicId = topic.id;
  const head = el('div', 'topic-head');
  const drag = el('span', 'topic-drag', '⠿');
  drag.title = translate('topics.dragHint');
  drag.draggable = true;
  const dot = el('span', 'topic-dot');
  if (topic.color) {
    dot.classList.add('on');
    dot.style.setProperty('--tag-color', topic.color);
  }
  const title = el('span', 'topic-title', node.label);
  if (child) title.title = topic.title;
  const kind = el('span', 'topic-kind', topic.kind || '');
  if (topic.kind) kind.classList.add('on');
  const ideas = Array.isArray(topic.notes) ? topic.notes.length : 0;
  const count = el('span', 'topic-count', translate('topics.counts', { ideas, tasks: view.tasksOf(topic.id).length }));
  head.append(el('span', 'check'), drag, el('span', 'topic-caret', '▸'), dot, title, kind, count);
  if (!child && node.children.length > 0 && !view.merging()) {
    head.append(kidsToggle(view, topic.id, node.children.length, section));
  }
  const keep = el('span', 'keep-badge', translate('topics.keep'));
  keep.hidden = true;
  head.append(keep, actionRow(view, topic, section));
  head.addEventListener('click', () => {
    if (view.merging()) {
      view.toggleSelected(topic.id);
      return;
    }
    view.toggleExpanded(topic.id);
    try {
      drawExpansion(view, topic, section);
    } catch (error) {
      view.drillFailed(error);
    }
  });
  section.append(head);
  drawExpansion(view, topic, section);
  return section;
}
