// The filter bar of the views and the filter state it edits.
//
// Filter state (one per view, kept across mounts, edited in place):
// {kind: 'all' | a topic kind, topics: [] | topic ids | ['none'], text}.
// 'none' in topics means "items without topics". Items carry `topics`, a
// list of topic records {id, title, color, kind}. Page thread only.
import { translate } from '../../shared/i18n.js';
import { bucketer, carriesKind, kindIndex, topicsOf } from './filter-counts.js';
import { el } from '/shared/dom.js';

const NONE = 'none';
const TEXT_DEBOUNCE_MS = 150;

/** Parent topic ids the user expanded in the topic pills (page state). */
const expandedParents = new Set();

/** A fresh filter state. */
export function newFilter() {
  return { kind: 'all', topics: [], text: '' };
}

/** True when the filter narrows the items. */
export function filterActive(filter) {
  return filter.kind !== 'all' || filter.topics.length > 0 || filter.text.trim() !== '';
}

/** '1d' (today or later), '7d' (1 to 6 days ago) or 'old' for a creation time. */
export function timeBucket(createdAt) {
  return bucketer()(createdAt);
}

/** True when the creation time falls in `bucket` ('all' takes every time). */
export function inTimeBucket(createdAt, bucket) {
  return bucket === 'all' || timeBucket(createdAt) === bucket;
}

/** The items whose creation time falls in `bucket` ('all' takes every item). */
export function inTimeBucketOf(items, dateOf, bucket) {
  if (bucket === 'all') return items;
  const bucketOf = bucketer();
  return items.filter((item) => bucketOf(dateOf(item)) === bucket);
}

function span(className, text) {
  const element = document.createElement('span');
  element.className = className;
  if (text !== undefined) element.textContent = text;
  return element;
}

function pill(label, count, active, extraClass) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'tf-pill' + (extraClass ? ' ' + extraClass : '') + (active ? ' active' : '');
  button.append(span('tf-label', label));
  if (count !== null) button.append(span('tf-n', String(count)));
  return button;
}

// The pills below take the counts of their items when the caller keeps
// them already (filter-counts.js), instead of a pass over the items.

/** Draws the time pills: all, 1d, 7d, old with their counts; a click calls onPick(bucket). */
export function timePills(container, items, dateOf, chosen, onPick, known = null) {
  let counts = known ? known.time : null;
  if (!counts) {
    counts = { all: items.length, '1d': 0, '7d': 0, old: 0 };
    const bucketOf = bucketer();
    for (const item of items) counts[bucketOf(dateOf(item))] += 1;
  }
  const labels = [['all', 'filter.all'], ['1d', 'filter.time1d'], ['7d', 'filter.time7d'], ['old', 'filter.timeOld']];
  container.replaceChildren(span('tf-axis', translate('filter.timeAxis')));
  for (const [bucket, key] of labels) {
    const button = pill(translate(key), counts[bucket], bucket === chosen);
    button.dataset.bucket = bucket;
    button.addEventListener('click', () => onPick(bucket));
    container.append(button);
  }
}

/** Draws the kind pills (nothing when no topic has a kind); a click sets the kind and clears the topics. */
export function kindPills(container, items, topics, filter, onChange, known = null) {
  const kinds = [];
  for (const topic of topics) if (topic.kind && !kinds.includes(topic.kind)) kinds.push(topic.kind);
  container.replaceChildren();
  if (kinds.length === 0) return;
  const index = kindIndex(topics);
  const counted = known ? known.kinds : null;
  const choose = (kind) => {
    filter.kind = kind;
    filter.topics = [];
    onChange();
  };
  container.append(span('tf-axis', translate('filter.kindAxis')));
  const all = pill(translate('filter.allKinds'), null, filter.kind === 'all', 'kind-pill');
  all.dataset.kind = 'all';
  all.addEventListener('click', () => choose('all'));
  container.append(all);
  for (const kind of kinds) {
    const count = counted ? counted.get(kind) || 0 : items.filter((item) => carriesKind(item, kind, index)).length;
    const button = pill(kind, count, filter.kind === kind, 'kind-pill');
    button.dataset.kind = kind;
    button.addEventListener('click', () => choose(kind));
    container.append(button);
  }
}

/** The parent of each child topic: id → parent topic (one level, by the title before the first "/"). */
export function topicParents(topics) {
  const byTitle = new Map();
  for (const topic of topics) if (!byTitle.has(topic.title)) byTitle.set(topic.title, topic);
  const parents = new Map();
  for (const topic of topics) {
    const title = String(topic.title);
    const slash = title.indexOf('/');
    if (slash < 1 || slash > title.length - 2) continue;
    const parent = byTitle.get(title.slice(0, slash));
    if (parent && parent.id !== topic.id) parents.set(topic.id, parent);
  }
  return parents;
}

// The selection after a click on a topic pill.
function clickedTopics(current, id, multi) {
  if (multi) {
    const rest = current.filter((entry) => entry !== NONE);
    return rest.includes(id) ? rest.filter((entry) => entry !== id) : rest.concat([id]);
  }
  return current.length === 1 && current[0] === id ? [] : [id];
}

/** Draws the topic pills (grouped by parent when no kind is chosen) and applies the click rules;
 *  `known`, the counts of `items`, stand only while no kind is chosen. */
export function topicPills(container, items, topics, filter, onChange, known = null) {
  const index = kindIndex(topics);
  const withKind = filter.kind !== 'all';
  const considered = withKind ? items.filter((item) => carriesKind(item, filter.kind, index)) : items;
  const shownTopics = withKind ? topics.filter((topic) => topic.kind === filter.kind) : topics;
  let counts = withKind || !known ? null : known.topics;
  let untagged = counts ? known.untagged : 0;
  if (!counts) {
    counts = new Map();
    for (const item of considered) {
      const own = topicsOf(item);
      if (own.length === 0) untagged += 1;
      for (const topic of own) counts.set(topic.id, (counts.get(topic.id) || 0) + 1);
    }
  }
  const chosen = (id) => filter.topics.includes(id);
  const shown = (topic) => (counts.get(topic.id) || 0) > 0 || chosen(topic.id);
  const set = (next) => {
    filter.topics = next;
    onChange();
  };

  container.replaceChildren();
  const all = pill(translate('filter.all'), considered.length, filter.topics.length === 0);
  all.dataset.topic = 'all';
  all.addEventListener('click', () => set([]));
  container.append(all);
  if (!withKind) {
    const none = pill(translate('filter.none'), untagged, chosen(NONE));
    none.dataset.topic = NONE;
    none.addEventListener('click', () => set(chosen(NONE) ? [] : [NONE]));
    container.append(none);
  }

  const topicPill = (topic, label) => {
    const button = pill(label, counts.get(topic.id) || 0, chosen(topic.id));
    if (topic.color) {
      const dot = span('tf-dot');
      dot.style.setProperty('--tag-color', topic.color);
      button.prepend(dot);
    }
    button.dataset.topicId = topic.id;
    button.title = translate('filter.pillTitle');
    button.addEventListener('click', (event) => set(clickedTopics(filter.topics, topic.id, event.ctrlKey || event.metaKey)));
    return button;
  };

  if (withKind) {
    for (const topic of shownTopics) if (shown(topic)) container.append(topicPill(topic, topic.title));
    return;
  }

  const parents = topicParents(topics);
  const children = new Map();
  for (const topic of topics) {
    const parent = parents.get(topic.id);
    if (!parent) continue;
    if (!children.has(parent.id)) children.set(parent.id, []);
    children.get(parent.id).push(topic);
  }
  for (const topic of topics) {
    if (parents.has(topic.id)) continue;
    const kids = (children.get(topic.id) || []).filter(shown);
    if (!shown(topic)) {
      for (const kid of kids) container.append(topicPill(kid, kid.title));
      continue;
    }
    const parentPill = topicPill(topic, topic.title);
    container.append(parentPill);
    if (kids.length === 0) continue;
    let expanded = expandedParents.has(topic.id) || kids.some((kid) => chosen(kid.id));
    const kidPills = kids.map((kid) => {
      const button = topicPill(kid, String(kid.title).slice(String(topic.title).length + 1));
      button.classList.add('child');
      button.dataset.parent = topic.id;
      return button;
    });
    const caret = span('tf-caret');
    const draw = () => {
      caret.textContent = expanded ? '▾' : '▸';
      caret.title = expanded ? translate('filter.collapseKids') : translate('filter.expandKids', { n: kids.length });
      kidPills.forEach((button, i) => button.classList.toggle('hidden', !expanded && !chosen(kids[i].id)));
    };
    caret.addEventListener('click', (event) => {
      event.stopPropagation();
      expanded = !expanded;
      if (expanded) expandedParents.add(topic.id);
      else expandedParents.delete(topic.id);
      draw();
    });
    parentPill.append(caret);
    draw();
    container.append(...kidPills);
  }
}

/** The filter row of a view, hidden until it has pills: the kind and time
 *  pill rows and the topic pills beside the search field. `ids` names the
 *  elements ({row, kind, time, topics, text}); the field's placeholder is
 *  the text of `placeholderKey`. */
export function filterRow(ids, placeholderKey) {
  const row = el('div', 'filter-row');
  row.id = ids.row;
  row.hidden = true;
  const kind = el('div', 'kind-filter');
  kind.id = ids.kind;
  const time = el('div', 'time-filter');
  time.id = ids.time;
  const topics = el('div', 'topic-filter');
  topics.id = ids.topics;
  const text = el('input', 'filter-text');
  text.id = ids.text;
  text.type = 'search';
  text.placeholder = translate(placeholderKey);
  text.autocomplete = 'off';
  text.spellcheck = false;
  const main = el('div', 'filter-main');
  main.append(topics, text);
  row.append(kind, time, main);
  return { row, kind, time, topics, text };
}

/** Wires the text filter: typing stores the text and calls onChange after a pause; Escape clears or leaves. */
export function textFilter(input, filter, onChange, { debounceMs = TEXT_DEBOUNCE_MS } = {}) {
  input.value = filter.text;
  let timer = null;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const onInput = () => {
    filter.text = input.value;
    cancel();
    timer = setTimeout(() => {
      timer = null;
      onChange();
    }, debounceMs);
  };
  const onKey = (event) => {
    if (event.key !== 'Escape') return;
    if (input.value !== '') {
      event.preventDefault();
      cancel();
      input.value = '';
      filter.text = '';
      onChange();
    } else {
      input.blur();
    }
  };
  input.addEventListener('input', onInput);
  input.addEventListener('keydown', onKey);
  return () => {
    cancel();
    input.removeEventListener('input', onInput);
    input.removeEventListener('keydown', onKey);
  };
}

/** The items that pass the filter: kind, then topics, then text (case-insensitive). */
export function applyFilter(items, filter, textOf, topics = []) {
  const index = kindIndex(topics);
  let out = items;
  if (filter.kind !== 'all') out = out.filter((item) => carriesKind(item, filter.kind, index));
  if (filter.topics.length > 0) {
    out = out.filter((item) => {
      const own = topicsOf(item);
      return filter.topics.some((entry) =>
        (entry === NONE ? own.length === 0 : own.some((topic) => topic.id === entry)));
    });
  }
  const needle = filter.text.trim().toLowerCase();
  if (needle) out = out.filter((item) => String(textOf(item) || '').toLowerCase().includes(needle));
  return out;
}

/** Removes chosen topic ids that are no longer listed ('none' stays). */
export function dropVanishedTopics(filter, topics) {
  const ids = new Set(topics.map((topic) => topic.id));
  filter.topics = filter.topics.filter((entry) => entry === NONE || ids.has(entry));
}

/** A kind no topic has any longer becomes 'all'; else only topics of that kind stay chosen. */
export function keepKindConsistent(filter, topics) {
  if (filter.kind === 'all') return;
  const ofKind = new Set(topics.filter((topic) => topic.kind === filter.kind).map((topic) => topic.id));
  if (ofKind.size === 0) {
    filter.kind = 'all';
    return;
  }
  filter.topics = filter.topics.filter((entry) => ofKind.has(entry));
}

/** The only chosen topic id (never 'none'), else null. */
export function soleTopic(filter) {
  return filter.topics.length === 1 && filter.topics[0] !== NONE ? filter.topics[0] : null;
}

/** The names of the chosen topics, for messages. */
export function chosenTopicNames(filter, topics) {
  return filter.topics.map((entry) => {
    if (entry === NONE) return translate('filter.none');
    const topic = topics.find((candidate) => candidate.id === entry);
    return topic ? topic.title : translate('filter.thatTag');
  });
}
