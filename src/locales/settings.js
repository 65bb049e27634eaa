// Texts of the settings panel: appearance, language, text size, device name
// and global shortcuts.
//
// Each entry: a Chinese (zh) and an English (en) text. "{name}" is filled
// with a value; "{name|one|many}" (English only) picks the singular when
// the value is 1.

export default {
  'settings.title': { zh: '设置', en: 'Settings' },
  'settings.catGeneral': { zh: '通用', en: 'General' },
  'settings.catBackup': { zh: '备份', en: 'Backup' },
  'settings.hotkeysTitle': { zh: '快捷键', en: 'Shortcuts' },
  'settings.hotkeysIntro': { zh: '全局快捷键——在任何程序里都能唤起青札。若和别的软件撞了用不了,在这里换一个。', en: 'Global shortcuts — summon Quorvel from anywhere. If one clashes with another app, change it here.' },
  'settings.captureWin': { zh: '快速记录', en: 'Quick capture' },
  'settings.captureWinDesc': { zh: '随时弹出小窗，记下一个念头', en: 'Pop up the small window to jot down a thought' },
  'settings.notebookWin': { zh: '主窗口', en: 'Main window' },
  'settings.notebookWinDesc': { zh: '从任何地方唤起青札主窗口', en: 'Bring up the Quorvel main window from anywhere' },
  'settings.recordHintMac': { zh: '点「更换」后按下新的组合键，至少带一个 ⌘、⌥、⌃ 或 ⇧；按 Esc 取消。', en: 'Click “Change”, then press the new combination with at least one of ⌘ ⌥ ⌃ ⇧. Esc cancels.' },
  'settings.recordHint': { zh: '点「更换」后按下新的组合键，至少带一个 Ctrl、Alt、Shift 或 Super；按 Esc 取消。', en: 'Click “Change”, then press the new combination with at least one of Ctrl, Alt, Shift or Super. Esc cancels.' },
  'settings.appearance': { zh: '外观', en: 'Appearance' },
  'settings.appearanceSub': { zh: '浅色、深色，或者跟随系统。', en: 'Light, dark, or follow the system.' },
  'settings.themeName': { zh: '主题', en: 'Theme' },
  'settings.themeAuto': { zh: '跟随系统', en: 'System' },
  'settings.themeLight': { zh: '浅色', en: 'Light' },
  'settings.themeDark': { zh: '深色', en: 'Dark' },
  'settings.langTitle': { zh: '语言', en: 'Language' },
  'settings.langSub': { zh: '换了语言，窗口会重新载入。', en: 'The windows reload when the language changes.' },
  'settings.langAuto': { zh: '跟随系统', en: 'System' },
  'settings.langZh': { zh: '中文', en: '中文' },
  'settings.langEn': { zh: 'English', en: 'English' },
  'settings.textSize': { zh: '文字大小', en: 'Text size' },
  'settings.textSizeSub': { zh: '也可以用 Ctrl 加 +、− 或 0，或者按住 Ctrl 转动滚轮。', en: 'You can also use Ctrl with +, − or 0, or Ctrl with the mouse wheel.' },
  'settings.zoomName': { zh: '界面字号', en: 'Zoom' },
  'settings.zoomReset': { zh: '恢复默认', en: 'Reset' },
  'settings.aliasTitle': { zh: '设备名', en: 'Device name' },
  'settings.aliasSub': { zh: '给这台设备起个名字，账户里的其他设备会显示它。', en: 'Name this device; the other devices of the account show this name.' },
  'settings.aliasName': { zh: '这台设备', en: 'This device' },
  'settings.aliasUnnamed': { zh: '未命名', en: 'Unnamed' },
  'settings.thisDevice': { zh: '本机 ID：{id}…', en: 'Device ID: {id}…' },
  'settings.aliasCleared': { zh: '名字已清除', en: 'Name cleared' },
  'settings.aliasSaved': { zh: '名字已保存', en: 'Name saved' },
  'settings.change': { zh: '更换', en: 'Change' },
  'settings.pressNewHotkey': { zh: '请按下新的组合键……', en: 'Press the new shortcut…' },
  'settings.needModifier': { zh: '至少要带一个 Ctrl、Alt、Shift 这样的修饰键', en: 'Include at least one modifier key such as Ctrl, Alt or Shift' },
  'settings.keyUnsupported': { zh: '这个键不能用在快捷键里', en: 'This key can’t be used in a shortcut' },
  'settings.hotkeyUpdated': { zh: '快捷键已更新', en: 'Shortcut updated' },
};
