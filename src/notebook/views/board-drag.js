// Drag and drop on the board: task cards between and within columns, a
// finished card onto the archive zone, and topic pills onto cards (or cards
// onto pills) to tag them. Feedback touches only classes and the mount's
// one drop line; the card moves in the page before the back end answers.
//
// `view` is the board mount (see board.js): {dragged, draggedTopic,
// reorderBusy, dropLine, wrap, tasksById, undrawnIds, moveCardTo,
// adjustCount, reorder, mutate}. Page thread only.

const CARD = ':scope > .tcard';

/** Where a dragged id lands: base (ids in the target body, in order),
 *  the dragged id and the id it goes before (null: the end).
 *  Returns {rest, ordered}. */
export function dropOrder(base, draggedId, beforeId) {
  const rest = base.filter((id) => id !== draggedId);
  let at = beforeId === null ? -1 : rest.indexOf(beforeId);
  if (at < 0) at = rest.length;
  const ordered = rest.slice();
  ordered.splice(at, 0, draggedId);
  return { rest, ordered };
}

export function sameIds(a, b) {
  return a.length === b.length && a.every((id, i) => id === b[i]);
}

/** The ids of the cards in a column body, in order. */
export function bodyIds(body) {
  return Array.from(body.querySelectorAll(CARD), (card) => card.dataset.taskId);
}

// The first card (not the dragged one) whose vertical middle lies below y.
function insertionCard(body, y, draggedId) {
  for (const card of body.querySelectorAll(CARD)) {
    if (card.dataset.taskId === draggedId) continue;
    const box = card.getBoundingClientRect();
    if (box.top + box.height / 2 > y) return card;
  }
  return null;
}

function carries(view, taskId, topicId) {
  const task = view.tasksById.get(taskId);
  return Boolean(task && (task.topics || []).some((topic) => topic.id === topicId));
}

/** Takes every drop highlight and the drop line off the board. */
export function clearDropMarks(view) {
  for (const marked of document.querySelectorAll('.v-board .drop-hover, .v-board .tag-drop-hover')) {
    marked.classList.remove('drop-hover', 'tag-drop-hover');
  }
  view.dropLine.remove();
}

/** Ends a card drag: the dragged marks, the highlights and the line go. */
export function endCardDrag(view) {
  const dragged = view.dragged;
  view.dragged = null;
  if (dragged) dragged.el.classList.remove('dragging');
  if (view.wrap) view.wrap.classList.remove('drag-done');
  clearDropMarks(view);
}

/** Makes a board card draggable into columns (and onto topic pills). */
export function wireCardDrag(view, card, task, columnId) {
  card.draggable = true;
  card.addEventListener('dragstart', (event) => {
    if (event.target !== card) return;
    if (view.reorderBusy) {
      event.preventDefault();
      return;
    }
    view.dragged = { id: task.id, from: columnId, el: card };
    card.classList.add('dragging');
    if (columnId === 'done' && view.wrap) view.wrap.classList.add('drag-done');
    event.dataTransfer.setData('text/plain', task.id);
    event.dataTransfer.effectAllowed = 'move';
  });
  card.addEventListener('dragend', () => endCardDrag(view));

  // A topic pill dragged over a card that does not carry it yet.
  card.addEventListener('dragover', (event) => {
    const topicId = view.draggedTopic;
    if (!topicId || carries(view, task.id, topicId)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
    card.classList.add('tag-drop-hover');
  });
  card.addEventListener('dragleave', (event) => {
    if (!card.contains(event.relatedTarget)) card.classList.remove('tag-drop-hover');
  });
  card.addEventListener('drop', (event) => {
    const topicId = view.draggedTopic;
    if (!topicId) return;
    event.preventDefault();
    event.stopPropagation();
    card.classList.remove('tag-drop-hover');
    view.draggedTopic = null;
    if (card.querySelector(`.chip.topic.set[data-topic-id="${CSS.escape(topicId)}"]`)) return;
    view.mutate('add_task_topic', { id: task.id, topicId });
  });
}

/** A live column's body takes dropped cards; a read-only one takes none. */
export function wireColumnDrop(view, body, columnId) {
  body.addEventListener('dragover', (event) => {
    if (!view.dragged) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
    if (!body.classList.contains('drop-hover')) {
      for (const other of document.querySelectorAll('.v-board .col-body.drop-hover')) other.classList.remove('drop-hover');
      body.classList.add('drop-hover');
    }
    const before = insertionCard(body, event.clientY, view.dragged.id);
    const line = view.dropLine;
    if (before) {
      if (line.nextSibling !== before) body.insertBefore(line, before);
    } else if (line.parentNode !== body || body.lastChild !== line) {
      body.append(line);
    }
  });
  body.addEventListener('dragleave', (event) => {
    if (body.contains(event.relatedTarget)) return;
    body.classList.remove('drop-hover');
    if (view.dropLine.parentNode === body) view.dropLine.remove();
  });
  body.addEventListener('drop', (event) => {
    event.preventDefault();
    const dragged = view.dragged;
    const before = dragged ? insertionCard(body, event.clientY, dragged.id) : null;
    clearDropMarks(view);
    if (!dragged || view.reorderBusy) return;
    // The cards not drawn come before and after the drawn ones: a drop
    // below the last drawn card goes before the first of those after.
    const { above, below } = view.undrawnIds(columnId);
    const base = above.concat(bodyIds(body), below);
    const beforeId = before ? before.dataset.taskId : (below[0] ?? null);
    const { ordered } = dropOrder(base, dragged.id, beforeId);
    if (dragged.from === columnId && sameIds(ordered, base)) return;
    view.moveCardTo(dragged.el, body, before);
    if (dragged.from !== columnId) {
      view.adjustCount(dragged.from, -1);
      view.adjustCount(columnId, 1);
    }
    view.reorder(dragged.id, dragged.from, columnId, base, ordered);
  });
}

/** The archive zone takes only cards dragged out of the done column. */
export function wireArchiveZone(view, zone) {
  const accepts = () => Boolean(view.dragged && view.dragged.from === 'done');
  zone.addEventListener('dragover', (event) => {
    if (!accepts()) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
    view.dropLine.remove();
    zone.classList.add('drop-hover');
  });
  zone.addEventListener('dragleave', (event) => {
    if (!zone.contains(event.relatedTarget)) zone.classList.remove('drop-hover');
  });
  zone.addEventListener('drop', (event) => {
    event.preventDefault();
    zone.classList.remove('drop-hover');
    if (!accepts()) return;
    const dragged = view.dragged;
    endCardDrag(view);
    dragged.el.remove();
    view.adjustCount('done', -1);
    view.mutate('seal_task', { id: dragged.id });
  });
}

/** The topic pills of the filter row: draggable, and drop targets for cards. */
export function wireTopicPills(view, container) {
  for (const pill of container.querySelectorAll('.tf-pill[data-topic-id]')) {
    const topicId = pill.dataset.topicId;
    pill.draggable = true;
    pill.addEventListener('dragstart', (event) => {
      view.draggedTopic = topicId;
      pill.classList.add('tag-dragging');
      event.dataTransfer.setData('text/plain', topicId);
      event.dataTransfer.effectAllowed = 'copy';
    });
    pill.addEventListener('dragend', () => {
      view.draggedTopic = null;
      pill.classList.remove('tag-dragging');
      clearDropMarks(view);
    });
    pill.addEventListener('dragover', (event) => {
      const dragged = view.dragged;
      if (!dragged || carries(view, dragged.id, topicId)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'move';
      view.dropLine.remove();
      pill.classList.add('tag-drop-hover');
    });
    pill.addEventListener('dragleave', (event) => {
      if (!pill.contains(event.relatedTarget)) pill.classList.remove('tag-drop-hover');
    });
    pill.addEventListener('drop', (event) => {
      const dragged = view.dragged;
      if (!dragged) return;
      event.preventDefault();
      endCardDrag(view);
      if (dragged.el.querySelector(`.chip.topic.set[data-topic-id="${CSS.escape(topicId)}"]`)) return;
      view.mutate('add_task_topic', { id: dragged.id, topicId });
    });
  }
}
