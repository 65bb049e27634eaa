// The inline forms of the inbox: moving an idea to another space, the
// confirmation of deleting a trashed idea for good, and the trash bar with
// its "empty the trash" confirmation. At most one confirmation is open per
// mount (the mount's closeConfirm closes it).
import {
  bottomToast, invokeScoped, moveItem, moveOutcomeMessage, rememberMovePartial, translate,
} from '/theme-mode/theme-mode.js';
import { outsideCloser } from '../kit/closers.js';

function button(className, key, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = className;
  b.textContent = translate(key);
  b.addEventListener('click', (event) => {
    event.stopPropagation();
    onClick();
  });
  return b;
}

function errLine() {
  const p = document.createElement('p');
  p.className = 'form-err';
  p.hidden = true;
  return p;
}

function showErr(p, text) {
  p.textContent = String(text);
  p.hidden = false;
}

// The move form under the card's body. `card` {root, idea, drawView,
// remove}; `view` {space, others: [{id}], labels: Map, refreshIfSame}.
export function openMoveForm(view, card) {
  const { root, idea } = card;
  root.classList.add('confirming');
  const form = document.createElement('div');
  form.className = 'inline-form';
  const label = document.createElement('label');
  label.className = 'form-label';
  label.textContent = translate('inbox.moveLabel');
  const chips = document.createElement('div');
  chips.className = 'chips';
  const err = errLine();
  const actions = document.createElement('div');
  actions.className = 'form-actions';
  const back = () => {
    root.classList.remove('confirming');
    form.remove();
    card.drawView();
  };
  actions.append(button('no', 'inbox.cancel', back));

  let moving = false;
  const setEnabled = (on) => { for (const chip of chips.children) chip.disabled = !on; };
  for (const space of view.others) {
    const chip = document.createElement('button');
    chip.type = 'button';
    chip.className = 'chip';
    const target = view.labels.get(space.id) || space.id;
    chip.textContent = target;
    chip.addEventListener('click', async (event) => {
      event.stopPropagation();
      if (moving) return;
      moving = true;
      setEnabled(false);
      let result;
      try {
        result = await moveItem(view.space, space.id, idea.id);
      } catch (error) {
        moving = false;
        showErr(err, error);
        setEnabled(true);
        return;
      }
      moving = false;
      const outcome = result && result.outcome;
      const message = moveOutcomeMessage(result, target);
      if (outcome === 'moved') {
        bottomToast(message);
        if (root.isConnected) card.remove(null);
        else view.refreshIfSame();
      } else if (outcome === 'copied_but_source_kept' || outcome === 'copied_but_source_unconfirmed') {
        rememberMovePartial(view.space, idea.id, message);
        if (form.isConnected) {
          showErr(err, message);
          chips.remove();
          actions.replaceChildren(button('no', 'inbox.moveGotIt', () => view.refresh(false)));
        } else {
          view.refreshIfSame();
        }
      } else if (outcome === 'images_pending' || outcome === 'dangling_refs') {
        showErr(err, message);
        setEnabled(true);
      }
    });
    chips.append(chip);
  }
  form.append(label, chips, err, actions);
  root.append(form);
}

// Delete forever on the trash tab: the card asks, then "purge_note".
export function openPurgeConfirm(view, card) {
  view.closeConfirm();
  const { root, idea } = card;
  root.classList.add('confirming');
  const box = document.createElement('div');
  box.className = 'confirm';
  let removeCloser = () => {};
  const close = () => {
    removeCloser();
    if (view.confirmClose === close) view.confirmClose = null;
    root.classList.remove('confirming');
    box.remove();
  };
  const err = card.errLine();
  box.append(
    button('no', 'inbox.cancel', close),
    button('do', 'inbox.deleteForever', async () => {
      try {
        await invokeScoped('purge_note', { id: idea.id });
      } catch (error) {
        close();
        showErr(err, error);
        return;
      }
      close();
      card.remove(null);
    }),
  );
  root.append(box);
  view.confirmClose = close;
  removeCloser = outsideCloser(box, close);
}

// The bar above the trashed ideas, with its own confirmation.
export function trashBar(view, count) {
  const bar = document.createElement('div');
  bar.className = 'trash-bar';
  const note = document.createElement('span');
  note.className = 'trash-note';
  note.textContent = translate('inbox.trashNote');
  const err = errLine();
  const actions = document.createElement('div');
  actions.className = 'trash-actions';

  let removeCloser = () => {};
  function idle() {
    removeCloser();
    removeCloser = () => {};
    if (view.confirmClose === idle) view.confirmClose = null;
    actions.replaceChildren(button('no', 'inbox.emptyTrash', asking));
  }
  function asking() {
    view.closeConfirm();
    const purge = document.createElement('button');
    purge.type = 'button';
    purge.className = 'do';
    purge.textContent = translate('inbox.purgeAll', { n: count });
    purge.addEventListener('click', async (event) => {
      event.stopPropagation();
      try {
        await invokeScoped('purge_archived', {});
      } catch (error) {
        showErr(err, error);
        idle();
        return;
      }
      idle();
      view.refresh(false);
    });
    actions.replaceChildren(purge, button('no', 'inbox.cancel', idle));
    view.confirmClose = idle;
    removeCloser = outsideCloser(actions, idle);
  }
  idle();
  bar.append(note, err, actions);
  return bar;
}
