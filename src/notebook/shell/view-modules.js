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

async function load(path) {
  try {
    return await import(path);
  } catch (error) {
    console.error('view module', path, error);
    return null;
  }
}

export async function loadViews() {
  const [inboxModule, searchModule] = await Promise.all([
    load('../views/inbox.js'),
    load('../views/search.js'),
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
  registerView('board', placeholderView('v-board', 'board.title', 'board.empty', 'board.emptyHint'));
  registerView('topics', placeholderView('v-topics', 'topics.header', 'topics.emptyTitle', 'topics.emptyHint'));
}
