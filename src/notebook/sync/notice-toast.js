// The notice toast of the notebook page (#sync-toast): one text at a time
// near the bottom right corner for 6 s, a new text restarting the time.

const NOTICE_MS = 6000;

let timer = null;

export function noticeToast(text) {
  let toast = document.getElementById('sync-toast');
  if (!toast) {
    toast = document.createElement('div');
    toast.id = 'sync-toast';
    toast.setAttribute('role', 'status');
    document.body.append(toast);
  }
  // A fresh text node each time, even for the same text: a notice shown
  // again is a new notice.
  toast.replaceChildren(String(text));
  toast.classList.add('show');
  clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    toast.classList.remove('show');
  }, NOTICE_MS);
}
