// The tag picker: a search field over the topics an item does not have yet,
// picking one, or creating a topic from the typed title. Errors of the
// callbacks are the caller's (their promises are awaited, not caught).
import { translate } from '../../shared/i18n.js';

const sameTitle = (a, b) => String(a).toLowerCase() === String(b).toLowerCase();

/** Fills `container` with the picker; opts {allTopics, have (Set of ids), onPick(id), onCreate(title), keepOpen}. */
export function tagPicker(container, { allTopics, have, onPick, onCreate, keepOpen = false }) {
  const input = document.createElement('input');
  input.className = 'topic-search';
  input.placeholder = translate('tagPicker.searchPlaceholder');
  input.spellcheck = false;
  const choices = document.createElement('div');
  choices.className = 'topic-choices';
  container.append(input, choices);

  async function settle(promise) {
    await promise;
    if (!keepOpen) return;
    recompute();
    input.focus();
  }
  const pick = (id) => settle(onPick(id));
  const create = (title) => settle(onCreate(title));

  function recompute() {
    const text = input.value.trim();
    const needle = text.toLowerCase();
    const buttons = allTopics
      .filter((topic) => !have.has(topic.id))
      .filter((topic) => !needle || String(topic.title).toLowerCase().includes(needle))
      .map((topic) => {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'choice';
        button.textContent = topic.title;
        button.dataset.topicId = topic.id;
        button.addEventListener('click', () => pick(topic.id));
        return button;
      });
    if (text && !allTopics.some((topic) => sameTitle(topic.title, text))) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'choice create';
      button.textContent = translate('tagPicker.create', { name: text });
      button.addEventListener('click', () => create(text));
      buttons.push(button);
    }
    if (buttons.length === 0) {
      const hint = document.createElement('span');
      hint.className = 'topic-hint';
      hint.textContent = translate(allTopics.length > 0 ? 'tagPicker.allAdded' : 'tagPicker.first');
      choices.replaceChildren(hint);
    } else {
      choices.replaceChildren(...buttons);
    }
  }

  input.addEventListener('input', recompute);
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    const text = input.value.trim();
    if (!text) return;
    event.preventDefault();
    const match = allTopics.find((topic) => sameTitle(topic.title, text));
    if (match) {
      if (!have.has(match.id)) pick(match.id);
    } else {
      create(text);
    }
  });
  recompute();
  input.focus();
}
