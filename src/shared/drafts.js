// Draft texts of the compose boxes, one JSON record {text, space} per
// local-storage key. A draft is only a convenience: storage failures are
// swallowed, and a value that no longer parses reads as no draft.

// Stores the record; an empty text removes the draft instead.
export function saveDraft(key, record) {
  try {
    if (!record || !record.text) {
      localStorage.removeItem(key);
      return;
    }
    const space = record.space === undefined ? null : record.space;
    localStorage.setItem(key, JSON.stringify({ text: record.text, space }));
  } catch (e) {
    // quota or disabled storage: the draft is simply not kept
  }
}

// {text, space} of the stored draft, or null when there is none (or it is
// unreadable). A text that is not a string reads as empty, a missing space
// as null.
export function loadDraft(key) {
  let raw = null;
  try {
    raw = localStorage.getItem(key);
  } catch (e) {
    return null;
  }
  if (raw === null) return null;
  let record;
  try {
    record = JSON.parse(raw);
  } catch (e) {
    return null;
  }
  const text = record && typeof record.text === 'string' ? record.text : '';
  const space = record && record.space !== undefined ? record.space : null;
  return { text, space };
}

export function removeDraft(key) {
  try {
    localStorage.removeItem(key);
  } catch (e) {
    // nothing to keep tidy if storage is unavailable
  }
}
