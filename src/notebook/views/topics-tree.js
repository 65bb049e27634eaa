// How the flat topic list becomes the one-level tree the topics view draws.
// A title "Parent/rest" names a child of the topic titled exactly "Parent"
// when its first slash is neither its first nor its last character; the
// child is labelled "rest" (later slashes stay in the label). Everything
// else is top level under its whole title. Pure functions.

/** The parent title a topic title points at, or null when it is top level by its form. */
export function parentTitleOf(title) {
  const text = String(title);
  const slash = text.indexOf('/');
  if (slash <= 0 || slash === text.length - 1) return null;
  return text.slice(0, slash);
}

/**
 * The tree of topics [{id, title, …}] in list order:
 * [{topic, label, children: [{topic, label}]}]. Parents keep the list
 * order, and so do the children under each parent. A parent title never
 * holds a slash, so a child never has children of its own.
 */
export function topicTree(topics) {
  const list = Array.isArray(topics) ? topics : [];
  const byTitle = new Map();
  for (const topic of list) {
    const title = String(topic.title);
    if (!byTitle.has(title)) byTitle.set(title, []);
    byTitle.get(title).push(topic);
  }
  const childrenOf = new Map();
  const isChild = new Set();
  for (const topic of list) {
    const parentTitle = parentTitleOf(topic.title);
    if (parentTitle === null || !byTitle.has(parentTitle)) continue;
    const label = String(topic.title).slice(parentTitle.length + 1);
    for (const parent of byTitle.get(parentTitle)) {
      if (!childrenOf.has(parent.id)) childrenOf.set(parent.id, []);
      childrenOf.get(parent.id).push({ topic, label });
    }
    isChild.add(topic.id);
  }
  return list
    .filter((topic) => !isChild.has(topic.id))
    .map((topic) => ({ topic, label: String(topic.title), children: childrenOf.get(topic.id) || [] }));
}
