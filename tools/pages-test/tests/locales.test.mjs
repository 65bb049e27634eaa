// The dictionary of interface texts as data: exactly the agreed keys, each
// with a Chinese and an English text that follow the text syntax, the
// entries whose words are fixed, and the Chinese written into the two
// documents' markup. Plain node; no application needed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';

import { SHARDS, dictionary, mergeShards } from '../../../src/locales/index.js';

const SRC = new URL('../../../src/', import.meta.url);
const words = (text) => text.trim().split(/\s+/);

// Every key by namespace, with the number of keys each namespace has.
const KEYS = {
  backup: {
    count: 75,
    names: words(`
      title sub notSet setUp dirName dirPh dirSaved openDir runName runDesc runNow running
      retryCleanup cleaning cleanNowOk ceremonyIntro ceremonyWarn ceremonyConfirmPh
      ceremonyConfirm ceremonyCancel ceremonyDone reportMade reportNone reportFailed
      reportSkipped reportFatal leftoverUnverified leftoverInvalid listName listDesc
      listReload listEmpty listUnverified listVerify listVerifying listOk problemLead
      problemHint footUninstall footSecrets autoName autoOn autoOff autoStateOn
      autoStateOff autoDesc autoManualSafe autoLast everyDays everyHours everyMinutes
      releasedLead retryLead autoReset autoResetHint autoBannerLead autoBannerClose
      restoreName restoreDesc restoreOpen restoreClose restoreLead1 restoreLead2
      restoreLead3 restoreLead4 restoreFilePh restoreCodePh restoreCodeHint restoreGo
      restoreRunning restoreNeedFile restoreNeedCode restoreDone restoreDoneUnnamed
      restoreOnDisk`),
  },
  board: {
    count: 75,
    names: words(`
      title newTask sealTitle sealLbl trashTitle trashLbl backToBoard composePlaceholder
      composeAdd composeDone filterPlaceholder gotIt colTodo colDoing colConfirming
      colDone colDeleted manageCols manageColsTitle partialImg titleBeforeImages restore
      deleteForever deleteForeverQ unseal cancel gotItRefresh moveTo archiveQ dontAskAgain
      delete removeTag doneAt copied copyFailed linkCopied partialHandled edit copy
      copyLink tags due priority comments moveToCol seal revertToIdea revertQ revertYes
      move renameFailed copyBoard sealAll sealAllQ archiveZoneHint trashEmpty
      trashEmptyHint trashCount emptyTrash purgeAllQ purgeAllYes sealedEmpty
      sealedEmptyHint sealedStats empty emptyHint noMatch noMatchHint listSeparator
      noTasksUnder noTasksUnderHint noTasksInTime noTasksInTimeHint loadFailed retry`),
  },
  cols: {
    count: 18,
    names: words(`
      title hint count deleted rename delete deleteQ deleteYes deleteBlocked save cancel
      add newPlaceholder emptyName dragHint loadFailed peersTip shutUnknown`),
  },
  tasktime: {
    count: 13,
    names: words(`
      priLow priMid priHigh today yesterday dayBeforeYesterday tomorrow monthDay
      yearMonthDay overdueDays inDays priorityChip clear`),
  },
  capture: {
    count: 17,
    names: words(`
      hotkeyConflict listSep gotIt kindTask kindIdea chipBackToIdea chipRemoveTag
      cmdSpaceLabel cmdSpaceHint cmdTaskLabel cmdTaskHint cmdTagLabel cmdTagHint preview
      tagWarnSuffix savedImagesFailed savedTagsFailed`),
  },
  notebook: {
    count: 34,
    names: words(`
      maximize restoreDown expandSidebar collapseSidebar spaceNotOnDevice openFailed
      itemNotFound clipboardLink open close joinPreparing joinPairing joinBooting
      joinPublishing joinIntegrating joinBootingProgress joinWarnSuffix joinedStay joined
      joinSpace joinServerPh joinCodePh join cancel resetSpace resetWarnSynced
      resetWarnLocalOnly resetConfirm spaceNotLoaded newSpace newSpacePh spaceCreated
      renameSpace renameSpacePh`),
  },
  space: {
    count: 10,
    names: words(`
      moved copiedSourceKept copiedSourceUnconfirmed imagesPending imageRef listSep
      danglingRefs mainSuffix defaultName unnamedName`),
  },
  hotkeyMenu: { count: 1, names: words('actionsTitle') },
  zoom: { count: 3, names: words('badge atMax atMin') },
  comments: {
    count: 13,
    names: words(`
      badge badgeTitle title closeTitle loadMore inputPlaceholder send delete deleteTitle
      confirmDestroy destroy cancel empty`),
  },
  search: {
    count: 13,
    names: words(`
      title inputPlaceholder clear statusIdeas statusTrash statusTask statusSealed failed
      idleTitle idleHint noMatch noMatchDetail matchCount`),
  },
  common: { count: 3, names: words('appName save loading') },
  filter: {
    count: 12,
    names: words(`
      all none thatTag kindAxis allKinds pillTitle collapseKids expandKids timeAxis time1d
      time7d timeOld`),
  },
  itemImages: {
    count: 16,
    names: words(`
      repasteHint copiedImage copyFail pasteFail badge loading loadFail prev next counter
      preview deleteImage linkTitle copiedLink clickZoom removeImage`),
  },
  clipboard: { count: 3, names: words('copy copied copyFail') },
  inbox: {
    count: 45,
    names: words(`
      title tabIdeas tabTrash filterPlaceholder weekStats weekStatsNoRatio
      composePlaceholder composeAdd savedTagFailed savedImagesFailed loadFailed retry
      emptyIdeasTitle emptyIdeasHint emptyTrashTitle emptyTrashHint removeTagTitle
      movePartialDone editedAt historyToggle cancel deleteForever moveLabel moveGotIt
      copied copiedLink copyFailed actRestore actCopy actCopyLink actEdit actTask actTag
      actComments actMove actDelete trashNote emptyTrash purgeAll filterNoMatch
      filterNoMatchHint filterEmptyTag filterEmptyTagHint filterEmptyTime
      filterEmptyTimeHint`),
  },
  settings: {
    count: 38,
    names: words(`
      title catGeneral catBackup hotkeysTitle hotkeysIntro captureWin captureWinDesc
      notebookWin notebookWinDesc recordHintMac recordHint appearance appearanceSub
      themeName themeAuto themeLight themeDark langTitle langSub langAuto langZh langEn
      textSize textSizeSub zoomName zoomReset aliasTitle aliasSub aliasName aliasUnnamed
      thisDevice aliasCleared aliasSaved change pressNewHotkey needModifier keyUnsupported
      hotkeyUpdated`),
  },
  shell: {
    count: 16,
    names: words(`
      collapseSidebarTitle collapseSidebar switchSpace spacesEntry personalSpace navIdeas
      navTasks navTags navSearch sync settings winMin winMax winClose captureTitle
      capturePlaceholder`),
  },
  sync: {
    count: 51,
    names: words(`
      stateOff stateConnecting stateBooting stateOnline stateOffline stateLan lanRelayDown ceremonyDoneCreate
      otherSpace toastFromSpace entryTitle entryTitleOff panelTitle homeIntro
      createAccount joinWithCode nonMainHint peersOnline skewWarn clockSkewWarn frozenWarn
      addDevice pairRequesting pairInstructions viewRecovery advanced serverKv
      changeServer back checkUpdate versionLoading versionCurrent createIntro
      serverPlaceholder createGo ceremonyIntro ceremonyWarn ceremonyConfirmPh
      ceremonyConfirm ceremonyMismatch joinIntro pairCodePh joinGo joinedToast close
      recoveryIntro showRecovery recoveryWarn hideRecovery serverIntro save`),
  },
  devices: {
    count: 40,
    names: words(`
      entry loading unavailable refresh refreshing noAdmin oneAdminHint badgeThis
      badgeAdmin idExpand idCollapse copyId idCopied copyFailed remove leave grantAdmin
      revokeAdmin cancel ok removeQ removeYes removeL1 removeL2 removeL3 removeL4 leaveQ
      leaveYes leaveL1 leaveL2 leaveL3 grantQ grantL1 revokeQ revokeL1 removedToast
      leftToast grantedToast revokedToast departedToast`),
  },
  identity: { count: 2, names: words('authorUnknown notedOn') },
  update: {
    count: 11,
    names: words(`
      newVersion go later downloading downloadingPct downloadingKb installing failed close
      upToDate checkFailed`),
  },
  topics: {
    count: 48,
    names: words(`
      header newTag mergeTags namePlaceholder create cancel mergeRenamePlaceholder merge
      retry loadFailed dragHint counts keep expandKids collapseKids kidCount color kind
      rename delete opFailed gotIt kindPlaceholder save clear noColor none done
      deleteConfirm renameTitle priority noIdeas ideasCount noTasks tasksCount
      reorderFailed emptyTitle emptyHint mergeHintPre mergeHintPost mergeOne mergePrompt
      deleted setKeep removeFromMerge mergeConfirm mergeFailed nameRequired`),
  },
  tagPicker: { count: 4, names: words('searchPlaceholder create allAdded first') },
  tagColor: { count: 8, names: words('ochre loess moss turquoise indigo wisteria crimson inkBrown') },
};

// Which namespaces each shard holds, in the order the shards are gathered.
const SHARD_NAMESPACES = [
  ['backup'],
  ['board', 'cols', 'tasktime'],
  ['capture'],
  ['notebook', 'space', 'hotkeyMenu', 'zoom'],
  ['comments', 'search'],
  ['common'],
  ['filter'],
  ['itemImages', 'clipboard'],
  ['inbox'],
  ['settings'],
  ['shell'],
  ['sync', 'devices', 'identity', 'update'],
  ['topics', 'tagPicker', 'tagColor'],
];

// The values the calling code passes for each key that takes any; every
// other key takes none. A text must name exactly these placeholders.
const VALUES_PASSED = {
  'backup.reportMade': ['n'],
  'backup.reportFailed': ['n'],
  'backup.reportSkipped': ['n'],
  'backup.listOk': ['size', 'space'],
  'backup.autoDesc': ['every', 'keep'],
  'backup.autoLast': ['what', 'when'],
  'backup.everyDays': ['n'],
  'backup.everyHours': ['n'],
  'backup.everyMinutes': ['n'],
  'backup.releasedLead': ['n'],
  'backup.retryLead': ['n'],
  'backup.restoreDone': ['space', 'when'],
  'board.partialImg': ['n'],
  'board.doneAt': ['day'],
  'board.moveToCol': ['col'],
  'board.renameFailed': ['draft', 'err', 'title'],
  'board.sealAllQ': ['n'],
  'board.trashCount': ['n'],
  'board.purgeAllQ': ['n'],
  'board.sealedStats': ['total', 'week'],
  'board.noMatch': ['q'],
  'board.noTasksUnder': ['label'],
  'cols.count': ['n'],
  'cols.deleteBlocked': ['n'],
  'cols.loadFailed': ['msg'],
  'tasktime.monthDay': ['d', 'm'],
  'tasktime.yearMonthDay': ['d', 'm', 'y'],
  'tasktime.overdueDays': ['n'],
  'tasktime.inDays': ['n'],
  'tasktime.priorityChip': ['p'],
  'capture.hotkeyConflict': ['keys'],
  'capture.tagWarnSuffix': ['err'],
  'capture.savedImagesFailed': ['failed', 'hint', 'kind', 'tagWarn'],
  'capture.savedTagsFailed': ['err', 'kind'],
  'notebook.openFailed': ['error'],
  'notebook.joinBootingProgress': ['received', 'total'],
  'notebook.joinWarnSuffix': ['warnings'],
  'notebook.joinedStay': ['name', 'warn'],
  'notebook.joined': ['name', 'warn'],
  'space.moved': ['name'],
  'space.copiedSourceKept': ['reason'],
  'space.copiedSourceUnconfirmed': ['error'],
  'space.imagesPending': ['count'],
  'space.imageRef': ['n'],
  'space.danglingRefs': ['refs'],
  'space.unnamedName': ['id'],
  'zoom.badge': ['limit', 'percent'],
  'comments.badge': ['n'],
  'search.noMatchDetail': ['q'],
  'search.matchCount': ['n'],
  'filter.expandKids': ['n'],
  'itemImages.badge': ['n'],
  'itemImages.counter': ['i', 'n', 'total'],
  'itemImages.linkTitle': ['url'],
  'inbox.weekStats': ['n', 'pct'],
  'inbox.weekStatsNoRatio': ['n'],
  'inbox.savedImagesFailed': ['n'],
  'inbox.editedAt': ['time'],
  'inbox.historyToggle': ['n'],
  'inbox.purgeAll': ['n'],
  'inbox.filterNoMatch': ['q'],
  'inbox.filterEmptyTag': ['tag'],
  'settings.thisDevice': ['id'],
  'sync.toastFromSpace': ['msg', 'space'],
  'sync.entryTitle': ['state'],
  'sync.peersOnline': ['n'],
  'sync.stateLan': ['n'],
  'sync.serverKv': ['url'],
  'sync.versionCurrent': ['v'],
  'devices.removeQ': ['name'],
  'devices.grantQ': ['name'],
  'devices.revokeQ': ['name'],
  'devices.removedToast': ['name'],
  'devices.grantedToast': ['name'],
  'devices.revokedToast': ['name'],
  'devices.departedToast': ['name'],
  'identity.notedOn': ['name'],
  'update.newVersion': ['v'],
  'update.downloadingPct': ['pct'],
  'update.downloadingKb': ['kb'],
  'update.failed': ['err'],
  'update.upToDate': ['v'],
  'update.checkFailed': ['err'],
  'topics.counts': ['ideas', 'tasks'],
  'topics.kidCount': ['n'],
  'topics.opFailed': ['msg'],
  'topics.priority': ['label'],
  'topics.ideasCount': ['n'],
  'topics.tasksCount': ['n'],
  'topics.reorderFailed': ['msg'],
  'topics.mergeHintPre': ['n'],
  'topics.mergeConfirm': ['n'],
  'topics.mergeFailed': ['msg'],
  'tagPicker.create': ['name'],
};

// Entries whose words are fixed: the ones naming the product, the 23 with
// plural selectors, and a few formats and separators.
const FIXED = {
  'common.appName': { zh: '青札', en: 'Quorvel' },
  'shell.captureTitle': { zh: '青札 · 捕获', en: 'Quorvel · Capture' },
  'notebook.clipboardLink': { zh: '剪贴板里有一条青札链接', en: 'There is a Quorvel link in the clipboard' },
  'settings.hotkeysIntro': { zh: '全局快捷键——在任何程序里都能唤起青札。若和别的软件撞了用不了,在这里换一个。', en: 'Global shortcuts — summon Quorvel from anywhere. If one clashes with another app, change it here.' },
  'settings.notebookWinDesc': { zh: '从任何地方唤起青札主窗口', en: 'Bring up the Quorvel main window from anywhere' },
  'sync.skewWarn': { zh: '对端版本较新:请升级青札后继续同步。', en: 'The other device runs a newer version: update Quorvel to keep syncing.' },
  'sync.pairInstructions': { zh: '用手机青札「同步」里的「扫码连接电脑」直接扫;或在新设备上选「用配对码加入」,输入服务器地址和这串码。10 分钟内有效,只能用一次。', en: 'On your phone, open Sync in Quorvel and use “Scan to connect” to scan this code; or on the new device choose “Join with a pairing code” and enter the server address and this code. Valid for 10 minutes, single use.' },
  'backup.footUninstall': { zh: '⚠ 卸载青札不会删掉备份钥和数据目录。要彻底清干净得手动删——但删之前先确认备份码另有一份独立副本,否则你存在外面的备份可能永远解不开。', en: '⚠ Uninstalling Quorvel does not delete the backup key or the data folder. Clearing them is manual — but first make sure the backup code exists somewhere else, or the backups you keep elsewhere may never open again.' },
  'backup.reportMade': { zh: '备好 {n} 个空间', en: 'Backed up {n} {n|space|spaces}' },
  'backup.reportSkipped': { zh: '⚠ 还有 {n} 个空间根本没跑(整批停下了)', en: '⚠ {n} further {n|space was|spaces were} not attempted at all — the batch stopped' },
  'backup.everyDays': { zh: '每 {n} 天', en: 'every {n} {n|day|days}' },
  'backup.everyHours': { zh: '每 {n} 小时', en: 'every {n} {n|hour|hours}' },
  'backup.everyMinutes': { zh: '每 {n} 分钟', en: 'every {n} {n|minute|minutes}' },
  'backup.retryLead': { zh: '⚠ 这 {n} 份旧备份这次没删掉,下次会再试:', en: '⚠ {n} older {n|backup|backups} could not be deleted this time; it will be retried:' },
  'cols.count': { zh: '{n} 条', en: '{n} {n|card|cards}' },
  'cols.deleteBlocked': { zh: '先把这一列的 {n} 个条目移走', en: 'Move this column’s {n} {n|card|cards} out first' },
  'board.partialImg': { zh: '任务已建,但 {n} 张图未能附加', en: 'Task created, but {n} {n|image|images} could not be attached' },
  'board.trashCount': { zh: '{n} 条已删除的任务', en: '{n} deleted {n|task|tasks}' },
  'tasktime.overdueDays': { zh: '逾期 {n} 天', en: '{n} {n|day|days} overdue' },
  'tasktime.inDays': { zh: '{n} 天后', en: 'In {n} {n|day|days}' },
  'capture.savedImagesFailed': { zh: '{kind}已保存,但 {failed} 张图未能附加{hint}{tagWarn}', en: '{kind} saved, but {failed} {failed|image|images} failed to attach{hint}{tagWarn}' },
  'space.imagesPending': { zh: '有 {count} 张配图的字节还没同步到齐,稍后再移', en: '{count} attached {count|image|images} {count|has|have} not fully synced yet — try moving later' },
  'search.matchCount': { zh: '{n} 条匹配', en: '{n} {n|match|matches}' },
  'filter.expandKids': { zh: '展开 {n} 个子标签', en: 'Show {n} child {n|tag|tags}' },
  'inbox.savedImagesFailed': { zh: '随记已保存,但 {n} 张图未能附加', en: 'Note saved, but {n} {n|image|images} failed to attach' },
  'inbox.historyToggle': { zh: '历史 {n} 版', en: 'History · {n} {n|version|versions}' },
  'sync.peersOnline': { zh: ' · 另有 {n} 台设备在线', en: ' · {n} other {n|device|devices} online' },
  'topics.counts': { zh: '{ideas} 条随记 · {tasks} 个任务', en: '{ideas} {ideas|note|notes} · {tasks} {tasks|task|tasks}' },
  'topics.kidCount': { zh: '{n} 个子标签', en: '{n} child {n|tag|tags}' },
  'topics.mergeHintPre': { zh: '把 {n} 个标签合并到 「', en: 'Merge {n} {n|tag|tags} into “' },
  'topics.mergeConfirm': { zh: '确认合并 {n} 个?', en: 'Merge {n} {n|tag|tags}?' },
  'zoom.badge': { zh: '界面字号 {percent}%{limit}', en: 'Text size {percent}%{limit}' },
  'zoom.atMax': { zh: '（已到最大）', en: ' (at maximum)' },
  'capture.listSep': { zh: '、', en: ', ' },
  'space.listSep': { zh: '、', en: ', ' },
  'board.listSeparator': { zh: '、', en: ', ' },
  'tasktime.monthDay': { zh: '{m}月{d}日', en: '{m}/{d}' },
  'tasktime.yearMonthDay': { zh: '{y}年{m}月{d}日', en: '{m}/{d}/{y}' },
  'common.save': { zh: '保存', en: 'Save' },
};

// The entries whose texts name the product.
const PRODUCT_NAMED = [
  'common.appName',
  'shell.captureTitle',
  'notebook.clipboardLink',
  'settings.hotkeysIntro',
  'settings.notebookWinDesc',
  'sync.skewWarn',
  'sync.pairInstructions',
  'backup.footUninstall',
];

const entries = Object.entries(dictionary);
const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]);
const selectors = (text) => [...text.matchAll(/\{(\w+)\|[^{}|]*\|[^{}|]*\}/g)].map((m) => m[1]);
const nameSet = (names) => [...new Set(names)].sort();

describe('the key list', () => {
  test('the table of keys agrees with its own counts and adds up to 569', () => {
    for (const [ns, { count, names }] of Object.entries(KEYS)) {
      assert.equal(names.length, count, ns);
      assert.equal(new Set(names).size, count, `${ns} lists a name twice`);
    }
    assert.equal(Object.values(KEYS).reduce((sum, { count }) => sum + count, 0), 569);
  });

  test('the dictionary holds exactly the listed keys', () => {
    const expected = Object.entries(KEYS).flatMap(([ns, { names }]) => names.map((n) => `${ns}.${n}`));
    const actual = Object.keys(dictionary);
    assert.deepEqual(expected.filter((k) => !(k in dictionary)), [], 'missing keys');
    assert.deepEqual(actual.filter((k) => !expected.includes(k)), [], 'keys nobody listed');
    assert.equal(actual.length, 569);
  });

  test('each shard holds the keys of its namespaces and nothing else, in gathering order', () => {
    assert.equal(SHARDS.length, SHARD_NAMESPACES.length);
    SHARD_NAMESPACES.forEach((namespaces, i) => {
      const expected = namespaces.flatMap((ns) => KEYS[ns].names.map((n) => `${ns}.${n}`)).sort();
      assert.deepEqual(Object.keys(SHARDS[i]).sort(), expected, `shard ${i + 1} (${namespaces.join(', ')})`);
    });
  });

  test('a lookup of an Object method name finds no entry', () => {
    for (const name of ['constructor', 'toString', '__proto__', 'hasOwnProperty']) {
      assert.equal(dictionary[name], undefined, name);
    }
  });
});

describe('gathering shards', () => {
  test('a key in two shards stops the gathering with the key named', () => {
    const first = { 'a.one': { zh: '一', en: 'one' }, 'a.two': { zh: '二', en: 'two' } };
    const second = { 'b.three': { zh: '三', en: 'three' }, 'a.two': { zh: '贰', en: 'two again' } };
    assert.throws(() => mergeShards([first, second]),
      (err) => err instanceof Error && err.message === 'i18n 字典跨分片重键:a.two');
  });

  test('distinct shards merge into one table in shard order', () => {
    const merged = mergeShards([{ 'a.x': { zh: '甲', en: 'x' } }, { 'b.y': { zh: '乙', en: 'y' } }]);
    assert.deepEqual(Object.keys(merged), ['a.x', 'b.y']);
    assert.deepEqual({ ...merged['b.y'] }, { zh: '乙', en: 'y' });
    assert.deepEqual(Object.keys(mergeShards(SHARDS)), Object.keys(dictionary));
  });
});

describe('every entry', () => {
  test('has exactly a non-blank zh and en text', () => {
    for (const [key, entry] of entries) {
      assert.deepEqual(Object.keys(entry).sort(), ['en', 'zh'], key);
      for (const lang of ['zh', 'en']) {
        assert.equal(typeof entry[lang], 'string', `${key}.${lang}`);
        assert.notEqual(entry[lang].trim(), '', `${key}.${lang} is blank`);
      }
    }
  });

  test('uses braces only as {name} and {name|singular|plural}', () => {
    for (const [key, entry] of entries) {
      for (const lang of ['zh', 'en']) {
        const rest = entry[lang].replace(/\{\w+\}/g, '').replace(/\{\w+\|[^{}|]*\|[^{}|]*\}/g, '');
        assert.doesNotMatch(rest, /[{}]/, `${key}.${lang}: ${entry[lang]}`);
      }
    }
  });

  test('puts plural selectors only into English, on names it also fills', () => {
    for (const [key, { zh, en }] of entries) {
      assert.deepEqual(selectors(zh), [], `${key}.zh has a selector`);
      for (const name of selectors(en)) {
        assert.ok(placeholders(en).includes(name), `${key}.en selects on {${name}} without showing it`);
      }
    }
  });

  test('names the same placeholders in both languages, exactly those its callers pass', () => {
    for (const [key, { zh, en }] of entries) {
      const passed = VALUES_PASSED[key] ?? [];
      assert.deepEqual(nameSet(placeholders(zh)), passed, `${key}.zh: ${zh}`);
      assert.deepEqual(nameSet(placeholders(en)), passed, `${key}.en: ${en}`);
    }
  });

  test('has no Chinese left in its English text', () => {
    // A language's own name is written in that language in both lists.
    const ownName = new Set(['settings.langZh']);
    for (const [key, { en }] of entries) {
      if (!ownName.has(key)) assert.doesNotMatch(en, /\p{Script=Han}/u, `${key}.en: ${en}`);
    }
  });
});

describe('the fixed entries', () => {
  test('read exactly as agreed', () => {
    for (const [key, expected] of Object.entries(FIXED)) {
      assert.deepEqual({ ...dictionary[key] }, expected, key);
    }
  });

  test('are the only ones that name the product, in each language by its own name', () => {
    const { zh: zhName, en: enName } = FIXED['common.appName'];
    const naming = entries.filter(([, { zh, en }]) => (zh + en).includes(zhName) || (zh + en).includes(enName));
    assert.deepEqual(naming.map(([key]) => key).sort(), [...PRODUCT_NAMED].sort());
    for (const [key, { zh, en }] of naming) {
      assert.ok(zh.includes(zhName) && !zh.includes(enName), `${key}.zh: ${zh}`);
      assert.ok(en.includes(enName) && !en.includes(zhName), `${key}.en: ${en}`);
    }
  });
});

// The documents carry their Chinese texts in the markup so that the first
// paint is right before any script runs; those texts must be the entries'.
describe('the texts in the markup', () => {
  const documents = ['main/index.html', 'notebook/notebook.html'];
  const ATTRIBUTES = [
    ['data-i18n-title', 'title'],
    ['data-i18n-aria-label', 'aria-label'],
    ['data-i18n-placeholder', 'placeholder'],
  ];
  const decode = (text) => text
    .replace(/&#(\d+);/g, (_, n) => String.fromCodePoint(Number(n)))
    .replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');

  // Start tags with their attributes, and for each the text up to the next tag.
  function markedElements(html) {
    const found = [];
    const tag = /<([a-zA-Z][\w-]*)((?:\s+[^\s=>\/]+(?:\s*=\s*"[^"]*")?)*)\s*\/?>([^<]*)/g;
    for (const [, name, attrText, text] of html.matchAll(tag)) {
      const attrs = Object.fromEntries(
        [...attrText.matchAll(/([^\s=]+)(?:\s*=\s*"([^"]*)")?/g)].map(([, a, v]) => [a, decode(v ?? '')]));
      if (Object.keys(attrs).some((a) => a.startsWith('data-i18n'))) found.push({ name, attrs, text: decode(text) });
    }
    return found;
  }

  for (const file of documents) {
    test(`${file} shows each marked text as its key's Chinese`, () => {
      const marked = markedElements(fs.readFileSync(new URL(file, SRC), 'utf8'));
      assert.ok(marked.length > 0, 'no marked elements found');
      for (const { name, attrs, text } of marked) {
        const where = `<${name}> in ${file}`;
        if ('data-i18n' in attrs) {
          const entry = dictionary[attrs['data-i18n']];
          assert.ok(entry, `${where}: unknown key ${attrs['data-i18n']}`);
          assert.equal(text, entry.zh, `${where}, key ${attrs['data-i18n']}`);
        }
        for (const [marker, target] of ATTRIBUTES) {
          if (!(marker in attrs)) continue;
          const entry = dictionary[attrs[marker]];
          assert.ok(entry, `${where}: unknown key ${attrs[marker]}`);
          assert.equal(attrs[target], entry.zh, `${where}, ${target} of key ${attrs[marker]}`);
        }
      }
    });
  }
});
