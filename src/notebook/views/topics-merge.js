// Merge mode of the topics view: picking topics in order, the surviving
// topic, and the merge bar whose button needs a second click to send.
// Page thread only.
//
// `view` gives: titleOf(id) (or undefined), sections() (the drawn topic
// sections), redraw() (draws the list again), hideNewForm() and refresh().
import { bottomToast, invokeScoped, translate } from '/theme-mode/theme-mode.js';
import { el } from '/shared/dom.js';

const FAILURE_TOAST_MS = 3200;
const errorText = (error) => (error && error.message ? error.message : String(error));

/** The arguments of merging `selection` (ids in picking order) into `survivor`, renamed by `renameText`. */
export function mergeArgs(selection, survivor, renameText, survivorTitle) {
  const wanted = String(renameText ?? '').trim();
  return {
    sourceIds: selection.filter((id) => id !== survivor),
    targetId: survivor,
    newTitle: wanted !== '' && wanted !== survivorTitle ? wanted : null,
  };
}

/** Merge mode over the view's markup {root, mergeToggle, mergeLabel, bar, hint, chips, rename, merge, cancel}. */
export function mergeMode(dom, view) {
  const state = { on: false, selection: [], survivor: null, confirm: false, renameFor: null, sending: false };

  const ready = () => state.selection.length >= 2 && state.survivor !== null;

  function clear() {
    state.selection = [];
    state.survivor = null;
    state.confirm = false;
    state.renameFor = null;
  }

  // Switches merge mode; `redraw` false when the list is being drawn already.
  function set(on, redraw = true) {
    clear();
    state.on = on;
    if (on) view.hideNewForm();
    dom.root.classList.toggle('merging', on);
    dom.mergeToggle.classList.toggle('on', on);
    dom.mergeLabel.textContent = translate(on ? 'topics.done' : 'topics.mergeTags');
    dom.bar.hidden = !on;
    dom.rename.value = '';
    if (redraw) view.redraw();
  }

  function drawHint() {
    const n = state.selection.length;
    if (ready()) {
      const name = el('b', '', view.titleOf(state.survivor) ?? translate('topics.deleted'));
      dom.hint.replaceChildren(translate('topics.mergeHintPre', { n }), name, translate('topics.mergeHintPost'));
    } else {
      dom.hint.textContent = translate(n === 1 ? 'topics.mergeOne' : 'topics.mergePrompt');
    }
  }

  function chip(id) {
    const keep = id === state.survivor;
    const root = el('span', keep ? 'mb-chip is-keep' : 'mb-chip');
    root.dataset.topicId = id;
    const label = el('span', 'mb-chip-label', view.titleOf(id) ?? translate('topics.deleted'));
    label.title = translate('topics.setKeep');
    label.addEventListener('click', () => {
      if (state.survivor === id) return;
      state.survivor = id;
      state.confirm = false;
      update();
    });
    root.append(label);
    if (keep) root.append(el('span', 'mb-chip-keep', translate('topics.keep')));
    const x = el('button', 'mb-chip-x', '✕');
    x.type = 'button';
    x.title = translate('topics.removeFromMerge');
    x.addEventListener('click', () => toggleSelected(id));
    root.append(x);
    return root;
  }

  /** Draws the selection marks on the sections and the merge bar. */
  function update() {
    for (const section of view.sections()) {
      const id = section.dataset.topicId;
      const survivor = state.on && id === state.survivor;
      section.classList.toggle('selected', state.on && state.selection.includes(id));
      section.classList.toggle('survivor', survivor);
      const badge = section.querySelector(':scope > .topic-head > .keep-badge');
      if (badge) badge.hidden = !survivor;
    }
    if (!state.on) return;
    drawHint();
    dom.chips.replaceChildren(...state.selection.map(chip));
    if (state.survivor !== state.renameFor) {
      state.renameFor = state.survivor;
      dom.rename.value = state.survivor === null ? '' : (view.titleOf(state.survivor) ?? '');
    }
    dom.rename.hidden = !ready();
    dom.merge.disabled = !ready();
    dom.merge.textContent = state.confirm && ready()
      ? translate('topics.mergeConfirm', { n: state.selection.length })
      : translate('topics.merge');
  }

  function toggleSelected(id) {
    const at = state.selection.indexOf(id);
    if (at >= 0) {
      state.selection.splice(at, 1);
      if (state.survivor === id) state.survivor = state.selection.length > 0 ? state.selection[0] : null;
    } else {
      state.selection.push(id);
      if (state.survivor === null) state.survivor = id;
    }
    state.confirm = false;
    update();
  }

  async function mergeClicked() {
    if (!ready() || state.sending) return;
    if (!state.confirm) {
      state.confirm = true;
      update();
      return;
    }
    const args = mergeArgs(state.selection, state.survivor, dom.rename.value, view.titleOf(state.survivor));
    // A click while the merge is on its way would send it a second time.
    state.sending = true;
    try {
      await invokeScoped('merge_topics', args);
    } catch (error) {
      state.confirm = false;
      update();
      bottomToast(translate('topics.mergeFailed', { msg: errorText(error) }), FAILURE_TOAST_MS);
      return;
    } finally {
      state.sending = false;
    }
    set(false);
    view.refresh();
  }

  dom.mergeToggle.addEventListener('click', () => set(!state.on));
  dom.cancel.addEventListener('click', () => set(false));
  dom.merge.addEventListener('click', mergeClicked);
  dom.rename.addEventListener('input', () => {
    if (!state.confirm) return;
    state.confirm = false;
    update();
  });

  return {
    on: () => state.on,
    set,
    /** Ends merge mode while the list is drawn anyway (it has no topics left). */
    end: () => { if (state.on) set(false, false); },
    toggle: () => set(!state.on),
    toggleSelected,
    update,
    /** Forgets picked topics that no longer exist; a vanished survivor passes to the first one left. */
    forget(existing) {
      state.selection = state.selection.filter((id) => existing.has(id));
      if (state.survivor !== null && !existing.has(state.survivor)) {
        state.survivor = state.selection.length > 0 ? state.selection[0] : null;
      }
    },
  };
}
