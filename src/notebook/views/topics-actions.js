// The action row of a topic (colour, kind, rename, delete) and the rename
// editor that takes the place of the topic's section. Every form lives in
// the row itself; a success refreshes the view, a refusal shows the back
// end's text. Page thread only.
//
// `view` gives: refresh(), closeDelete() (closes an open delete
// confirmation, if any) and setDeleteCloser(fn or null).
import { invokeScoped, translate } from '/theme-mode/theme-mode.js';
import { outsideCloser } from '../kit/closers.js';
import { TAG_COLORS } from '../kit/tag-colors.js';
import { el } from '/shared/dom.js';

const errorText = (error) => (error && error.message ? error.message : String(error));

function button(className, text, onClick) {
  const b = el('button', className, text);
  b.type = 'button';
  b.addEventListener('click', (event) => {
    event.stopPropagation();
    onClick(event);
  });
  return b;
}

/** The editor that replaces `section` to rename `topic`; returns it (already in place). */
export function startRename(view, topic, section) {
  const editor = el('div', 'topic-edit');
  editor.dataset.topicId = topic.id;
  const input = el('input', 'te-title');
  input.type = 'text';
  input.value = topic.title;
  input.spellcheck = false;
  const err = el('span', 'te-err');
  const actions = el('div', 'te-actions');
  const save = async () => {
    err.textContent = '';
    try {
      await invokeScoped('update_topic', { id: topic.id, title: input.value });
    } catch (error) {
      err.textContent = errorText(error);
      return;
    }
    view.refresh();
  };
  actions.append(button('no', translate('topics.cancel'), () => view.refresh()),
    button('do', translate('topics.save'), save));
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      save();
    }
  });
  editor.append(el('label', 'te-label', translate('topics.renameTitle')), input, actions, err);
  section.replaceWith(editor);
  input.focus();
  input.select();
  return editor;
}

/** The action row of `topic` inside `section`. */
export function actionRow(view, topic, section) {
  const row = el('div', 'topic-actions');
  // Nothing inside the row (buttons, fields, swatches) opens or selects the topic.
  row.addEventListener('click', (event) => event.stopPropagation());

  const show = (open, ...parts) => {
    row.classList.toggle('open', open);
    row.replaceChildren(...parts);
  };

  // Runs a command of a row form; success refreshes, a refusal stays in the row.
  async function send(command, args) {
    try {
      await invokeScoped(command, { id: topic.id, ...args });
    } catch (error) {
      show(true, el('span', 'te-err', translate('topics.opFailed', { msg: errorText(error) })),
        button('tbtn', translate('topics.gotIt'), showDefault));
      return;
    }
    view.refresh();
  }

  function showDefault() {
    show(false,
      button('tbtn', translate('topics.color'), showColors),
      button('tbtn', translate('topics.kind'), showKind),
      button('tbtn', translate('topics.rename'), () => startRename(view, topic, section)),
      button('tbtn danger', translate('topics.delete'), showDelete));
  }

  function showColors() {
    const swatches = el('div', 'color-row');
    for (const { hex } of TAG_COLORS) {
      const swatch = button('color-swatch', undefined, () => send('set_topic_color', { color: hex }));
      swatch.style.setProperty('--tag-color', hex);
      swatch.title = hex;
      swatch.dataset.color = hex;
      if (String(topic.color || '').toLowerCase() === hex) swatch.classList.add('current');
      swatches.append(swatch);
    }
    const none = button('color-swatch none', translate('topics.none'), () => send('set_topic_color', { color: null }));
    none.title = translate('topics.noColor');
    if (!topic.color) none.classList.add('current');
    swatches.append(none);
    show(true, swatches, button('tbtn', translate('topics.done'), showDefault));
  }

  function showKind() {
    const input = el('input', 'tk-input');
    input.type = 'text';
    input.value = topic.kind || '';
    input.placeholder = translate('topics.kindPlaceholder');
    input.spellcheck = false;
    const save = () => send('set_topic_kind', { kind: input.value });
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !event.isComposing) {
        event.preventDefault();
        save();
      } else if (event.key === 'Escape') {
        event.preventDefault();
        showDefault();
      }
    });
    show(true, input,
      button('tbtn', translate('topics.save'), save),
      button('tbtn', translate('topics.clear'), () => send('set_topic_kind', { kind: null })),
      button('tbtn', translate('topics.cancel'), showDefault));
    input.focus();
    input.select();
  }

  function showDelete() {
    view.closeDelete();
    let removeCloser = null;
    const close = () => {
      if (removeCloser) removeCloser();
      removeCloser = null;
      view.setDeleteCloser(null);
      if (row.isConnected) showDefault();
    };
    show(true, el('span', 'td-q', translate('topics.deleteConfirm')),
      button('tbtn', translate('topics.cancel'), close),
      button('tbtn danger', translate('topics.delete'), () => {
        if (removeCloser) removeCloser();
        removeCloser = null;
        view.setDeleteCloser(null);
        send('delete_topic', {});
      }));
    removeCloser = outsideCloser(row, () => {
      removeCloser = null;
      close();
    });
    view.setDeleteCloser(close);
  }

  showDefault();
  return row;
}
