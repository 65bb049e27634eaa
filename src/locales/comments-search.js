// Texts of the comments panel and of the search view.
//
// Each entry: a Chinese (zh) and an English (en) text. "{name}" is filled
// with a value; "{name|one|many}" (English only) picks the singular when
// the value is 1.

export default {
  'comments.badge': { zh: '💬 {n}', en: '💬 {n}' },
  'comments.badgeTitle': { zh: '查看评论', en: 'Show comments' },
  'comments.title': { zh: '评论', en: 'Comments' },
  'comments.closeTitle': { zh: '关闭', en: 'Close' },
  'comments.loadMore': { zh: '加载更早的评论', en: 'Load earlier comments' },
  'comments.inputPlaceholder': { zh: '写条评论，回车发送', en: 'Write a comment, Enter to send' },
  'comments.send': { zh: '发送', en: 'Send' },
  'comments.delete': { zh: '删除', en: 'Delete' },
  'comments.deleteTitle': { zh: '删除这条评论', en: 'Delete this comment' },
  'comments.confirmDestroy': { zh: '确定删除？', en: 'Delete it?' },
  'comments.destroy': { zh: '删除', en: 'Delete' },
  'comments.cancel': { zh: '取消', en: 'Cancel' },
  'comments.empty': { zh: '还没有评论', en: 'No comments yet' },

  'search.title': { zh: '搜索', en: 'Search' },
  'search.inputPlaceholder': { zh: '搜索随记和任务，旧版本和回收站里的也算', en: 'Search notes and tasks, including earlier versions and the trash' },
  'search.clear': { zh: '清空', en: 'Clear' },
  'search.statusIdeas': { zh: '随记', en: 'Note' },
  'search.statusTrash': { zh: '回收站', en: 'Trash' },
  'search.statusTask': { zh: '任务', en: 'Task' },
  'search.statusSealed': { zh: '已归档', en: 'Archived' },
  'search.failed': { zh: '搜索失败', en: 'Search failed' },
  'search.idleTitle': { zh: '想找点什么？', en: 'Looking for something?' },
  'search.idleHint': { zh: '输入几个字，包含它的随记和任务会列在这里。', en: 'Type a few words; notes and tasks that contain them show up here.' },
  'search.noMatch': { zh: '没有找到', en: 'Nothing found' },
  'search.noMatchDetail': { zh: '没有内容包含「{q}」', en: 'Nothing contains “{q}”' },
  'search.matchCount': { zh: '{n} 条匹配', en: '{n} {n|match|matches}' },
};
