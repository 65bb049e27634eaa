// Texts of item images, the lightbox, links in item text and copying.
//
// Each entry: a Chinese (zh) and an English (en) text. "{name}" is filled
// with a value; "{name|one|many}" (English only) picks the singular when
// the value is 1.

export default {
  'itemImages.repasteHint': { zh: '——编辑它，把这些图再粘贴一次', en: ' — edit it and paste them again' },
  'itemImages.copiedImage': { zh: '图片已复制', en: 'Image copied' },
  'itemImages.copyFail': { zh: '复制失败', en: 'Copy failed' },
  'itemImages.pasteFail': { zh: '图片没能粘贴', en: 'Couldn’t paste the image' },
  'itemImages.badge': { zh: '图{n}', en: 'Image {n}' },
  'itemImages.loading': { zh: '加载中……', en: 'Loading…' },
  'itemImages.loadFail': { zh: '图片加载失败', en: 'Couldn’t load the image' },
  'itemImages.prev': { zh: '上一张', en: 'Previous' },
  'itemImages.next': { zh: '下一张', en: 'Next' },
  'itemImages.counter': { zh: '{i} / {total} · 图{n}', en: '{i} / {total} · Image {n}' },
  'itemImages.preview': { zh: '预览', en: 'Preview' },
  'itemImages.deleteImage': { zh: '删除这张图', en: 'Delete this image' },
  'itemImages.linkTitle': { zh: '在浏览器中打开 {url}（右键复制）', en: 'Open {url} in the browser (right-click to copy)' },
  'itemImages.copiedLink': { zh: '链接已复制', en: 'Link copied' },
  'itemImages.clickZoom': { zh: '点击放大', en: 'Click to zoom' },
  'itemImages.removeImage': { zh: '移除这张图', en: 'Remove this image' },

  'clipboard.copy': { zh: '复制', en: 'Copy' },
  'clipboard.copied': { zh: '已复制', en: 'Copied' },
  'clipboard.copyFail': { zh: '复制失败', en: 'Copy failed' },
};
