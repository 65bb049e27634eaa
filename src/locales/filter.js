// Texts of the filter bar shared by the inbox and the board.
//
// Each entry: a Chinese (zh) and an English (en) text. "{name}" is filled
// with a value; "{name|one|many}" (English only) picks the singular when
// the value is 1.

export default {
  'filter.all': { zh: '全部', en: 'All' },
  'filter.none': { zh: '无标签', en: 'No tag' },
  'filter.thatTag': { zh: '那个标签', en: 'that tag' },
  'filter.kindAxis': { zh: '类别', en: 'Kind' },
  'filter.allKinds': { zh: '所有类别', en: 'All kinds' },
  'filter.pillTitle': { zh: '按住 Ctrl 点击可多选', en: 'Ctrl-click to select several' },
  'filter.collapseKids': { zh: '收起子标签', en: 'Hide child tags' },
  'filter.expandKids': { zh: '展开 {n} 个子标签', en: 'Show {n} child {n|tag|tags}' },
  'filter.timeAxis': { zh: '时间', en: 'Time' },
  'filter.time1d': { zh: '今天', en: 'Today' },
  'filter.time7d': { zh: '近 7 天', en: 'Last 7 days' },
  'filter.timeOld': { zh: '更早', en: 'Older' },
};
