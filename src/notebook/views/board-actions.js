// The confirmations of the board: the plain question with its two buttons,
// the delete flow with "don't ask again", and the move to another space.
// They live in a host element (a card's action area, a column head's slot,
// the trash bar). One is open per mount: opening one cancels the other, and
// a press outside its host or Escape cancels it and refreshes.
//
// `view` is the board mount: {space, confirm, others, labels, mutate,
// refresh, unmounted}. Page thread only.
import {
  bottomToast, currentSpace, moveItem, moveOutcomeMessage, rememberMovePartial, translate,
} from '/theme-mode/theme-mode.js';
import { outsideCloser } from '../kit/closers.js';
import { el } from '/shared/dom.js';

const ARCHIVE_CONFIRM_KEY = 'vdNotebook.taskArchiveConfirmDismissed';
const errorText = (error) => (error && error.message ? error.message : String(error));

/** A button of the action area. */
export function actButton(className, text, onClick) {
  const button = el('button', className, text);
  button.type = 'button';
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    onClick(event);
  });
  return button;
}

/** Closes the open confirmation of the mount, if any (no refresh). */
export function cancelConfirm(view) {
  if (view.confirm) view.confirm.cancel();
}

// Shows `parts` in the host until cancelled; `restore` puts the host's own
// content back. `card` (optional) is suspended from card hotkeys meanwhile.
// Returns {cancel}.
function openIn(view, { host, restore, card }, parts) {
  cancelConfirm(view);
  if (card) card.classList.add('asking');
  host.replaceChildren(...parts);
  let removeCloser = () => {};
  const confirm = {
    cancel() {
      removeCloser();
      if (view.confirm === confirm) view.confirm = null;
      if (card) card.classList.remove('asking');
      restore();
    },
  };
  view.confirm = confirm;
  removeCloser = outsideCloser(host, () => {
    confirm.cancel();
    view.refresh();
  });
  return confirm;
}

/** The plain confirmation: the question, "cancel" and the confirm button. */
export function askInHost(view, where, question, yesText, onYes) {
  const confirm = openIn(view, where, [
    el('span', 'confirm-q', question),
    actButton('act ghost', translate('board.cancel'), () => confirm.cancel()),
    actButton('act primary', yesText, () => {
      confirm.cancel();
      onYes();
    }),
  ]);
  return confirm;
}

function confirmDismissed() {
  try {
    return localStorage.getItem(ARCHIVE_CONFIRM_KEY) === '1';
  } catch (e) {
    return false;
  }
}

function dismissConfirm() {
  try {
    localStorage.setItem(ARCHIVE_CONFIRM_KEY, '1');
  } catch (e) {
    // not stored: the question comes again next time
  }
}

/** Delete (to the trash): at once when the user asked not to be asked. */
export function deleteFlow(view, where, taskId) {
  const send = () => view.mutate('archive_task', { id: taskId });
  if (confirmDismissed()) {
    send();
    return;
  }
  const label = el('label', 'dont-ask');
  const box = el('input');
  box.type = 'checkbox';
  label.append(box, document.createTextNode(translate('board.dontAskAgain')));
  const confirm = openIn(view, where, [
    el('span', 'confirm-q', translate('board.archiveQ')),
    label,
    actButton('act ghost', translate('board.cancel'), () => confirm.cancel()),
    actButton('act primary', translate('board.delete'), () => {
      if (box.checked) dismissConfirm();
      confirm.cancel();
      send();
    }),
  ]);
}

/** The move chooser: one button per other live space. */
export function moveChooser(view, where, taskId) {
  const status = el('span', 'move-status err-line');
  const choices = [];
  const setEnabled = (on) => { for (const button of choices) button.disabled = !on; };
  let moving = false;
  const stillHere = () => !view.unmounted && currentSpace() === view.space;

  for (const space of view.others) {
    const target = view.labels.get(space.id) || space.id;
    choices.push(actButton('act ghost', target, async () => {
      if (moving) return;
      moving = true;
      setEnabled(false);
      status.textContent = '';
      let result;
      try {
        result = await moveItem(view.space, space.id, taskId);
      } catch (error) {
        moving = false;
        status.textContent = errorText(error);
        setEnabled(true);
        return;
      }
      moving = false;
      const outcome = result && result.outcome;
      const message = moveOutcomeMessage(result, target);
      if (outcome === 'moved') {
        if (view.confirm === confirm) confirm.cancel();
        bottomToast(message);
        if (stillHere()) view.refresh();
      } else if (outcome === 'copied_but_source_kept' || outcome === 'copied_but_source_unconfirmed') {
        rememberMovePartial(view.space, taskId, message);
        if (where.host.isConnected) {
          if (view.confirm === confirm) confirm.cancel();
          where.host.replaceChildren(el('span', 'move-note', message),
            actButton('act ghost', translate('board.gotItRefresh'), () => view.refresh()));
        } else if (stillHere()) {
          view.refresh();
        }
      } else {
        status.textContent = message;
        setEnabled(true);
      }
    }));
  }
  const confirm = openIn(view, where, [
    el('span', 'confirm-q', translate('board.moveTo')),
    ...choices,
    actButton('act ghost', translate('board.cancel'), () => confirm.cancel()),
    status,
  ]);
}
