// The title editor of a task card: a text area in place of the card's
// content, the card's topics (read-only), and its editable image strip.
//
// While it is open the mount holds it as `view.editing` ({taskId, detach})
// and `view.saveOnRefresh`, the save a refresh runs before it redraws the
// board. One save runs at a time. Page thread only.
import {
  imagePasteHandler, invokeScoped, itemImageStrip, translate, uploadImage,
} from '/theme-mode/theme-mode.js';
import { autosize } from '../kit/autosize.js';
import { OVERLAY_SELECTOR, editorKeys } from '../kit/closers.js';
import { tint } from '../kit/tag-colors.js';
import { el } from '/shared/dom.js';

const errorText = (error) => (error && error.message ? error.message : String(error));

function readOnlyTopics(topics) {
  const row = el('div', 'task-meta task-topic');
  for (const topic of topics) {
    const chip = el('span', 'chip topic set', topic.title);
    chip.dataset.topicId = topic.id;
    tint(chip, topic.color);
    row.append(chip);
  }
  row.hidden = topics.length === 0;
  return row;
}


/** Opens the editor on `card` ({root, task}); `view` is the board mount. */
export function openTitleEditor(view, card) {
  const { root, task } = card;
  const oldTitle = task.title;
  root.draggable = false;
  root.classList.add('editing');

  const area = el('textarea', 'edit-input');
  area.value = oldTitle;
  area.rows = 1;
  area.addEventListener('input', () => autosize(area));
  const err = el('span', 'edit-err');
  const imgErr = el('p', 'img-err err-line');
  imgErr.hidden = true;
  const strip = itemImageStrip(task.id, { editable: true });
  const images = el('div', 'img-editor');
  images.append(strip.root, imgErr);
  const form = el('div', 'edit-form');
  form.append(area, readOnlyTopics(task.topics || []), err, images);
  root.replaceChildren(form);

  area.addEventListener('paste', (event) => imagePasteHandler(event, async (blob) => {
    await uploadImage(task.id, blob);
    imgErr.hidden = true;
    await strip.reload();
  }, (error) => {
    imgErr.textContent = errorText(error);
    imgErr.hidden = false;
  }));

  let saving = false;
  let attached = true;

  const changed = () => area.value.trim() !== '' && area.value !== oldTitle;
  const failedText = (error) => translate('board.renameFailed', { title: oldTitle, err: errorText(error), draft: area.value });

  function detach() {
    if (!attached) return;
    attached = false;
    document.removeEventListener('keydown', onKey, true);
    document.removeEventListener('mousedown', onPress, true);
    if (view.editing === editing) view.editing = null;
  }

  function leave() {
    detach();
    if (view.saveOnRefresh === saveOnRefresh) view.saveOnRefresh = null;
  }

  async function commit() {
    if (saving) return;
    if (!changed()) {
      leave();
      view.refresh();
      return;
    }
    saving = true;
    try {
      await invokeScoped('rename_task', { id: task.id, title: area.value });
    } catch (error) {
      saving = false;
      if (err.isConnected) err.textContent = errorText(error);
      else view.showOpErr(failedText(error));
      return;
    }
    saving = false;
    leave();
    view.refresh();
  }

  function cancel() {
    leave();
    view.refresh();
  }

  // The save a refresh runs first; true when it saved a change.
  async function saveOnRefresh() {
    if (saving || !changed()) return false;
    saving = true;
    try {
      await invokeScoped('rename_task', { id: task.id, title: area.value });
      return true;
    } catch (error) {
      view.showOpErr(failedText(error));
      return false;
    } finally {
      saving = false;
    }
  }

  const onKey = editorKeys(area, { commit, cancel });

  function onPress(event) {
    const target = event.target;
    if (!(target instanceof Element) || root.contains(target) || target.closest(OVERLAY_SELECTOR)) return;
    commit();
  }

  document.addEventListener('keydown', onKey, true);
  document.addEventListener('mousedown', onPress, true);
  const editing = { taskId: task.id, detach, commit };
  view.editing = editing;
  view.saveOnRefresh = saveOnRefresh;
  area.focus();
  area.select();
  autosize(area);
}
