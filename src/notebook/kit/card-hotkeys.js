// Keyboard actions of cards: the active card (hover or arrow keys), its
// action keys, and its "⋯" action menu. One controller per mount of a view:
// `reset` before each re-render, `destroy` on unmount. Page thread only.
//
// An action: {label, key (one upper-case character), run() | feedback()
// (→ promise of a short text), danger}.
import { translate } from '../../shared/i18n.js';
import { typingTarget } from './closers.js';

const EDGE = 6;
const GAP = 4;
const FEEDBACK_MS = 900;

/** Creates the controller of one mount: {register, reset, destroy}. */
export function cardHotkeys({ feedbackMs = FEEDBACK_MS } = {}) {
  let entries = [];
  let active = null;
  // The item of the card that was active when the cards were last reset:
  // its card in the drawing that follows (a refresh) is active again.
  let keep = null;
  const itemOf = (card) => card.dataset.id || card.dataset.taskId || null;
  let menu = null; // {entry, element, button, remove}

  // In page order: a list drawn in windows registers its later cards after
  // the first ones of the lists beside it.
  const attached = () => entries.filter((entry) => entry.card.isConnected)
    .sort((a, b) => (a.card.compareDocumentPosition(b.card) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));

  function setActive(entry) {
    if (active && active !== entry) active.card.classList.remove('is-active');
    active = entry;
    if (entry) entry.card.classList.add('is-active');
    if (entry && entry.onActive) entry.onActive();
  }

  function closeMenu() {
    if (!menu) return;
    const open = menu;
    menu = null;
    open.remove();
  }

  function runAction(entry, action, fromKeyboard, item) {
    if (action.run) {
      closeMenu();
      action.run();
      return;
    }
    if (!action.feedback) return;
    const shown = menu;
    if (fromKeyboard || !item) closeMenu();
    Promise.resolve(action.feedback()).then((text) => {
      if (fromKeyboard || !item || menu !== shown) return;
      const label = item.querySelector('.hk-label');
      if (label) label.textContent = text;
      setTimeout(() => {
        if (menu === shown) closeMenu();
      }, feedbackMs);
    }, (error) => console.error('card action:', error));
  }

  function openMenu(entry, button) {
    closeMenu();
    setActive(entry);
    const element = document.createElement('div');
    element.className = 'hk-menu';
    for (const action of entry.actions()) {
      const item = document.createElement('button');
      item.type = 'button';
      item.className = 'hk-item' + (action.danger ? ' danger' : '');
      item.dataset.key = action.key;
      const label = document.createElement('span');
      label.className = 'hk-label';
      label.textContent = action.label;
      const kbd = document.createElement('kbd');
      kbd.className = 'hk-key';
      kbd.textContent = action.key;
      item.append(label, kbd);
      item.addEventListener('click', (event) => {
        event.stopPropagation();
        runAction(entry, action, false, item);
      });
      element.append(item);
    }
    document.body.append(element);
    place(element, button);
    const onPress = (event) => {
      if (element.contains(event.target) || button.contains(event.target)) return;
      closeMenu();
    };
    const onEscape = (event) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      closeMenu();
    };
    document.addEventListener('mousedown', onPress, true);
    document.addEventListener('keydown', onEscape, true);
    menu = {
      entry,
      element,
      button,
      remove() {
        document.removeEventListener('mousedown', onPress, true);
        document.removeEventListener('keydown', onEscape, true);
        element.remove();
      },
    };
  }

  // Right edges aligned, 4 px below the button (above when too low), kept 6 px inside the window.
  function place(element, button) {
    const anchor = button.getBoundingClientRect();
    const width = element.offsetWidth;
    const height = element.offsetHeight;
    let left = Math.min(anchor.right, window.innerWidth - EDGE) - width;
    left = Math.max(EDGE, left);
    let top = anchor.bottom + GAP;
    if (top + height > window.innerHeight - EDGE) top = anchor.top - GAP - height;
    top = Math.max(EDGE, Math.min(top, window.innerHeight - EDGE - height));
    element.style.left = left + 'px';
    element.style.top = top + 'px';
  }

  function onKey(event) {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    if (typingTarget(document.activeElement)) return;
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      if (menu) return;
      const list = attached();
      if (list.length === 0) return;
      const at = active ? list.indexOf(active) : -1;
      let next;
      if (at < 0) next = event.key === 'ArrowDown' ? 0 : list.length - 1;
      else next = Math.max(0, Math.min(list.length - 1, at + (event.key === 'ArrowDown' ? 1 : -1)));
      event.preventDefault();
      setActive(list[next]);
      list[next].card.scrollIntoView({ block: 'nearest' });
      return;
    }
    if (event.key.length !== 1 || !active || !active.card.isConnected || active.suspended()) return;
    if (event.key === '/') {
      event.preventDefault();
      if (active.button && active.button.isConnected) openMenu(active, active.button);
      return;
    }
    const key = event.key.toUpperCase();
    const action = active.actions().find((candidate) => candidate.key === key);
    if (!action) return;
    event.preventDefault();
    closeMenu();
    runAction(active, action, true, null);
  }
  document.addEventListener('keydown', onKey);

  return {
    /**
     * Registers a card; returns {menu}: builds the card's "⋯" button. The
     * arrow keys follow the cards' order on the page. `onActive` runs each
     * time the card becomes active (a list drawn in windows draws the cards
     * after it, for the arrow keys to reach). `forget` takes back a card
     * that left the page for good (a window drew it and let it go).
     */
    register(card, actions, suspended = () => false, { first = false, onActive = null } = {}) {
      const entry = { card, actions, suspended, onActive, button: null };
      if (first) entries.unshift(entry);
      else entries.push(entry);
      card.classList.add('hk-host');
      if (keep !== null && itemOf(card) === keep) {
        keep = null;
        setActive(entry);
      }
      card.addEventListener('mouseenter', () => {
        if (menu && menu.entry !== entry) return;
        setActive(entry);
      });
      card.addEventListener('mouseleave', () => {
        if (menu && menu.entry === entry) return;
        if (active === entry) setActive(null);
      });
      return {
        forget() {
          entries = entries.filter((other) => other !== entry);
          if (active === entry) setActive(null);
          if (menu && menu.entry === entry) closeMenu();
        },
        menu() {
          const wrap = document.createElement('div');
          wrap.className = 'hk-menu-wrap';
          const button = document.createElement('button');
          button.type = 'button';
          button.className = 'hk-btn';
          button.textContent = '⋯';
          button.title = translate('hotkeyMenu.actionsTitle');
          button.addEventListener('click', (event) => {
            event.stopPropagation();
            if (menu && menu.entry === entry) closeMenu();
            else openMenu(entry, button);
          });
          entry.button = button;
          wrap.append(button);
          return wrap;
        },
      };
    },
    /** Closes an open menu and forgets every card (before a re-render). */
    reset() {
      closeMenu();
      if (active) {
        active.card.classList.remove('is-active');
        // A drawing follows a reset in the same task; a card that is not
        // in it is not waited for.
        keep = itemOf(active.card);
        setTimeout(() => { keep = null; }, 0);
      }
      active = null;
      entries = [];
    },
    /** Also removes the key handler (on unmount). */
    destroy() {
      this.reset();
      document.removeEventListener('keydown', onKey);
    },
  };
}
