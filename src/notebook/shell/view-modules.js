// Loads the view modules and registers their mount functions. A view
// module that fails to load is logged and stands in as an empty view, so
// the frame, the sidebar and the other views keep working.
import { placeholderView } from './placeholder-view.js';
import { registerView } from './views.js';

// What the shell reaches in the inbox module besides its mount: the locate
// request and the stashed-draft test. Both stay harmless until it loads.
export const inbox = {
  setLocate: () => {},
  hasStashedDraft: () => false,
};

// The same for the board: its locate request (a task id), the mode its
// next mount opens in ("trash" or "sealed") and its stashed-draft test.
export const board = {
  setLocate: () => {},
  setOpeningMode: () => {},
  hasStashedDraft: () => false,
};

async function load(path) {
  try {
    return await import(path);
  } catch (error) {
    console.error('view module', path, error);
    return null;
  }
}

export async function loadViews() {
  const [inboxModule, searchModule, boardModule, topicsModule] = await Promise.all([
    load('../views/inbox.js'),
    load('../views/search.js'),
    load('../views/board.js'),
    load('../views/topics.js'),
  ]);
  if (inboxModule) {
    registerView('inbox', inboxModule.mountInbox);
    inbox.setLocate = inboxModule.setInboxLocate;
    inbox.hasStashedDraft = inboxModule.inboxHasStashedDraft;
  } else {
    registerView('inbox', placeholderView('v-inbox', 'inbox.title', 'inbox.emptyIdeasTitle', 'inbox.emptyIdeasHint'));
  }
  if (searchModule) registerView('search', searchModule.mountSearch);
  else registerView('search', placeholderView('v-search', 'search.title', 'search.idleTitle', 'search.idleHint'));
  if (boardModule) {
    registerView('board', boardModule.mountBoard);
    board.setLocate = boardModule.setBoardLocate;
    board.setOpeningMode = boardModule.setBoardOpeningMode;
    board.hasStashedDraft = boardModule.boardHasStashedDraft;
  } else {
    registerView('board', placeholderView('v-board', 'board.title', 'board.empty', 'board.emptyHint'));
  }
  if (topicsModule) registerView('topics', topicsModule.mountTopics);
  else registerView('topics', placeholderView('v-topics', 'topics.header', 'topics.emptyTitle', 'topics.emptyHint'));
}
