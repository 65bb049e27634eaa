// The sync panel's form pages: creating an account and its recovery-code
// ceremony, joining an account by pairing code, showing the recovery code
// and changing the server. A refusal is shown as the back end sent it and
// the form stays as typed.
import { invokeScoped, translate } from '/theme-mode/theme-mode.js';
import { el } from '../../shared/dom.js';
import { DEFAULT_SYNC_SERVER } from './default-server.js';
import { noticeToast } from './notice-toast.js';
import { sameRecoveryCode } from './recovery-match.js';
import { actions, button, errorLine, errorText, field, note } from './panel-parts.js';

// Sends one command for a form: the button is disabled and the error line
// cleared until the answer; a refusal goes to the error line. `done` runs
// with the result only while the panel is still open.
function submit(ctx, go, err, send, done) {
  if (go.disabled) return;
  go.disabled = true;
  err.textContent = '';
  send().then((result) => {
    if (!ctx.alive()) return;
    go.disabled = false;
    done(result);
  }, (error) => {
    if (!ctx.alive()) return;
    go.disabled = false;
    err.textContent = errorText(error);
  });
}

export function createPage(ctx) {
  const err = errorLine();
  let go = null;
  const run = () => submit(ctx, go, err,
    () => invokeScoped('sync_create_account', { serverUrl: server.value.trim() }),
    (code) => {
      ctx.state.newRecovery = String(code);
      ctx.go('ceremony');
    });
  const server = field('sync.serverPlaceholder', DEFAULT_SYNC_SERVER, run);
  go = button('sync.createGo', run, { go: true });
  return [note('sync.createIntro'), server, err, actions(go, button('sync.back', () => ctx.go('home')))];
}

export function ceremonyPage(ctx) {
  const code = ctx.state.newRecovery;
  const err = errorLine();
  const confirm = () => {
    if (!sameRecoveryCode(typed.value, code)) {
      err.textContent = translate('sync.ceremonyMismatch');
      return;
    }
    noticeToast(translate('sync.ceremonyDoneCreate'));
    ctx.close();
  };
  const typed = field('sync.ceremonyConfirmPh', '', confirm);
  return [
    note('sync.ceremonyIntro'),
    el('div', 'sync-code sync-code--recovery', code),
    note('sync.ceremonyWarn', undefined, 'sync-warn'),
    typed, err,
    actions(button('sync.ceremonyConfirm', confirm, { go: true })),
  ];
}

export function joinPage(ctx) {
  const err = errorLine();
  let go = null;
  const run = () => submit(ctx, go, err,
    () => invokeScoped('sync_pair_join', { serverUrl: server.value.trim(), code: code.value.trim() }),
    () => {
      noticeToast(translate('sync.joinedToast'));
      if (ctx.state.page === 'join') ctx.close();
    });
  const server = field('sync.serverPlaceholder', DEFAULT_SYNC_SERVER, run);
  const code = field('sync.pairCodePh', '', run);
  go = button('sync.joinGo', run, { go: true });
  return [note('sync.joinIntro'), server, code, err, actions(go, button('sync.back', () => ctx.go('home')))];
}

export function recoveryPage(ctx) {
  const { state } = ctx;
  if (state.shownRecovery) {
    return [
      el('div', 'sync-code sync-code--recovery', state.shownRecovery),
      note('sync.recoveryWarn', undefined, 'sync-warn'),
      actions(button('sync.hideRecovery', () => {
        state.shownRecovery = '';
        ctx.go('home');
      })),
    ];
  }
  const show = button('sync.showRecovery', () => {
    show.disabled = true;
    invokeScoped('sync_recovery_code', {}).then((code) => {
      if (!ctx.alive()) return;
      state.shownRecovery = String(code);
      if (state.page === 'recovery') ctx.redraw();
    }, (error) => {
      if (!ctx.alive()) return;
      show.disabled = false;
      noticeToast(errorText(error));
    });
  }, { go: true });
  return [note('sync.recoveryIntro'), actions(show, button('sync.back', () => ctx.go('home')))];
}

export function serverPage(ctx) {
  const status = ctx.status();
  const err = errorLine();
  let go = null;
  const run = () => submit(ctx, go, err,
    () => invokeScoped('sync_set_server', { serverUrl: server.value.trim() }),
    () => { if (ctx.state.page === 'server') ctx.go('advanced'); });
  const server = field('sync.serverPlaceholder', (status && status.server_url) || '', run);
  go = button('sync.save', run, { go: true });
  return [note('sync.serverIntro'), server, err, actions(go, button('sync.back', () => ctx.go('advanced')))];
}
