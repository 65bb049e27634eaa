// Texts of the notebook shell (window buttons, sidebar, deep links, space
// menu), of space names and move outcomes, of the card action menu and of
// the zoom badge.
//
// Each entry: a Chinese (zh) and an English (en) text. "{name}" is filled
// with a value; "{name|one|many}" (English only) picks the singular when
// the value is 1.

export default {
  'notebook.maximize': { zh: '最大化', en: 'Maximize' },
  'notebook.restoreDown': { zh: '还原', en: 'Restore' },
  'notebook.expandSidebar': { zh: '展开侧栏 (Ctrl+B)', en: 'Expand sidebar (Ctrl+B)' },
  'notebook.collapseSidebar': { zh: '折叠侧栏 (Ctrl+B)', en: 'Collapse sidebar (Ctrl+B)' },
  'notebook.spaceNotOnDevice': { zh: '这条链接所在的空间不在这台设备上', en: 'The space of this link is not on this device' },
  'notebook.openFailed': { zh: '打不开这条链接：{error}', en: 'Couldn’t open the link: {error}' },
  'notebook.itemNotFound': { zh: '找不到这条内容，它可能已被彻底删除', en: 'The item was not found; it may have been deleted for good' },
  'notebook.clipboardLink': { zh: '剪贴板里有一条青札链接', en: 'There is a Quorvel link in the clipboard' },
  'notebook.open': { zh: '打开', en: 'Open' },
  'notebook.close': { zh: '关闭', en: 'Close' },
  'notebook.joinPreparing': { zh: '正在准备……', en: 'Preparing…' },
  'notebook.joinPairing': { zh: '正在配对……', en: 'Pairing…' },
  'notebook.joinBooting': { zh: '正在接收数据……', en: 'Receiving data…' },
  'notebook.joinPublishing': { zh: '正在登记这台设备……', en: 'Registering this device…' },
  'notebook.joinIntegrating': { zh: '正在装配空间……', en: 'Setting up the space…' },
  'notebook.joinBootingProgress': { zh: '正在接收数据：{received} / {total} MB', en: 'Receiving data: {received} / {total} MB' },
  'notebook.joinWarnSuffix': { zh: '（注意：{warnings}）', en: ' (note: {warnings})' },
  'notebook.joinedStay': { zh: '已加入「{name}」{warn}。这里还有没保存的输入，先留在当前空间，稍后可从空间菜单切过去。', en: 'Joined “{name}”{warn}. You have unsaved input here, so you stay in this space for now; switch from the space menu later.' },
  'notebook.joined': { zh: '已加入「{name}」{warn}', en: 'Joined “{name}”{warn}' },
  'notebook.joinSpace': { zh: '加入空间', en: 'Join a space' },
  'notebook.joinServerPh': { zh: '服务器地址', en: 'Server address' },
  'notebook.joinCodePh': { zh: '配对码', en: 'Pairing code' },
  'notebook.join': { zh: '加入', en: 'Join' },
  'notebook.cancel': { zh: '取消', en: 'Cancel' },
  'notebook.resetSpace': { zh: '重置当前空间', en: 'Reset this space' },
  'notebook.resetWarnSynced': { zh: '会删除这台设备上这个空间的全部数据；账户里的其他设备不受影响，之后还可以重新加入。', en: 'This deletes all of this space’s data on this device. Other devices of the account keep theirs, and you can join again later.' },
  'notebook.resetWarnLocalOnly': { zh: '这个空间只在这台设备上，重置会永久删除其中的全部内容。', en: 'This space exists only on this device; resetting deletes everything in it for good.' },
  'notebook.resetConfirm': { zh: '确认重置', en: 'Reset' },
  'notebook.spaceNotLoaded': { zh: '这个空间没能打开', en: 'This space could not be opened' },
  'notebook.newSpace': { zh: '新建空间', en: 'New space' },
  'notebook.newSpacePh': { zh: '空间名字，回车创建', en: 'Space name, Enter to create' },
  'notebook.spaceCreated': { zh: '空间已创建', en: 'Space created' },
  'notebook.renameSpace': { zh: '重命名当前空间', en: 'Rename this space' },
  'notebook.renameSpacePh': { zh: '新名字，回车保存', en: 'New name, Enter to save' },

  'space.moved': { zh: '已移到「{name}」', en: 'Moved to “{name}”' },
  'space.copiedSourceKept': { zh: '已复制到目标空间，但这里的原件没能删除：{reason}', en: 'Copied to the other space, but the original here could not be removed: {reason}' },
  'space.copiedSourceUnconfirmed': { zh: '已复制到目标空间，但不确定这里的原件删掉没有：{error}', en: 'Copied to the other space, but it is unclear whether the original here was removed: {error}' },
  'space.imagesPending': { zh: '有 {count} 张配图的字节还没同步到齐,稍后再移', en: '{count} attached {count|image|images} {count|has|have} not fully synced yet — try moving later' },
  'space.imageRef': { zh: '图{n}', en: 'image {n}' },
  'space.listSep': { zh: '、', en: ', ' },
  'space.danglingRefs': { zh: '正文里引用的图片不存在：{refs}，先改好再移动', en: 'The text refers to missing images: {refs} — fix that before moving' },
  'space.mainSuffix': { zh: '（主空间）', en: ' (main)' },
  'space.defaultName': { zh: '个人空间', en: 'Personal space' },
  'space.unnamedName': { zh: '未命名空间 {id}', en: 'Unnamed space {id}' },

  'hotkeyMenu.actionsTitle': { zh: '操作 (/)', en: 'Actions (/)' },

  'zoom.badge': { zh: '界面字号 {percent}%{limit}', en: 'Text size {percent}%{limit}' },
  'zoom.atMax': { zh: '（已到最大）', en: ' (at maximum)' },
  'zoom.atMin': { zh: '（已到最小）', en: ' (at minimum)' },
};
