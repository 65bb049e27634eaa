// A view that is not built yet: its header (a window drag region) with the
// view's title and an empty state, so the navigation can reach it.
import { translate } from '/theme-mode/theme-mode.js';

// mount(container) for a view with these classes and texts.
export function placeholderView(className, titleKey, emptyKey, hintKey) {
  return (container) => {
    const root = document.createElement('div');
    root.className = 'view ' + className;
    const header = document.createElement('header');
    header.dataset.dragRegion = '';
    const title = document.createElement('h1');
    title.textContent = translate(titleKey);
    header.append(title);
    const main = document.createElement('main');
    const center = document.createElement('div');
    center.className = 'center';
    const big = document.createElement('div');
    big.className = 'big';
    big.textContent = translate(emptyKey);
    const hint = document.createElement('div');
    hint.textContent = translate(hintKey);
    center.append(big, hint);
    main.append(center);
    root.append(header, main);
    container.append(root);
    return { unmount: () => root.remove(), onFocus: () => {} };
  };
}
