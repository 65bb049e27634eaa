// The tag colour palette and how an element takes a tag's colour: the CSS
// variable "--tag-color" plus the class "tinted", which the style sheet uses.

/** The palette in display order: hex value and the text key of its name. */
export const TAG_COLORS = Object.freeze([
  Object.freeze({ hex: '#c0563f', nameKey: 'tagColor.ochre' }),
  Object.freeze({ hex: '#cc8b3c', nameKey: 'tagColor.loess' }),
  Object.freeze({ hex: '#7f8b3a', nameKey: 'tagColor.moss' }),
  Object.freeze({ hex: '#3f8272', nameKey: 'tagColor.turquoise' }),
  Object.freeze({ hex: '#3f7a99', nameKey: 'tagColor.indigo' }),
  Object.freeze({ hex: '#6b5b95', nameKey: 'tagColor.wisteria' }),
  Object.freeze({ hex: '#a8577e', nameKey: 'tagColor.crimson' }),
  Object.freeze({ hex: '#7a7166', nameKey: 'tagColor.inkBrown' }),
]);

/** With a colour: sets "--tag-color" and "tinted"; without (null/empty): removes both. */
export function tint(element, color) {
  if (color) {
    element.style.setProperty('--tag-color', color);
    element.classList.add('tinted');
  } else {
    element.style.removeProperty('--tag-color');
    element.classList.remove('tinted');
  }
}
