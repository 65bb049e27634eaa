// The due date and priority chips of a task card, with their inline
// editors (a date field; four priority choices). Setting a value sends it
// to the current space; a refusal goes to the view's error callback and the
// chip returns to the old value. Page thread only.
import { translate } from '../../shared/i18n.js';
import { invokeScoped } from '../../shared/spaces.js';
import { outsideCloser } from './closers.js';
import { dueLabel, dueState } from './dates.js';
import { el } from '/shared/dom.js';

const PRIORITY_KEYS = { 1: 'tasktime.priLow', 2: 'tasktime.priMid', 3: 'tasktime.priHigh' };

/** The name of a priority 1, 2 or 3. */
export function priorityName(p) {
  return translate(PRIORITY_KEYS[p]);
}

const errorText = (error) => (error && error.message ? error.message : String(error));

/** The chips of a task {id, due_on, priority}: returns {root, openDue, openPri}. */
export function taskTimeChips(task, today, onChanged, onError) {
  const root = el('div', 'task-meta');
  const dueSlot = el('span', 'slot due-slot');
  const priSlot = el('span', 'slot pri-slot');
  root.append(dueSlot, priSlot);
  let removeCloser = null;

  const dropCloser = () => {
    if (removeCloser) removeCloser();
    removeCloser = null;
  };

  function drawDue() {
    if (!task.due_on) {
      dueSlot.replaceChildren();
      return;
    }
    const chip = el('span', 'chip due set ' + dueState(task.due_on, today), dueLabel(task.due_on, today));
    chip.title = task.due_on;
    dueSlot.replaceChildren(chip);
  }

  function drawPri() {
    const p = task.priority;
    if (!PRIORITY_KEYS[p]) {
      priSlot.replaceChildren();
      return;
    }
    priSlot.replaceChildren(el('span', 'chip pri set p' + p, translate('tasktime.priorityChip', { p: priorityName(p) })));
  }

  async function setValue(command, args, draw) {
    dropCloser();
    try {
      await invokeScoped(command, { id: task.id, ...args });
    } catch (error) {
      draw();
      if (onError) onError(errorText(error));
      return;
    }
    if (onChanged) onChanged();
  }

  function openDue() {
    dropCloser();
    const input = el('input', 'due-input');
    input.type = 'date';
    input.value = task.due_on || '';
    const parts = [input];
    if (task.due_on) {
      const clear = el('button', 'link', translate('tasktime.clear'));
      clear.type = 'button';
      clear.addEventListener('click', () => setValue('set_task_due', { dueOn: null }, drawDue));
      parts.push(clear);
    }
    input.addEventListener('change', () => setValue('set_task_due', { dueOn: input.value || null }, drawDue));
    dueSlot.replaceChildren(...parts);
    removeCloser = outsideCloser(dueSlot, drawDue);
    input.focus();
  }

  function openPri() {
    dropCloser();
    const choices = [3, 2, 1, null].map((p) => {
      const current = (task.priority || null) === p;
      const choice = el('button', 'choice ' + (p ? 'p' + p : 'none') + (current ? ' cur' : ''),
        p ? priorityName(p) : translate('tasktime.clear'));
      choice.type = 'button';
      choice.addEventListener('click', () => setValue('set_task_priority', { priority: p }, drawPri));
      return choice;
    });
    priSlot.replaceChildren(...choices);
    removeCloser = outsideCloser(priSlot, drawPri);
  }

  drawDue();
  drawPri();
  return { root, openDue, openPri };
}
