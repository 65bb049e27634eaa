// Fits a text area's height to its content. The cap is the area's own CSS
// max-height (none: no cap); the area scrolls only when it hits the cap, so
// an uncapped or short text never shows a scroll bar.

function cssMaxHeight(style) {
  const max = parseFloat(style.maxHeight);
  return Number.isFinite(max) ? max : Infinity;
}

/** Sets the height to the content height plus the border, at most the max-height. */
export function autosize(textarea) {
  textarea.style.height = 'auto';
  const style = getComputedStyle(textarea);
  const border = (parseFloat(style.borderTopWidth) || 0) + (parseFloat(style.borderBottomWidth) || 0);
  const wanted = textarea.scrollHeight + border;
  const max = cssMaxHeight(style);
  const capped = wanted > max;
  textarea.style.height = (capped ? max : wanted) + 'px';
  textarea.style.overflowY = capped ? 'auto' : 'hidden';
}
