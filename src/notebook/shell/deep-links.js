// Item links (quorvel://open?...): the one the back end holds for the page
// (given at start or by the system while running), and opening a link in
// the space and view where its item lives.
import {
  bottomToast, currentSpace, currentWindow, invoke, invokePinned, listSpaces, translate,
} from '/theme-mode/theme-mode.js';
import { parseDeepLink } from '../kit/deep-link-forms.js';
import { enterSpace } from './space-entry.js';
import { board, inbox } from './view-modules.js';
import { currentViewName, hasMountedView, navigate } from './views.js';

// The live space a link points at: by its account when it names one, else
// by its space id; null when this device has no such space.
function targetSpace(link, spaces) {
  const live = spaces.filter((space) => space && space.alive === true);
  if (link.acc) return live.find((space) => space.status && space.status.account_id === link.acc) || null;
  if (link.space) return live.find((space) => space.id === link.space) || null;
  return null;
}

function goTo(answer, itemId) {
  switch (answer) {
    case 'inbox':
      inbox.setLocate(itemId, 'ideas');
      navigate('inbox');
      break;
    case 'trash-idea':
      inbox.setLocate(itemId, 'archived');
      navigate('inbox');
      break;
    case 'task':
      board.setLocate(itemId);
      navigate('board');
      break;
    case 'sealed':
      board.setOpeningMode('sealed');
      board.setLocate(itemId);
      navigate('board');
      break;
    case 'trash-task':
      board.setOpeningMode('trash');
      board.setLocate(itemId);
      navigate('board');
      break;
    default:
      navigate(currentViewName());
  }
}

// Opens `url` when it is one of our item links; anything else is ignored.
export async function openDeepLink(url) {
  const link = parseDeepLink(url);
  if (!link) return;
  const win = currentWindow();
  win.show().then(() => win.setFocus()).catch(() => {});
  let spaces;
  try {
    spaces = await listSpaces();
  } catch (error) {
    bottomToast(translate('notebook.openFailed', { error: String(error) }));
    return;
  }
  const target = targetSpace(link, Array.isArray(spaces) ? spaces : []);
  if (!target) {
    bottomToast(translate('notebook.spaceNotOnDevice'));
    return;
  }
  // Entering the other space unmounts the view first (it keeps its unsaved
  // input for the space it was built in); the view is mounted again below.
  if (target.id !== currentSpace()) enterSpace(target.id);
  let answer;
  try {
    answer = await invokePinned(target.id, 'locate_item', { itemId: link.item });
  } catch (error) {
    bottomToast(translate('notebook.openFailed', { error: String(error) }));
    remountIfEmpty();
    return;
  }
  if (answer === null || answer === undefined) {
    bottomToast(translate('notebook.itemNotFound'));
    remountIfEmpty();
    return;
  }
  goTo(answer, link.item);
}

// After a space was entered for a link that leads nowhere, the view of
// the new space is still to be mounted.
function remountIfEmpty() {
  if (!hasMountedView()) navigate(currentViewName());
}

// Links wait for the page's start-up to mount its first view, so a link
// given at start is opened after it (in its own space and view) instead of
// being replaced by the remembered view.
let markReady;
const ready = new Promise((resolve) => { markReady = resolve; });
export function deepLinksReady() {
  markReady();
}

// Takes the link waiting for this page from the back end and opens it.
export async function openPendingDeepLink() {
  let url;
  try {
    url = await invoke('consume_deep_link', {});
  } catch (error) {
    console.error('consume_deep_link:', error);
    return;
  }
  if (typeof url !== 'string' || !url) return;
  await ready;
  await openDeepLink(url);
}
