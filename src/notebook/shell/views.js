// The views of the notebook and the one mounted into #view. A view is a
// mount function (container, navigator) → { unmount, onFocus }; the
// navigator hands views the same navigate() the sidebar uses.
//
// The page has one thread; a mount or unmount that throws is logged and
// leaves #view empty rather than stopping the shell.

export const VIEW_NAMES = ['inbox', 'board', 'topics', 'search'];
const LAST_VIEW_KEY = 'quorvel.last-view';

const mounters = new Map();
let mounted = null;
let mountedName = 'inbox';

function viewRoot() {
  return document.getElementById('view');
}

const navigator = { navigate: (name) => navigate(name) };

// Registers the mount function of a view name.
export function registerView(name, mount) {
  mounters.set(name, mount);
}

// The name of the mounted view (or of the last one, while none is).
export function currentViewName() {
  return mountedName;
}

// Whether a view is mounted (none between an unmount and the next mount).
export function hasMountedView() {
  return mounted !== null;
}

// The view named by "quorvel.last-view" when it is one of ours, else the inbox.
export function rememberedView() {
  let stored = null;
  try {
    stored = localStorage.getItem(LAST_VIEW_KEY);
  } catch (e) {
    stored = null;
  }
  return VIEW_NAMES.includes(stored) ? stored : 'inbox';
}

// Tears the mounted view down through its own unmount, so it keeps what it
// wants to keep (an editor's unsaved text) while the page is still in the
// space the view was mounted for. Safe to call with nothing mounted.
export function unmountView() {
  const view = mounted;
  mounted = null;
  if (!view) return;
  try {
    if (typeof view.unmount === 'function') view.unmount();
  } catch (error) {
    console.error('unmount of view', mountedName, error);
  }
}

function markNav(name) {
  for (const button of document.querySelectorAll('.sidebar nav button[data-view]')) {
    button.classList.toggle('active', button.dataset.view === name);
  }
}

// Unmounts the current view, empties #view and mounts `name` afresh (also
// when it is the one shown), remembering it for the next start.
export function navigate(name) {
  unmountView();
  const root = viewRoot();
  root.replaceChildren();
  mountedName = name;
  markNav(name);
  try {
    localStorage.setItem(LAST_VIEW_KEY, name);
  } catch (e) {
    // storage unavailable: the next start opens the inbox
  }
  const mount = mounters.get(name);
  if (!mount) return;
  try {
    mounted = mount(root, navigator) || null;
  } catch (error) {
    console.error('mount of view', name, error);
    mounted = null;
  }
}

// Mounts the current view again (after a space switch).
export function remountView() {
  navigate(mountedName);
}

// The quiet refresh of the mounted view.
export function refreshView() {
  if (!mounted || typeof mounted.onFocus !== 'function') return;
  try {
    mounted.onFocus();
  } catch (error) {
    console.error('refresh of view', mountedName, error);
  }
}
