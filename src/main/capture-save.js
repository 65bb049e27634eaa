// Saving the capture slip: one idea or task from the text, then its tags,
// then its pending images. One save runs at a time; typing and pasting go
// on meanwhile, and images pasted during a save stay for the next one.
//
// The space is pinned to the tracked foreground space when the save starts,
// so every call of one save goes to the same space; the back end refuses
// the note if the foreground space moved on in between. A saved idea is
// told to the notebook window ("idea-captured", {space}).
import {
  emitTo, invokeScoped, pinSpace, translate, uploadImage,
} from '/theme-mode/theme-mode.js';

function kindWord(mode) {
  return translate(mode === 'task' ? 'capture.kindTask' : 'capture.kindIdea');
}

function createItem(mode, text) {
  if (mode === 'task') {
    return invokeScoped('create_task', { title: text, dueOn: null, priority: null, topicId: null });
  }
  return invokeScoped('capture_note', { content: text });
}

// The first failure stops the loop: its text, or null when all went on.
async function applyTags(mode, id, tags) {
  for (const tag of tags) {
    try {
      if (mode === 'task') await invokeScoped('add_task_topic_by_title', { id, title: tag });
      else await invokeScoped('file_note_to_topic', { id, topicId: null, newTitle: tag });
    } catch (error) {
      return String(error);
    }
  }
  return null;
}

// slip: { textarea, strip, mods(), setMods(mods), trackedSpace(),
//         clearText(), showError(text), dismiss() }
export function captureSaver(slip) {
  let inFlight = false;

  // An idea with neither text nor images is worth nothing: when none of the
  // images of an image-only idea could be attached, the idea is deleted
  // again and the capture goes back as it was, with the upload's error.
  // Uploads go one by one here (not through attachBatch) so that the batch
  // survives for that way back. Returns the number of failed images, or
  // null when the capture was rolled back.
  async function attachOrRollBack(id, batch, mods) {
    let failed = 0;
    let firstError = null;
    for (const entry of batch) {
      try {
        await uploadImage(id, entry.blob);
      } catch (error) {
        failed += 1;
        if (firstError === null) firstError = String(error);
      }
    }
    if (failed < batch.length) {
      slip.strip.disposeBatch(batch);
      return failed;
    }
    try {
      await invokeScoped('delete_note', { id });
    } catch (error) {
      // The empty idea stays; it is reported like any partial save.
      slip.strip.disposeBatch(batch);
      return failed;
    }
    slip.strip.putBack(batch);
    slip.setMods(mods);
    slip.showError(firstError);
    return null;
  }

  async function saveNow(text) {
    const space = slip.trackedSpace();
    pinSpace(space);
    const current = slip.mods();
    const mods = { mode: current.mode, tags: current.tags.slice() };
    const batch = slip.strip.takeBatch();

    let id;
    try {
      id = await createItem(mods.mode, text);
    } catch (error) {
      slip.strip.putBack(batch);
      slip.showError(String(error));
      return;
    }

    slip.clearText();
    slip.setMods({ mode: 'idea', tags: [] });

    let failed;
    let tagError = null;
    if (mods.mode === 'idea' && text === '' && batch.length > 0) {
      failed = await attachOrRollBack(id, batch, mods);
      if (failed === null) return;
      tagError = await applyTags(mods.mode, id, mods.tags);
    } else {
      tagError = await applyTags(mods.mode, id, mods.tags);
      failed = batch.length > 0 ? await slip.strip.attachBatch(id, batch) : 0;
    }

    const kind = kindWord(mods.mode);
    if (failed > 0) {
      slip.showError(translate('capture.savedImagesFailed', {
        kind,
        failed,
        hint: translate('itemImages.repasteHint'),
        tagWarn: tagError === null ? '' : translate('capture.tagWarnSuffix', { err: tagError }),
      }));
    } else if (tagError !== null) {
      slip.showError(translate('capture.savedTagsFailed', { kind, err: tagError }));
    } else if (slip.strip.count() > 0) {
      // Pasted while the save ran: those wait for the next Enter.
      slip.showError('');
    } else {
      slip.dismiss();
    }
    // The open notebook reads the new idea now, not only when its window
    // takes the focus back. Told after the window is asked to hide, so that
    // its reads wait behind the hiding instead of holding it up.
    if (mods.mode === 'idea') emitTo('notebook', 'idea-captured', { space }).catch(() => {});
  }

  async function save() {
    if (inFlight) return;
    const text = slip.textarea.value.trim();
    if (text === '' && slip.strip.count() === 0) {
      slip.dismiss();
      return;
    }
    inFlight = true;
    try {
      await saveNow(text);
    } finally {
      inFlight = false;
    }
  }

  return { save, inFlight: () => inFlight };
}
