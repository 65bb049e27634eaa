// Building page elements: every text goes in as text, never as markup.

// A new element of that tag, with its class name and text when given.
export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}
