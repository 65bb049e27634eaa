// Texts of the two documents' markup and of the notebook shell. Where an
// entry marks an element of the markup, its Chinese is written there too
// and must stay equal to it character for character.
//
// Each entry: a Chinese (zh) and an English (en) text. "{name}" is filled
// with a value; "{name|one|many}" (English only) picks the singular when
// the value is 1.

export default {
  'shell.collapseSidebarTitle': { zh: '折叠侧栏 (Ctrl+B)', en: 'Collapse sidebar (Ctrl+B)' },
  'shell.collapseSidebar': { zh: '折叠侧栏', en: 'Collapse sidebar' },
  'shell.switchSpace': { zh: '切换空间', en: 'Switch space' },
  'shell.spacesEntry': { zh: '空间', en: 'Spaces' },
  'shell.personalSpace': { zh: '个人空间', en: 'Personal space' },
  'shell.navIdeas': { zh: '随记', en: 'Notes' },
  'shell.navTasks': { zh: '任务', en: 'Tasks' },
  'shell.navTags': { zh: '标签', en: 'Tags' },
  'shell.navSearch': { zh: '搜索', en: 'Search' },
  'shell.sync': { zh: '同步', en: 'Sync' },
  'shell.settings': { zh: '设置', en: 'Settings' },
  'shell.winMin': { zh: '最小化', en: 'Minimize' },
  'shell.winMax': { zh: '最大化', en: 'Maximize' },
  'shell.winClose': { zh: '关闭', en: 'Close' },
  'shell.captureTitle': { zh: '青札 · 捕获', en: 'Quorvel · Capture' },
  'shell.capturePlaceholder': { zh: '记下这个念头……    ↵ 收存    ⇧↵ 换行    Esc 退出    可粘贴图片    / 唤起命令', en: 'Jot down a thought…    ↵ save    ⇧↵ new line    Esc close    paste images    / commands' },
};
