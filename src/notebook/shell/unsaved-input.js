// Whether leaving the current space now would leave typed text behind: a
// filled text field of the mounted view (not a search or filter field, a
// check box or a radio button), or a compose box's stashed draft.
import { board, inbox } from './view-modules.js';

const NOT_INPUT_TYPES = new Set(['search', 'checkbox', 'radio']);

export function hasUnsavedInput() {
  const view = document.getElementById('view');
  for (const field of view.querySelectorAll('textarea, input')) {
    if (field.localName === 'input' && (NOT_INPUT_TYPES.has(field.type) || field.id === 'q')) continue;
    if (field.value.trim() !== '') return true;
  }
  try {
    return inbox.hasStashedDraft() === true || board.hasStashedDraft() === true;
  } catch (error) {
    console.error('stashed draft test:', error);
    return false;
  }
}
