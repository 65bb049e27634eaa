// Capture page: put data-page="capture" on <html> and link this file in <head> before any style sheet: <script src="/theme-mode/prepaint.js"></script>.
//
// Runs as a classic blocking script before the first paint of both
// documents, so no frame is ever painted in the wrong theme. The theme rule
// is the one of /shared/theme.js, which takes over once the page's module
// runs: a stored "light" or "dark" wins, anything else follows the system.
//
// The capture document also gets the flat look here: its page stores
// "quorvel.wm" = "flat" when the desktop has no compositor, and this applies
// that answer from the next start on (a first start assumes a compositor).
(function () {
  var root = document.documentElement;
  var theme = localStorage.getItem('quorvel.theme');
  if (theme !== 'light' && theme !== 'dark') {
    theme = window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  }
  root.setAttribute('data-theme', theme);
  if (root.getAttribute('data-page') === 'capture' && localStorage.getItem('quorvel.wm') === 'flat') {
    root.setAttribute('data-wm', 'flat');
  }
})();
