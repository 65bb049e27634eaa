// Outside closers (an editor or popover that closes on Escape or on a press
// elsewhere) and view hotkeys (single keys of a mounted view). Both are per
// mount: each returns the function that removes it.

/** A press inside one of these never counts as outside of an editor. */
export const OVERLAY_SELECTOR = '.hk-menu, .img-lightbox, .cm-overlay';

/** True while the focus is where typing goes (input, text area, editable content). */
export function typingTarget(element) {
  if (!element || element.nodeType !== 1) return false;
  const tag = element.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || element.isContentEditable;
}

/** The document-level keys of an open editor around `area`: Enter without
 *  Shift commits, Escape cancels; not while text is being composed, and not
 *  for other fields, which keep their own keys. */
export function editorKeys(area, { commit, cancel }) {
  return (event) => {
    if (event.isComposing) return;
    const target = event.target;
    if (target !== area && typingTarget(target)) return;
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      commit();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      cancel();
    }
  };
}

/** Closes on Escape or a press outside `element` (and outside overlays); returns the remover. */
export function outsideCloser(element, close) {
  let installed = true;
  const remove = () => {
    if (!installed) return;
    installed = false;
    document.removeEventListener('keydown', onKey, true);
    document.removeEventListener('mousedown', onPress, true);
  };
  const fire = () => {
    remove();
    close();
  };
  function onKey(event) {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    fire();
  }
  function onPress(event) {
    const target = event.target;
    if (element.contains(target)) return;
    if (target && target.closest && target.closest(OVERLAY_SELECTOR)) return;
    fire();
  }
  document.addEventListener('keydown', onKey, true);
  document.addEventListener('mousedown', onPress, true);
  return remove;
}

/** Single-key hotkeys [{key, run}] outside typing; returns the remover. */
export function viewHotkeys(list) {
  const onKey = (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    if (event.key.length !== 1 || typingTarget(document.activeElement)) return;
    const key = event.key.toUpperCase();
    const hit = list.find((entry) => entry.key.toUpperCase() === key);
    if (!hit) return;
    event.preventDefault();
    hit.run(event);
  };
  document.addEventListener('keydown', onKey);
  return () => document.removeEventListener('keydown', onKey);
}
