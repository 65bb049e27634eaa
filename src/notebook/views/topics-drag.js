// Reordering topics by dragging their handle: a topic moves only among its
// siblings (parents among parents, children among the children of the same
// parent), and a drop is sent as the new neighbours' ids. Page thread only.
import { bottomToast, invokeScoped, translate } from '/theme-mode/theme-mode.js';

const FAILURE_TOAST_MS = 3200;
const MARKS = ['drop-before', 'drop-after'];
const errorText = (error) => (error && error.message ? error.message : String(error));

/**
 * Where a drop puts the dragged topic among `order` (the ids of one
 * container, dragged one included): {prevId, nextId} (null at an end), and
 * `unchanged` when those are the neighbours it already has.
 */
export function dropNeighbours(order, draggedId, targetId, after) {
  const siblings = order.filter((id) => id !== draggedId);
  const at = siblings.indexOf(targetId);
  const prevId = after ? targetId : (at > 0 ? siblings[at - 1] : null);
  const nextId = after ? (at + 1 < siblings.length ? siblings[at + 1] : null) : targetId;
  const here = order.indexOf(draggedId);
  const nowPrev = here > 0 ? order[here - 1] : null;
  const nowNext = here >= 0 && here + 1 < order.length ? order[here + 1] : null;
  return { prevId, nextId, unchanged: here >= 0 && prevId === nowPrev && nextId === nowNext };
}

// The topic sections that sit directly in `container`, in order.
function sectionsIn(container) {
  return Array.from(container.children).filter((node) => node.matches('section.topic'));
}

/**
 * Wires dragging on the list element. `view` gives {merging(), refresh(),
 * undrawnIds(container) ({above, below}: the topics of a container not
 * drawn, before the drawn ones and after them)};
 * returns {reset} which forgets a drag in progress (the list was redrawn).
 */
export function topicDragging(list, view) {
  let dragged = null;

  const clearMarks = () => {
    for (const node of list.querySelectorAll('.drop-before, .drop-after')) node.classList.remove(...MARKS);
  };
  const reset = () => {
    if (dragged) dragged.classList.remove('dragging');
    dragged = null;
    clearMarks();
  };
  // The section a drag over `target` may drop on, or null.
  const acceptingSection = (target) => {
    const section = target && target.closest ? target.closest('section.topic') : null;
    if (!dragged || !section || section === dragged || !list.contains(section)) return null;
    return section.parentElement === dragged.parentElement ? section : null;
  };
  const lowerHalf = (section, event) => {
    const box = section.getBoundingClientRect();
    return event.clientY > box.top + box.height / 2;
  };

  list.addEventListener('dragstart', (event) => {
    const handle = event.target.closest ? event.target.closest('.topic-drag') : null;
    if (!handle) return;
    if (view.merging()) {
      event.preventDefault();
      return;
    }
    reset();
    dragged = handle.closest('section.topic');
    dragged.classList.add('dragging');
    event.dataTransfer.effectAllowed = 'move';
    event.dataTransfer.setData('text/plain', dragged.dataset.topicId);
  });
  list.addEventListener('dragend', reset);
  list.addEventListener('dragover', (event) => {
    const section = acceptingSection(event.target);
    if (!section) {
      // Over a place the topic can't go: no line may promise a drop there.
      if (dragged) clearMarks();
      return;
    }
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
    const after = lowerHalf(section, event);
    for (const node of list.querySelectorAll('.drop-before, .drop-after')) {
      if (node !== section) node.classList.remove(...MARKS);
    }
    section.classList.toggle('drop-after', after);
    section.classList.toggle('drop-before', !after);
  });
  list.addEventListener('drop', (event) => {
    const section = acceptingSection(event.target);
    if (!section) return;
    event.preventDefault();
    const id = dragged.dataset.topicId;
    const { above, below } = view.undrawnIds(section.parentElement);
    const order = above.concat(sectionsIn(section.parentElement).map((node) => node.dataset.topicId), below);
    const where = dropNeighbours(order, id, section.dataset.topicId, lowerHalf(section, event));
    reset();
    if (where.unchanged) return;
    invokeScoped('reorder_topic', { id, prevId: where.prevId, nextId: where.nextId }).then(
      () => view.refresh(),
      (error) => bottomToast(translate('topics.reorderFailed', { msg: errorText(error) }), FAILURE_TOAST_MS));
  });

  return { reset };
}
