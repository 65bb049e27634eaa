// The sidebar: its view buttons and its collapsed state, kept under
// "quorvel.sidebar-collapsed" and flipped by its button or Ctrl+B.
import { translate } from '/theme-mode/theme-mode.js';
import { navigate } from './views.js';

const COLLAPSED_KEY = 'quorvel.sidebar-collapsed';

function showCollapsed(collapsed) {
  document.body.classList.toggle('sb-collapsed', collapsed);
  const toggle = document.getElementById('sidebar-toggle');
  // From here on the title follows the state, not the markup's mark.
  toggle.removeAttribute('data-i18n-title');
  toggle.removeAttribute('data-i18n-aria-label');
  toggle.textContent = collapsed ? '»' : '«';
  const title = translate(collapsed ? 'notebook.expandSidebar' : 'notebook.collapseSidebar');
  toggle.title = title;
  toggle.setAttribute('aria-label', title);
}

export function toggleSidebar() {
  const collapsed = !document.body.classList.contains('sb-collapsed');
  showCollapsed(collapsed);
  try {
    localStorage.setItem(COLLAPSED_KEY, collapsed ? '1' : '0');
  } catch (e) {
    // storage unavailable: the state lasts until the page reloads
  }
}

function storedCollapsed() {
  try {
    return localStorage.getItem(COLLAPSED_KEY) === '1';
  } catch (e) {
    return false;
  }
}

export function initSidebar() {
  for (const button of document.querySelectorAll('.sidebar nav button[data-view]')) {
    button.addEventListener('click', () => navigate(button.dataset.view));
  }
  showCollapsed(storedCollapsed());
  document.getElementById('sidebar-toggle').addEventListener('click', toggleSidebar);
  document.addEventListener('keydown', (event) => {
    if (!event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return;
    if (event.key !== 'b' && event.key !== 'B') return;
    event.preventDefault();
    toggleSidebar();
  });
}
