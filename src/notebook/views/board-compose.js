// The compose box of the board (a new task): the compose helper bound to
// the mount's space and "create_task", its draft, its pending images and
// what a save does to the board filter. `view` is the board mount (see
// board.js): {space, filter, state, unmounted, refresh, setBorn}.
import { currentSpace, repasteHint, translate } from '/theme-mode/theme-mode.js';
import { autosize } from '../kit/autosize.js';
import { soleTopic } from '../kit/filter-bar.js';
import { el } from '/shared/dom.js';

const partialText = (failed) => translate('board.partialImg', { n: failed }) + repasteHint();

function button(id, className, text) {
  const b = el('button', className, text);
  b.type = 'button';
  b.id = id;
  return b;
}

/** Builds the box (hidden) and wires it: returns {box, input, open, close, toggle, isOpen, resume}. */
export function composeBox(view, helper, addButton, filterInput) {
  const { space } = view;
  const box = el('div', 'compose');
  box.id = 'compose';
  box.hidden = true;
  const input = el('textarea', 'compose-input');
  input.id = 'compose-input';
  input.rows = 1;
  input.placeholder = translate('board.composePlaceholder');
  const add = button('compose-add', 'compose-add', translate('board.composeAdd'));
  const done = button('compose-close', 'compose-close', translate('board.composeDone'));
  const err = el('span', 'compose-err');
  err.id = 'compose-err';
  box.append(input, helper.imgs.root, add, done, err);
  helper.imgs.wire(input);

  const isOpen = () => !box.hidden;
  function open() {
    box.hidden = false;
    addButton.classList.add('on');
    input.focus();
    autosize(input);
  }
  function close() {
    box.hidden = true;
    addButton.classList.remove('on');
  }
  const toggle = () => (isOpen() ? close() : open());

  input.addEventListener('input', () => {
    autosize(input);
    helper.persistText(input.value, space);
  });

  let savedUnder = null;
  const save = helper.bindSave({
    space,
    input,
    errEl: err,
    liveErrSelector: '.v-board #compose-err',
    liveInputSelector: '.v-board #compose-input',
    isUnmounted: () => view.unmounted,
    command: 'create_task',
    prepare(text) {
      if (!text.trim()) {
        if (helper.imgs.count() > 0) err.textContent = translate('board.titleBeforeImages');
        return null;
      }
      savedUnder = soleTopic(view.filter);
      return { payload: { title: text, topicId: savedUnder }, soleTopic: savedUnder };
    },
    showErr(element, text) {
      element.textContent = String(text);
    },
    onSaved(id, topic, failed) {
      const f = view.filter;
      if (f.text !== '') {
        f.text = '';
        filterInput.value = '';
      }
      const onlyNone = f.topics.length === 1 && f.topics[0] === 'none';
      if (!savedUnder && f.topics.length > 0 && !onlyNone) f.topics = [];
      if (view.state.bucket !== 'all' && view.state.bucket !== '1d') view.state.bucket = 'all';
      err.textContent = failed > 0 ? partialText(failed) : '';
      view.setBorn(id);
      view.refresh();
      if (input.isConnected) input.focus();
    },
    onDeadMount(failed) {
      if (failed === 0) return;
      const bar = document.querySelector('.v-board #op-err');
      const text = partialText(failed);
      if (bar && currentSpace() === space) {
        bar.querySelector('#op-err-msg').textContent = text;
        bar.hidden = false;
      } else {
        helper.postNotice(text, space);
      }
    },
  });

  add.addEventListener('click', () => save());
  done.addEventListener('click', close);
  input.addEventListener('keydown', (event) => {
    if (event.isComposing) return;
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      save();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      close();
    }
  });

  // Once the box is on screen: what the last mount left (a notice, the
  // stashed text, pending images) comes back and opens it.
  function resume() {
    const notice = helper.takeNotice(space);
    if (notice) err.textContent = notice;
    const stashed = helper.draftSpace === space ? helper.takeDraftText() : '';
    if (stashed) input.value = stashed;
    if (notice || stashed || helper.imgs.count() > 0) open();
    helper.restoreImagesOnce(() => {
      if (!view.unmounted && helper.imgs.count() > 0 && !isOpen()) open();
    });
  }

  return { box, input, open, close, toggle, isOpen, resume };
}
