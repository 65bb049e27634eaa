// Texts both pages use: the product name, saving and loading.
//
// Each entry: a Chinese (zh) and an English (en) text. "{name}" is filled
// with a value; "{name|one|many}" (English only) picks the singular when
// the value is 1.

export default {
  'common.appName': { zh: '青札', en: 'Quorvel' },
  'common.save': { zh: '保存', en: 'Save' },
  'common.loading': { zh: '加载中……', en: 'Loading…' },
};
