// Texts of the capture page: modifier chips, slash commands and save results.
//
// Each entry: a Chinese (zh) and an English (en) text. "{name}" is filled
// with a value; "{name|one|many}" (English only) picks the singular when
// the value is 1.

export default {
  'capture.hotkeyConflict': { zh: '快捷键 {keys} 被别的程序占用了，点这里换一个', en: 'Shortcut taken by another app: {keys} — click to change' },
  'capture.listSep': { zh: '、', en: ', ' },
  'capture.gotIt': { zh: '知道了', en: 'Got it' },
  'capture.kindTask': { zh: '任务', en: 'Task' },
  'capture.kindIdea': { zh: '随记', en: 'Note' },
  'capture.chipBackToIdea': { zh: '改回随记', en: 'Save as a note instead' },
  'capture.chipRemoveTag': { zh: '去掉这个标签', en: 'Remove this tag' },
  'capture.cmdSpaceLabel': { zh: '切换空间', en: 'Switch space' },
  'capture.cmdSpaceHint': { zh: '存到别的空间', en: 'Save to another space' },
  'capture.cmdTaskLabel': { zh: '记成任务', en: 'Make it a task' },
  'capture.cmdTaskHint': { zh: '直接放上任务看板', en: 'Goes straight to the board' },
  'capture.cmdTagLabel': { zh: '加标签', en: 'Add a tag' },
  'capture.cmdTagHint': { zh: '/tag 标签名', en: '/tag name' },
  'capture.preview': { zh: '预览', en: 'Preview' },
  'capture.tagWarnSuffix': { zh: '；标签没加上：{err}', en: '; the tag was not added: {err}' },
  'capture.savedImagesFailed': { zh: '{kind}已保存,但 {failed} 张图未能附加{hint}{tagWarn}', en: '{kind} saved, but {failed} {failed|image|images} failed to attach{hint}{tagWarn}' },
  'capture.savedTagsFailed': { zh: '{kind}已保存，但标签没加上：{err}', en: '{kind} saved, but the tag was not added: {err}' },
};
