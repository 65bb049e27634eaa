// The search view's highlighting: where a query occurs in a hit's text,
// regardless of letter case, and the text drawn with those places marked.
// Pure functions of the page; everything is built from text nodes and mark
// elements, so a hit's content is never read as markup.

// The case-insensitive occurrences of `query` in `text` as [start, end]
// offsets into `text`, scanning left to right, each one starting after the
// previous one ends. An empty query occurs nowhere.
export function matchSpans(text, query) {
  const spans = [];
  if (!query) return spans;
  const needle = query.toLowerCase();
  const lowered = text.toLowerCase();
  // Lower-casing keeps the length of almost every text, and then offsets in
  // the lowered text are offsets in the original. A few letters change
  // length when lowered (the dotted capital I); then compare slice by slice
  // so every offset still points into the original text.
  if (lowered.length === text.length) {
    for (let at = lowered.indexOf(needle); at !== -1; at = lowered.indexOf(needle, at + needle.length)) {
      spans.push([at, at + needle.length]);
    }
    return spans;
  }
  for (let at = 0; at + query.length <= text.length;) {
    if (text.slice(at, at + query.length).toLowerCase() === needle) {
      spans.push([at, at + query.length]);
      at += query.length;
    } else {
      at += 1;
    }
  }
  return spans;
}

// Fills `element` with `text`, each occurrence of `query` in a mark element
// that keeps the text's own letter case.
export function renderHighlighted(element, text, query) {
  const parts = [];
  let from = 0;
  for (const [start, end] of matchSpans(text, query)) {
    if (start > from) parts.push(document.createTextNode(text.slice(from, start)));
    const mark = document.createElement('mark');
    mark.textContent = text.slice(start, end);
    parts.push(mark);
    from = end;
  }
  if (from < text.length) parts.push(document.createTextNode(text.slice(from)));
  element.replaceChildren(...parts);
}
