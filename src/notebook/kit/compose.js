// The compose helper behind a view's compose box (inbox, board): the
// stashed draft and the space it was typed in, the pending image strip,
// a notice bridged to a later mount, and the save.
//
// One helper per compose box, created when the page loads and kept across
// mounts of its view, so a save started by one mount can report to the
// next. A save is pinned to the space the box belongs to: the item lands
// where it was typed even if the page switches space meanwhile. Page
// thread only; one save at a time per box.
import { loadDraft, removeDraft, saveDraft } from '../../shared/drafts.js';
import { pendingImages } from '../../shared/pending-images.js';
import { currentSpace, invokePinned } from '../../shared/spaces.js';
import { autosize } from './autosize.js';

const errorText = (error) => (error && error.message ? error.message : String(error));

/** Creates the helper of one compose box: opts {draftKey, imagesKey}. */
export function composeHelper({ draftKey, imagesKey }) {
  const stored = loadDraft(draftKey);
  let draft = { text: stored ? stored.text : '', space: stored ? stored.space : null };
  const imgs = pendingImages({ persistKey: imagesKey });
  let imagesRestored = false;
  let notice = null; // {text, space}
  let liveReload = null;
  let saving = false;

  function forgetStash() {
    draft = { text: '', space: null };
    removeDraft(draftKey);
  }

  function bindSave(config) {
    const {
      space, input, errEl, liveErrSelector, liveInputSelector, isUnmounted, command, prepare, showErr,
      onBridgedError, afterCreate, onSettled, onSaved, onDeadMount,
    } = config;

    // Step 4: where the error of a failed create goes.
    function reportFailure(text) {
      if (errEl && errEl.isConnected) {
        showErr(errEl, text);
        return;
      }
      if (currentSpace() !== space) return;
      const live = liveErrSelector ? document.querySelector(liveErrSelector) : null;
      if (live) {
        showErr(live, text);
        return;
      }
      notice = { text, space };
      if (onBridgedError) onBridgedError(text);
    }

    // Step 5: the text typed for this save leaves the box and the draft.
    function clearSavedText(value) {
      const live = liveInputSelector ? document.querySelector(liveInputSelector) : null;
      if (live && currentSpace() === space && live.value === value) {
        live.value = '';
        if (live.offsetParent !== null) autosize(live);
        else live.style.height = '';
        removeDraft(draftKey);
      }
      if (draft.text === value && draft.space === space) forgetStash();
    }

    return async function save() {
      if (saving) return;
      const value = input.value;
      const prepared = prepare(value);
      if (prepared === null || prepared === undefined) return;
      saving = true;
      try {
        const batch = imgs.takeBatch();
        let id;
        try {
          id = await invokePinned(space, command, prepared.payload);
        } catch (error) {
          if (currentSpace() === space) imgs.putBack(batch);
          else imgs.disposeBatch(batch);
          reportFailure(errorText(error));
          return;
        }
        clearSavedText(value);
        const notes = [];
        const topic = afterCreate ? await afterCreate(id, notes) : null;
        const failures = batch.length > 0 ? await imgs.attachBatch(id, batch, space) : 0;
        if (onSettled) onSettled(notes, failures);
        if (isUnmounted()) {
          if (onDeadMount) onDeadMount(failures);
          if (currentSpace() === space && liveReload) liveReload();
          return;
        }
        onSaved(id, topic === undefined ? null : topic, failures);
      } finally {
        saving = false;
      }
    };
  }

  return {
    /** The pending image strip of the box. */
    imgs,
    /** True when the stashed text is non-blank or images are pending. */
    get hasStashedDraft() {
      return draft.text.trim() !== '' || imgs.count() > 0;
    },
    get draftText() {
      return draft.text;
    },
    get draftSpace() {
      return draft.space;
    },
    /** Returns the stashed text and empties it (the stored draft stays). */
    takeDraftText() {
      const text = draft.text;
      draft = { text: '', space: draft.space };
      return text;
    },
    stashDraft(text, space) {
      draft = { text, space };
    },
    /** A draft typed in another space is dropped with its images. */
    discardForeignDraft(space) {
      if (draft.space === space || (draft.text === '' && draft.space === null)) return;
      forgetStash();
      imgs.clear();
    },
    /** Stores the draft record under the draft key (an empty text removes it). */
    persistText(text, space) {
      saveDraft(draftKey, { text, space });
    },
    /** The first call per page brings back the stored images, then runs `done`. */
    async restoreImagesOnce(done) {
      if (imagesRestored) return;
      imagesRestored = true;
      await imgs.restore();
      if (done) done();
    },
    /** The bridged notice of `space`, once; else null. */
    takeNotice(space) {
      if (!notice || notice.space !== space) return null;
      const text = notice.text;
      notice = null;
      return text;
    },
    postNotice(text, space) {
      notice = { text, space };
    },
    setLiveReload(callback) {
      liveReload = callback || null;
    },
    bindSave,
  };
}
